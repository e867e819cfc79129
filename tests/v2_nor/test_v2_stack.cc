// The ncxv2 module's submodules that meet the NOR and the gateway registry:
// `p` claiming the five second-generation device ids and management module
// 0, `E` bringing up the NOR of second-generation cards.
#include <algorithm>
#include <thread>

#include "card/host.h"
#include "fmm_mgmt.h"
#include "ncx_ids.h"
#include "ncxv2.h"
#include "op_queue.h"
#include "plat/panic.h"
#include "plat/module.h"
#include "port_gen.h"
#include "port_init.h"
#include "port_main.h"
#include "port_mgmt.h"
#include "port_regs.h"
#include "v2_nor_fixture.h"

namespace
{
using namespace v2nor_test;

int insmod_v2(const std::vector<std::string> &args, std::string *why = nullptr)
{
    return plat::module_insert_builtin(&ncxv2::ncxv2_module_desc, args, why);
}

int none(int)
{
    return 0;
}
const ncxcommon::gw_ops other = {none, none, none, nullptr};

// Whether `id` is claimed; it is released by the question.
bool claimed(u32 id)
{
    return ncxcommon::gw_unregister_cb(id, nullptr) == 0;
}

class ncxv2_stack : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(ncx_test::insmod_common({"mod_list=di"}, &why), 0) << why;
    }
    void TearDown() override
    {
        if (plat::module_find("ncxv2")) {
            EXPECT_EQ(plat::module_remove("ncxv2"), 0);
        }
        ncxcard::host_remove_all();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }
    int add_card(u16 device)
    {
        std::string why;
        ncxcard::gen2_config cfg;
        cfg.device = device;
        auto c = ncxcard::gen2_card::create(cfg, &why);
        EXPECT_TRUE(c) << why;
        return ncxcard::host_add(std::move(c));
    }

    ncx_test::virtual_clock clock_;
};

TEST_F(ncxv2_stack, PortClaimsTheFiveIdsAndManagementModule0)
{
    const u32 want[] = {0x42, 0x43, 0x41, 0x40, 0x31};
    ASSERT_EQ(port_device_ids().size(), 5u);
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(port_device_ids()[i], want[i]);
    ASSERT_EQ(insmod_v2({"mod_list=p"}), 0);
    for (u32 id : want) {
        EXPECT_EQ(ncxcommon::gw_register_cb(id, &other, nullptr), -EINVAL) << id;
    }
    // Module 0 has one slot taken: the port's own callback is the only other
    // one it can take.
    ASSERT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, osprin_mgmt_fn), 0);
    EXPECT_NE(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, osprin_mgmt_fn), 0);
    ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, osprin_mgmt_fn);
    ASSERT_EQ(plat::module_remove("ncxv2"), 0);
    for (u32 id : want)
        EXPECT_FALSE(claimed(id)) << id;
    // Management module 0 is free again: a second driver could take both
    // of its slots.
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, osprin_mgmt_fn),
                  0);
    EXPECT_NE(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, osprin_mgmt_fn), 0);
    for (int i = 0; i < 2; i++)
        ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, osprin_mgmt_fn);
}

// An id released behind the module's back: the stop reports it and still
// releases the others and management module 0.
TEST_F(ncxv2_stack, StopReleasesEveryIdWhateverFails)
{
    ASSERT_EQ(insmod_v2({"mod_list=p"}), 0);
    ASSERT_TRUE(claimed(0x41));
    plat::log_capture cap;
    ASSERT_EQ(plat::module_remove("ncxv2"), 0);
    EXPECT_EQ(cap.count("Failed to unregister callback with bus driver. rc=-"), 1u);
    for (u32 id : {0x31u, 0x40u, 0x43u, 0x42u})
        EXPECT_FALSE(claimed(id)) << id;
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, osprin_mgmt_fn),
                  0);
    for (int i = 0; i < 2; i++)
        ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, osprin_mgmt_fn);
}

// The registration of 0x40 refused: the three ids before it are given back
// and 0x31 is never tried.
TEST_F(ncxv2_stack, RefusedRegistrationGivesBackTheIdsClaimed)
{
    ASSERT_EQ(ncxcommon::gw_register_cb(0x40, &other, nullptr), 0);
    ASSERT_EQ(ncxcommon::gw_register_cb(0x31, &other, nullptr), 0);
    plat::log_capture cap;
    EXPECT_EQ(insmod_v2({"mod_list=p"}), -EINVAL);
    EXPECT_TRUE(cap.contains("Failed to register callback with bus driver. rc=-22"));
    EXPECT_TRUE(cap.contains("Driver init: submodule load failed, submodule ncxport, error -22"));
    EXPECT_EQ(cap.count("Failed to unregister"), 0u);
    for (u32 id : {0x41u, 0x43u, 0x42u})
        EXPECT_FALSE(claimed(id)) << id;
    EXPECT_TRUE(claimed(0x40));
    EXPECT_TRUE(claimed(0x31)); // still the test's: p never touched it
}

// The interrupt callback: nothing before start attaches a card; then the
// controllers' response offsets are noted and the installed table called.
int handled;
void count_handler(void *data)
{
    handled += *(int *)data;
}

TEST_F(ncxv2_stack, InterruptCallbackForwardsToTheInstalledTable)
{
    plat::log_capture cap;
    EXPECT_EQ(chip_handle_interrupt_pardix20(nullptr, nullptr), 0);
    EXPECT_TRUE(cap.contains("ISR : NULL priv recieved"));

    auto *card = (port_card *)kzalloc(sizeof(port_card), GFP_KERNEL);
    ASSERT_NE(card, nullptr);
    card->periph.controller_count = 2;
    card->controllers[0].resp_q_rem = 7;
    card->controllers[1].resp_q_rem = 9;
    handled = 0;
    EXPECT_EQ(chip_handle_interrupt_pardix20(card, nullptr), 1);
    EXPECT_EQ(card->controllers[0].resp_q_last, 7u);
    EXPECT_EQ(card->controllers[1].resp_q_last, 9u);
    int three = 3;
    nand_intr_handlers table{};
    table.handler = count_handler;
    table.data = &three;
    card->intr_table = &table;
    EXPECT_EQ(chip_handle_interrupt_pardix20(card, nullptr), 1);
    EXPECT_EQ(handled, 3);
    kfree(card);
}

// Releasing a controller's operation queue with a commit still waiting:
// the controller freezes and the releasing thread parks; nothing is freed.
TEST_F(ncxv2_stack, ReleasingAQueueWithAPendingCommitFreezes)
{
    auto *card = (port_card *)kzalloc(sizeof(port_card), GFP_KERNEL);
    ASSERT_NE(card, nullptr);
    port_controller *ctl = &card->controllers[0];
    ctl->card = card;
    op_queue *q = opq_init(ctl, 0);
    ASSERT_NE(q, nullptr);
    u64 first = get_opq_slot(q, 1);
    spin_lock(&q->lock);
    EXPECT_EQ(commit_opq_slots(q, first, 1, 0), -EAGAIN); // left for the lock holder
    spin_unlock(&q->lock);

    plat::log_capture cap;
    std::thread t([&] { opq_cleanup(q); });
    ASSERT_TRUE(ncx_test::eventually([] { return !plat::parked_threads().empty(); }));
    EXPECT_EQ(ctl_regs(ctl)->frozen, 1u);
    EXPECT_TRUE(cap.contains("CRITICAL. The card is in frozen state (detail:"));
    EXPECT_TRUE(cap.contains("Then, replace this card.pending_commitq_not_empty"));
    plat::release_parks();
    ncx_test::join_idle(t);
    // Still there: the test takes the record and frees it.
    q->rec_consumer = q->rec_producer;
    opq_cleanup(q);
    kfree(card);
}

TEST_F(ncxv2_stack, NorOnlyStackClaimsTheSecondGenerationsIds)
{
    const u32 want[] = {0x40, 0x41, 0x43, 0x42};
    ASSERT_EQ(port_gen.enor_device_ids.size(), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(port_gen.enor_device_ids[i], want[i]);
    EXPECT_EQ(port_gen.nor, &gen2_nor);

    // 0x43 held by someone else: 0x41 and 0x40 are given back, 0x42 never
    // tried.
    ASSERT_EQ(ncxcommon::gw_register_cb(0x43, &other, nullptr), 0);
    {
        plat::log_capture cap;
        EXPECT_EQ(insmod_v2({"mod_list=E"}), -EINVAL);
        EXPECT_TRUE(cap.contains(
            "Enor module register callback failed with error -22 for device id 0x0043."));
    }
    for (u32 id : {0x40u, 0x41u, 0x42u})
        EXPECT_FALSE(claimed(id)) << id;
    EXPECT_TRUE(claimed(0x43));
}

// A gen2 card under "E": its NOR comes up, with its four listings under the
// feature "enora"; unloading takes them away.
TEST_F(ncxv2_stack, NorOnlyStackBringsUpTheCardsNor)
{
    ASSERT_EQ(add_card(0x42), 0);
    ASSERT_EQ(insmod_v2({"mod_list=E"}), 0);
    ncxcommon::debugctrl *f = ncxcommon::fmmdebug_name_to_ctrl("enora");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> names;
    std::string info, optimes;
    down(&f->reg_sem);
    for (list_head *p = f->regs.next; p != &f->regs; p = p->next) {
        auto *r = list_entry(p, ncxcommon::proc_reg, link);
        names.push_back(r->name);
        if (names.back() == "enor_info") info = show(r);
        if (names.back() == "enor_optimes") optimes = show(r);
    }
    up(&f->reg_sem);
    atomic_dec(&f->refcnt);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"enor_info", "enor_map", "enor_optimes", "enor_stats"}));
    EXPECT_NE(info.find("ENOR Device Ready State = 1\nENOR Device Name = a\n"), std::string::npos);
    EXPECT_NE(info.find("ENOR Part ID7 Name = qformat\nENOR Part ID7 Size = 32728\n"),
              std::string::npos);
    EXPECT_NE(optimes.find("Status cleared for READ operation with in 8 secs and more: "),
              std::string::npos);

    enor_handle q = nullptr;
    ASSERT_EQ(enor_open(0, 7, &q), 0);
    const u8 rec[6] = {'n', 'c', 'x', 'v', '2', 0};
    ASSERT_EQ(enor_write(q, rec, 100, sizeof(rec)), 0);
    ASSERT_EQ(plat::module_remove("ncxv2"), 0);
    EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("enora"), nullptr);
    EXPECT_EQ(enor_open(0, 7, &q), -ENODEV);

    ASSERT_EQ(insmod_v2({"mod_list=E"}), 0);
    ASSERT_EQ(enor_open(0, 7, &q), 0);
    u8 back[6] = {};
    ASSERT_EQ(enor_read(q, back, 100, sizeof(back)), 0);
    EXPECT_EQ(memcmp(back, rec, sizeof(rec)), 0);
}

} // namespace
