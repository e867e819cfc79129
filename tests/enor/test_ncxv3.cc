// The ncxv3 module: its stack of submodules and /proc entry, and the
// NOR-only submodule E claiming third-generation cards.
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "card/host.h"
#include "enor_fixture.h"
#include "fmm_mgmt.h"
#include "ncxv3.h"
#include "port_gen.h"
#include "plat/proc.h"

namespace
{
using namespace enor_test;
using ncx_test::proc_text;
namespace fs = std::filesystem;

int insmod_v3(const std::vector<std::string> &args, std::string *why = nullptr)
{
    return plat::module_insert_builtin(&ncxv3::ncxv3_module_desc, args, why);
}

bool proc_exists(const std::string &name)
{
    for (const auto &p : plat::proc_list())
        if (p == name) return true;
    return false;
}

// Positions of the captured lines containing each needle, in order; -1 for
// a needle not found.
std::vector<int> lines_of(const plat::log_capture &cap, std::initializer_list<const char *> needles)
{
    auto texts = cap.texts();
    std::vector<int> at;
    for (const char *n : needles) {
        int pos = -1;
        for (size_t i = 0; i < texts.size() && pos < 0; i++)
            if (texts[i].find(n) != std::string::npos) pos = (int)i;
        at.push_back(pos);
    }
    return at;
}

bool ascending(const std::vector<int> &v)
{
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] < 0 || (i && v[i] <= v[i - 1])) return false;
    return true;
}

class ncxv3_module : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(ncx_test::insmod_common({"mod_list=di"}, &why), 0) << why;
    }
    void TearDown() override
    {
        if (plat::module_find("ncxv3")) {
            EXPECT_EQ(plat::module_remove("ncxv3"), 0);
        }
        ncxcard::host_remove_all();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }
    // A gen3 card with its NOR, on the bus: its gateway index.
    int add_card(const std::string &image_dir = "")
    {
        std::string why;
        ncxcard::gen3_config cfg;
        cfg.image_dir = image_dir;
        auto c = ncxcard::gen3_card::create(cfg, &why);
        EXPECT_TRUE(c) << why;
        ncxcard::gen3_nor_attach(*c);
        return ncxcard::host_add(std::move(c));
    }

    ncx_test::virtual_clock clock_;
};

TEST_F(ncxv3_module, DefaultStackLoadsInLetterOrder)
{
    plat::log_capture cap;
    ASSERT_EQ(insmod_v3({}), 0);
    EXPECT_EQ(proc_text("ncxv3"),
              "Type: Module\npmsD\n-------\nncxport\nncxmgmt\nncxsch\nncxdrive\n");
    EXPECT_TRUE(
        ascending(lines_of(cap, {"loading submodule ncxport", "loading submodule ncxmgmt",
                                 "loading submodule ncxsch", "loading submodule ncxdrive"})));
    plat::log_capture down;
    ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    EXPECT_TRUE(
        ascending(lines_of(down, {"unloading submodule ncxdrive", "unloading submodule ncxsch",
                                  "unloading submodule ncxmgmt", "unloading submodule ncxport",
                                  "Driver shutdown: unloaded all submodules"})));
    EXPECT_FALSE(proc_exists("ncxv3"));
}

TEST_F(ncxv3_module, AcceptedAndRefusedStacks)
{
    struct row {
        const char *list;
        int rc;
        bool invalid_line;
        const char *names;
    } rows[] = {
        {"", 0, false, ""},
        {"p", 0, false, "ncxport\n"},
        {"pm", 0, false, "ncxport\nncxmgmt\n"},
        {"pms", 0, false, "ncxport\nncxmgmt\nncxsch\n"},
        {"E", 0, false, "enor\n"},
        {"Em", 0, false, "enor\nncxmgmt\n"},
        {"mE", -EINVAL, true, nullptr},
        {"pmD", -EINVAL, true, nullptr},
        {"D", -EINVAL, true, nullptr},
        {"EEEEEEEEEEEEEEEE", -EINVAL, false, nullptr}, // 16 characters
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.list);
        plat::log_capture cap;
        ASSERT_EQ(insmod_v3({std::string("mod_list=") + r.list}), r.rc);
        EXPECT_EQ(cap.contains(std::string("NCX: Invalid Module Stack String \"") + r.list + "\""),
                  r.invalid_line);
        if (r.rc) {
            EXPECT_EQ(cap.count("Driver init"), 0u);
            EXPECT_FALSE(proc_exists("ncxv3"));
            continue;
        }
        EXPECT_EQ(proc_text("ncxv3"),
                  std::string("Type: Module\n") + r.list + "\n-------\n" + r.names);
        ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    }
}

namespace
{
int other_mgmt(u64, u64, int) { return -ENODEV; }
} // namespace

// The scheduler fails when both slots of its management module are taken.
TEST_F(ncxv3_module, FailingSubmoduleUnloadsTheLoadedOnesInReverse)
{
    ASSERT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_SCH, other_mgmt), 0);
    ASSERT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_SCH, other_mgmt), 0);
    plat::log_capture cap;
    EXPECT_EQ(insmod_v3({"mod_list=pms"}), -EEXIST);
    ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_SCH, other_mgmt);
    ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_SCH, other_mgmt);
    EXPECT_TRUE(
        ascending(lines_of(cap, {"submodule load failed, submodule ncxsch, error -17",
                                 "unloading submodule ncxmgmt", "unloading submodule ncxport"})));
    EXPECT_EQ(cap.count("unloading submodule ncxsch"), 0u);
    EXPECT_FALSE(proc_exists("ncxv3"));
}

TEST_F(ncxv3_module, WritingTheProcEntryReplacesTheStack)
{
    ASSERT_EQ(insmod_v3({}), 0);
    plat::log_capture cap;
    EXPECT_EQ(plat::proc_write("ncxv3", "Em\n"), 3);
    EXPECT_TRUE(ascending(
        lines_of(cap, {"unloading submodule ncxdrive", "unloading submodule ncxsch",
                       "unloading submodule ncxmgmt", "unloading submodule ncxport",
                       "init: loading submodule enor", "init: loading submodule ncxmgmt"})));
    EXPECT_EQ(proc_text("ncxv3"), "Type: Module\nEm\n-------\nenor\nncxmgmt\n");
    EXPECT_EQ(plat::proc_write("ncxv3", "pmD"), -EINVAL);
    EXPECT_EQ(plat::proc_write("ncxv3", "pmsDpmsDpmsDpmsD"), -EINVAL);
    EXPECT_EQ(proc_text("ncxv3"), "Type: Module\nEm\n-------\nenor\nncxmgmt\n");
}

TEST_F(ncxv3_module, NorOnlyStackWithoutCardsMapsNothing)
{
    size_t maps = plat::mmio_live_mappings();
    ASSERT_EQ(insmod_v3({"mod_list=E"}), 0);
    EXPECT_EQ(plat::mmio_live_mappings(), maps);
    enor_handle h;
    EXPECT_EQ(enor_open(0, 7, &h), -ENODEV);
}

// Submodule E claims the ids its module's table lists: in order, with a
// refusal giving back the ones claimed so far; released in reverse order.
TEST_F(ncxv3_module, NorOnlyIdsAreClaimedInOrderAndReleasedInReverse)
{
    const std::span<const u32> ids = gen2_enor_device_ids;
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(port_gen.enor_device_ids.size(), 1u);
    EXPECT_EQ(port_gen.enor_device_ids[0], (u32)NCX_PCI_DEVICE_GEN3);
    auto none = [](int) { return 0; };
    const ncxcommon::gw_ops other = {none, none, none, nullptr};
    auto registered = [](u32 id) {
        // Unregistering answers whether it was there; it is put back by the
        // caller where that matters.
        return ncxcommon::gw_unregister_cb(id, nullptr) == 0;
    };

    // Someone else holds the third id: the first two are given back.
    ASSERT_EQ(ncxcommon::gw_register_cb(ids[2], &other, nullptr), 0);
    {
        plat::log_capture cap;
        EXPECT_EQ(enor_register_ids(ids), -EINVAL);
        EXPECT_EQ(cap.count("Enor module register callback failed with error -22 for device id "
                            "0x0043."),
                  1u);
    }
    EXPECT_FALSE(registered(ids[0]));
    EXPECT_FALSE(registered(ids[1]));
    EXPECT_FALSE(registered(ids[3]));
    EXPECT_TRUE(registered(ids[2]));

    ASSERT_EQ(enor_register_ids(ids), 0);
    // Two released behind its back: the release reports them last first.
    ASSERT_TRUE(registered(ids[0]));
    ASSERT_TRUE(registered(ids[2]));
    {
        plat::log_capture cap;
        enor_unregister_ids(ids);
        EXPECT_TRUE(ascending(lines_of(cap, {"for device id 0x0043.", "for device id 0x0040."})));
    }
    for (u32 id : ids)
        EXPECT_FALSE(registered(id)) << id;
}

TEST_F(ncxv3_module, CardWhoseNorCannotBeSetUpIsNotStarted)
{
    ASSERT_EQ(add_card(), 0);
    auto *card = (ncxcard::gen3_card *)ncxcard::host_card(0);
    put_copy(*ncxcard::gen3_nor(*card), qformat_at, 0, {0, 1, 0x11, false, true});
    size_t maps = plat::mmio_live_mappings();
    ASSERT_EQ(insmod_v3({"mod_list=E"}), 0);
    EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("enora"), nullptr);
    EXPECT_EQ(plat::mmio_live_mappings(), maps);
    enor_handle h;
    EXPECT_EQ(enor_open(0, 7, &h), -ENODEV);
}

TEST_F(ncxv3_module, CardWhoseFeatureCannotBeRegisteredIsUndone)
{
    ASSERT_EQ(add_card(), 0);
    ncxcommon::debugctrl *taken = nullptr;
    ASSERT_EQ(ncxcommon::fmmdebug_register_impl("enora", 0, -1, 0, &taken, FMM_REVISION, nullptr),
              0);
    size_t maps = plat::mmio_live_mappings();
    ASSERT_EQ(insmod_v3({"mod_list=E"}), 0);
    // The NOR device and the mapping made before the feature are gone.
    EXPECT_EQ(plat::mmio_live_mappings(), maps);
    enor_handle h;
    EXPECT_EQ(enor_open(0, 7, &h), -ENODEV);
    ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    ncxcommon::fmmdebug_unregister(taken);
}

namespace
{
std::atomic<int> nor_refusals{0};
int nor_init_ok(u32, u32, void *)
{
    return 0;
}
int nor_cleanup_refusing(u32, u32, void *)
{
    return nor_refusals-- > 0 ? -EBUSY : 0;
}
} // namespace

TEST_F(ncxv3_module, RefusedNorCleanUpKeepsTheWindowMapped)
{
    ASSERT_EQ(add_card(), 0);
    size_t maps = plat::mmio_live_mappings();
    ASSERT_EQ(insmod_v3({"mod_list=E"}), 0);
    ASSERT_EQ(plat::mmio_live_mappings(), maps + 1);
    ASSERT_EQ(enor_register_cb(nor_init_ok, nor_cleanup_refusing, nullptr), 0);

    // A refused stop leaves a ready NOR device over a live window.
    nor_refusals = 1;
    EXPECT_EQ(enor_cleanup_cb(0), -EBUSY);
    enor_handle q = nullptr;
    ASSERT_EQ(enor_open(0, 7, &q), 0);
    u8 b[4];
    EXPECT_EQ(enor_read(q, b, 0, sizeof(b)), 0);
    EXPECT_EQ(plat::mmio_live_mappings(), maps + 1);

    // The unload's stop is refused too; the exit's second try lets go.
    nor_refusals = 1;
    ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    EXPECT_EQ(enor_open(0, 7, &q), -ENODEV);
    EXPECT_EQ(plat::mmio_live_mappings(), maps);
    EXPECT_EQ(enor_unregister_cb(nor_init_ok, nor_cleanup_refusing), 0);
}

TEST_F(ncxv3_module, NorOnlyStackClaimsTheCardAndItsDataSurvives)
{
    char tmpl[] = "/tmp/ncx-enor-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    std::string image = (dir / "card0").string();
    ASSERT_EQ(add_card(image), 0);
    ASSERT_EQ(add_card(), 1); // brought up at the same time
    ASSERT_EQ(insmod_v3({"mod_list=E"}), 0);
    ncxcommon::debugctrl *b = ncxcommon::fmmdebug_name_to_ctrl("enorb");
    ASSERT_NE(b, nullptr);
    atomic_dec(&b->refcnt);

    ncxcommon::debugctrl *f = ncxcommon::fmmdebug_name_to_ctrl("enora");
    ASSERT_NE(f, nullptr);
    int regs = 0;
    down(&f->reg_sem);
    for (list_head *p = f->regs.next; p != &f->regs; p = p->next)
        regs++;
    up(&f->reg_sem);
    atomic_dec(&f->refcnt);
    EXPECT_EQ(regs, 3);

    enor_handle q = nullptr;
    ASSERT_EQ(enor_open(0, 7, &q), 0);
    u8 rec[6] = {'n', 'c', 'x', 'v', '3', 0};
    ASSERT_EQ(enor_write(q, rec, 100, sizeof(rec)), 0);

    // Unloading stops the card: feature, registers and handles go.
    ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("enora"), nullptr);
    EXPECT_EQ(enor_open(0, 7, &q), -ENODEV);

    ASSERT_EQ(insmod_v3({"mod_list=E"}), 0);
    ASSERT_EQ(enor_open(0, 7, &q), 0);
    EXPECT_EQ(q->map[0].peb, 0); // found again by the scan
    EXPECT_EQ(q->map[0].sequence, 0u);

    // A power cycle: the card comes back from its image folder.
    ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    ncxcard::host_remove_all();
    ASSERT_EQ(add_card(image), 0);
    ASSERT_EQ(insmod_v3({"mod_list=E"}), 0);
    ASSERT_EQ(enor_open(0, 7, &q), 0);
    u8 back[6] = {};
    ASSERT_EQ(enor_read(q, back, 100, sizeof(back)), 0);
    EXPECT_EQ(memcmp(back, rec, sizeof(rec)), 0);
    ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    fs::remove_all(dir);
}

} // namespace

// The NOR layer's callback registry under concurrent use: a card's NOR torn
// down while the upper layer's registration is announcing its partitions
// waits for the registration, so the upper layer never tears down nodes it
// is still creating (nor runs a clean-up that its own exit is freeing).
namespace
{
using namespace enor_test;

std::atomic<bool> registering{false};
std::atomic<bool> tearer_started{false};
std::atomic<int> cleanups{0}, cleanups_while_registering{0};
std::atomic<int> tear_rc{1};
pci_dev *tear_pdev;
task_struct *tearer;

int tear_down_nor(void *)
{
    tear_rc = enor_cleanup(0, tear_pdev);
    while (!kthread_should_stop())
        msleep(10);
    return 0;
}

int slow_init(u32, u32 part, void *)
{
    // On the first partition another thread tears the card's NOR down; the
    // sleep ends (virtual time) once that thread waits or is done.
    if (!tearer_started.exchange(true)) {
        tearer = kthread_run(tear_down_nor, nullptr, "tear_down_nor");
        msleep(1000);
    }
    if (part == 11) registering = false; // the last partition
    return 0;
}

int counting_cleanup(u32, u32, void *)
{
    cleanups++;
    if (registering) cleanups_while_registering++;
    return 0;
}

class nor_registry : public enor_card
{
};

TEST_F(nor_registry, TearDownWaitsForARegistrationUnderWay)
{
    ncx_test::virtual_clock clock;
    ASSERT_EQ(bring_up(), 0);
    tear_pdev = pdev_;
    registering = true;
    ASSERT_EQ(enor_register_cb(slow_init, counting_cleanup, nullptr), 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(tearer));
    ASSERT_TRUE(ncx_test::eventually([] { return tear_rc.load() != 1; }));
    kthread_stop(tearer);
    up_ = false; // the other thread took it down
    EXPECT_EQ(tear_rc.load(), 0);
    EXPECT_EQ(cleanups.load(), 1);
    EXPECT_EQ(cleanups_while_registering.load(), 0);
    EXPECT_EQ(enor_unregister_cb(slow_init, counting_cleanup), 0);
}

} // namespace
