// Management module 0 of the second generation, its card and controller
// views and pseudo registers, on second-generation model cards that ncxv2's
// own port submodule brings up.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "card/gen2.h"
#include "card/gen2_factory.h"
#include "card/host.h"
#include "card/pci_card.h"
#include "card/nor_flash.h"
#include "common_fixture.h"
#include "card_info.h"
#include "fmm_dev.h"
#include "fmm_ioctl.h"
#include "fmm_mgmt.h"
#include "gw.h"
#include "ncx_ids.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/nor_layout.h"
#include "ncxv2.h"
#include "plat/cred.h"
#include "plat/log.h"
#include "plat/module.h"
#include "plat/uaccess.h"
#include "port_init.h"
#include "port_mgmt_req.h"
#include "port_mgmt_refusals.h"
#include "port_services.h"
#include "proc_reg.h"
#include "reg_request.h"
#include "test_support.h"

namespace
{
using namespace ncxv2;
namespace gw2 = ncx_hw::gw2;

constexpr u32 CAP_DECC = 1u << 10;

class v2_mgmt : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(ncx_test::insmod_common({"mod_list=di"}, &why), 0) << why;
    }
    void TearDown() override
    {
        tsr_nand_chip_unregister_cleanup_callback();
        if (plat::module_find("ncxv2")) {
            EXPECT_EQ(plat::module_remove("ncxv2"), 0);
        }
        ncxcard::host_remove_all();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }

    // A model card on the bus, before the driver loads.
    ncxcard::gen2_card *add(u16 device = 0x40, unsigned controllers = 1)
    {
        ncxcard::gen2_config cfg;
        cfg.device = device;
        cfg.controllers = controllers;
        std::string why;
        auto c = ncxcard::gen2_card::create(cfg, &why);
        EXPECT_TRUE(c) << why;
        if (!c) return nullptr;
        int i = ncxcard::host_add(std::move(c));
        EXPECT_GE(i, 0);
        return i < 0 ? nullptr : static_cast<ncxcard::gen2_card *>(ncxcard::host_card(i));
    }
    // ncxv2 with its port submodule, which brings the cards up.
    int load() { return plat::module_insert_builtin(&ncxv2_module_desc, {"mod_list=p"}, nullptr); }
    port_card *card(u32 id = 0) { return find_gateway_by_id(id); }
    // One card of `device` on the bus, brought up by the driver as drive a.
    void up(u16 device = 0x40, unsigned controllers = 1)
    {
        c_ = add(device, controllers);
        ASSERT_NE(c_, nullptr);
        ASSERT_EQ(load(), 0);
        pc_ = card();
        ASSERT_NE(pc_, nullptr);
    }

    static port_mgmt_request make(u32 op, const char *drive = "a")
    {
        port_mgmt_request r;
        memset(&r, 0, sizeof(r));
        r.version = PORT_MGMT_VERSION;
        strncpy(r.drive, drive, sizeof(r.drive) - 1);
        r.op = op;
        r.sub_version = PORT_MGMT_SUBVERSION;
        return r;
    }
    // Through the common module's dispatch, as a tool's request arrives.
    static int call(port_mgmt_request *r, u64 len = sizeof(port_mgmt_request))
    {
        plat::user_buffer ub(r, sizeof(*r));
        fmm_mgmt_req q{FMM_REQ_VERSION, FMM_MGMT_PORT, (u64)(uintptr_t)r, len};
        return ncxcommon::fmm_process_mgmt_request(&q, 0);
    }
    static int configure(u32 rom, u32 boot, u32 decc)
    {
        port_mgmt_request r = make(PORT_MGMT_CONFIGURE);
        r.option_rom = rom;
        r.boot = boot;
        r.word32 = decc;
        return call(&r);
    }

    static std::string view(const char *feature, const char *reg)
    {
        std::string text;
        int rc = ncx_test::reg_request(FMM_PROC_READ, feature, reg, &text);
        return rc < 0 ? "error " + std::to_string(rc) : text;
    }
    static int put(const char *feature, const char *reg, const char *text)
    {
        std::string t = text;
        return ncx_test::reg_request(FMM_PROC_WRITE, feature, reg, &t);
    }

    // The card's format record partition as its NOR holds it.
    static std::vector<u8> qformat_nor(ncxcard::gen2_card *c)
    {
        std::vector<u8> v(0x8000);
        c->nor()->inspect(ncxcard::gen2_nor_part_addr(c->newer(), gw2::NORP_QFORMAT, 0), v.data(),
                          v.size());
        return v;
    }

    ncx_test::virtual_clock clock_;
    ncxcard::gen2_card *c_ = nullptr;
    port_card *pc_ = nullptr;
};

// ---- the request record

TEST_F(v2_mgmt, RequestsRefusedBeforeAnyCardIsLookedAt)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ncx_test::expect_port_mgmt_refusals<port_mgmt_request>(
        [](u32 op, const char *drive) { return make(op, drive); },
        [](port_mgmt_request *r, u64 len) { return call(r, len); });
    // The version answers whatever the drive: 115 in the first word only.
    for (const char *drive : {"a", "zz", "y"}) {
        port_mgmt_request r = make(PORT_MGMT_VERSION_OP, drive);
        r.version = 9;
        port_mgmt_request before = r;
        EXPECT_EQ(call(&r), 0) << drive;
        EXPECT_EQ(r.version, 115u);
        EXPECT_EQ(memcmp((u8 *)&r + 4, (u8 *)&before + 4, sizeof(r) - 4), 0);
    }
}

// A drive without a card of this driver is another driver's: the request
// goes on to module 0's other slot.
int other_calls = 0;
int other_slot(u64, u64, int)
{
    other_calls++;
    return 0;
}

TEST_F(v2_mgmt, DriveWithoutCardGoesToTheOtherSlot)
{
    ASSERT_NE(add(), nullptr);
    // Drive b: a third-generation card, which this driver does not claim.
    ASSERT_GE(ncxcard::host_add(std::make_unique<ncxcard::bare_card>(
                  ncxcard::bare_defaults(NCX_PCI_DEVICE_GEN3))),
              0);
    ASSERT_EQ(load(), 0);
    for (u32 op : {PORT_MGMT_INFO, PORT_MGMT_MININFO, PORT_MGMT_CONFIGURE, PORT_MGMT_BEACON}) {
        port_mgmt_request r = make(op, "b");
        EXPECT_EQ(call(&r), -ENODEV) << op;
        r = make(op, "c");
        if (op != PORT_MGMT_BEACON) {
            EXPECT_EQ(call(&r), -ENODEV) << op;
        }
    }
    // A beacon for a drive no card has: nobody's.
    {
        port_mgmt_request r = make(PORT_MGMT_BEACON, "c");
        plat::log_capture log;
        EXPECT_LT(call(&r), 0);
        EXPECT_TRUE(log.contains("Beacon - GW Params failed"));
    }
    ASSERT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, other_slot), 0);
    other_calls = 0;
    for (u32 op : {PORT_MGMT_INFO, PORT_MGMT_BEACON}) {
        port_mgmt_request r = make(op, "b");
        EXPECT_EQ(call(&r), 0) << op;
    }
    EXPECT_EQ(other_calls, 2);
    // Drive a is this driver's: the other slot is not asked.
    port_mgmt_request r = make(PORT_MGMT_INFO, "a");
    EXPECT_EQ(call(&r), 0);
    EXPECT_EQ(other_calls, 2);
    EXPECT_EQ(ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, other_slot), 0);
}

// ---- information and short information

TEST_F(v2_mgmt, InformationOfATwoControllerCard)
{
    ASSERT_NO_FATAL_FAILURE(up(0x41, 2));
    port_card *pc = pc_;
    ASSERT_EQ(pc->periph.controller_mask, 3u);

    port_mgmt_request r = make(PORT_MGMT_INFO);
    ASSERT_EQ(call(&r), 0);
    EXPECT_EQ(r.pci_device, 0x41);
    EXPECT_EQ(r.pci_revision, pc->pdev->revision);
    EXPECT_EQ(r.info_one, 1u);
    EXPECT_EQ(r.frozen, 0u);
    EXPECT_EQ(r.capacity, pc->capacity);
    EXPECT_EQ(r.decc_supported, (pc->regs.capability_mask & CAP_DECC) ? 1 : 0);
    const port_ctl_regs *cr = &pc->regs.ctl[0];
    ASSERT_NE(cr->row, nullptr);
    ASSERT_NE(cr->ecc_row, nullptr);
    EXPECT_EQ(r.pe_endurance, cr->row->endurance[cr->ecc_row->level]);

    // The second controller frozen: the card reports it.
    WRITE_ONCE(pc->regs.ctl[1].frozen, 1u);
    r = make(PORT_MGMT_INFO);
    ASSERT_EQ(call(&r), 0);
    EXPECT_NE(r.frozen, 0u);
    WRITE_ONCE(pc->regs.ctl[1].frozen, 0u);
}

TEST_F(v2_mgmt, DeccCapabilityIsBitTen)
{
    ASSERT_NO_FATAL_FAILURE(up());
    port_card *pc = pc_;
    const u32 caps = pc->regs.capability_mask;
    for (u32 mask : {caps | CAP_DECC, (caps & ~CAP_DECC) | (1u << 11)}) {
        pc->regs.capability_mask = mask;
        port_mgmt_request r = make(PORT_MGMT_INFO);
        ASSERT_EQ(call(&r), 0);
        EXPECT_EQ(r.decc_supported, (mask & CAP_DECC) ? 1 : 0) << std::hex << mask;
    }
    pc->regs.capability_mask = caps;
}

TEST_F(v2_mgmt, ShortInformation)
{
    ASSERT_NO_FATAL_FAILURE(up(0x41, 2));
    port_mgmt_request r = make(PORT_MGMT_MININFO);
    ASSERT_EQ(call(&r), 0);
    EXPECT_EQ(r.word32, 2u);
    EXPECT_EQ(r.word36, card()->rom_revision);

    r = make(PORT_MGMT_MININFO);
    r.sub_version = 2;
    port_mgmt_request before = r;
    plat::log_capture log;
    EXPECT_EQ(call(&r), -EINVAL);
    EXPECT_TRUE(log.contains("PORT MININFO - Invalid version number - 2"));
    EXPECT_EQ(memcmp(&r, &before, sizeof(r)), 0); // nothing copied back
}

// ---- beacon

TEST_F(v2_mgmt, BeaconOfAListedCard)
{
    ASSERT_NO_FATAL_FAILURE(up());
    port_mgmt_request r = make(PORT_MGMT_BEACON);
    r.word32 = PORT_BEACON_WRITE;
    r.word36 = 0xA5A5;
    ASSERT_EQ(call(&r), 0);
    EXPECT_EQ(c_->beacon(), 0xA5A5u);
    r = make(PORT_MGMT_BEACON);
    r.word32 = PORT_BEACON_READ;
    ASSERT_EQ(call(&r), 0);
    EXPECT_EQ(r.word36, 0xA5A5u);

    r = make(PORT_MGMT_BEACON);
    r.sub_version = 0;
    plat::log_capture log;
    EXPECT_EQ(call(&r), -EINVAL);
    EXPECT_TRUE(log.contains("Beacon - Invalid version number - 0"));
}

// A card that was probed but did not come up is not listed; its beacon is
// still served, through a mapping of its own.
TEST_F(v2_mgmt, BeaconOfACardThatFailedBringUp)
{
    for (u16 device : {0x40, 0x43}) {
        SCOPED_TRACE(device);
        ncxcard::gen2_card *c = add(device);
        ASSERT_NE(c, nullptr);
        c->set_power_good(false);
        ASSERT_EQ(load(), 0);
        ASSERT_EQ(card(), nullptr);
        plat::log_capture log;
        port_mgmt_request r = make(PORT_MGMT_BEACON);
        r.word32 = PORT_BEACON_WRITE;
        r.word36 = 0x3C;
        ASSERT_EQ(call(&r), 0);
        EXPECT_EQ(c->beacon(), 0x3Cu);
        EXPECT_TRUE(log.contains("Beacon - Firmware Mismacth for GW - a"));
        r = make(PORT_MGMT_BEACON);
        ASSERT_EQ(call(&r), 0);
        EXPECT_EQ(r.word36, 0x3Cu);
        // Other requests find no card.
        r = make(PORT_MGMT_INFO);
        EXPECT_EQ(call(&r), -ENODEV);
        ASSERT_EQ(plat::module_remove("ncxv2"), 0);
        ncxcard::host_remove_all();
    }
}

// ---- configure

TEST_F(v2_mgmt, ConfigureWritesTheFormatRecordOnlyForAChange)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ncxcard::gen2_card *c = c_;
    port_card *pc = pc_;
    const u8 boot = pc->qf.boot_flag;
    const u32 rom = pc->qf.rom_revision;
    const std::vector<u8> nor0 = qformat_nor(c);

    // Nothing asked: nothing written.
    EXPECT_EQ(configure(0, 0, 0), 0);
    EXPECT_EQ(qformat_nor(c), nor0);
    // The same values again: nothing written either.
    EXPECT_EQ(configure(rom, boot ? 1 : 2, 0), 0);
    EXPECT_EQ(qformat_nor(c), nor0);

    // The boot flag alone: the record is written, the card stays up as it
    // was (no restart).
    plat::log_capture log;
    EXPECT_EQ(configure(0, boot ? 2 : 1, 0), 0);
    EXPECT_NE(qformat_nor(c), nor0);
    EXPECT_EQ(card(), pc);
    EXPECT_EQ(pc->qf.boot_flag, boot ? 0 : 1);
    EXPECT_FALSE(log.contains("detected successfully"));
    EXPECT_EQ(pc->qf.rom_revision, rom);
}

TEST_F(v2_mgmt, ConfigureRefusals)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ncxcard::gen2_card *c = c_;
    port_card *pc = pc_;
    // Bit 11 is the third generation's: it does not let DECC change here.
    pc->regs.capability_mask = (pc->regs.capability_mask & ~CAP_DECC) | (1u << 11);
    const std::vector<u8> nor0 = qformat_nor(c);
    struct {
        u32 rom, boot, decc;
        const char *message;
    } cases[] = {
        {7, 1, 2, "CRITICAL. Drive 'a' Unsupported DECC option 2(capmask=0x"},
        {7, 1, 3, "CRITICAL. Drive 'a' Unsupported DECC option 3(capmask=0x"},
        {7, 3, 0, "CRITICAL. Drive 'a' Invalid boot option 3"},
    };
    for (const auto &k : cases) {
        plat::log_capture log;
        EXPECT_EQ(configure(k.rom, k.boot, k.decc), -EINVAL) << k.message;
        EXPECT_TRUE(log.contains(k.message)) << k.message;
        EXPECT_EQ(qformat_nor(c), nor0) << k.message;
    }
    pc->regs.capability_mask |= CAP_DECC;
    plat::log_capture log;
    EXPECT_EQ(configure(7, 1, 4), -EINVAL);
    EXPECT_TRUE(log.contains("CRITICAL. Drive 'a' Invalid DECC option 4"));
    EXPECT_EQ(qformat_nor(c), nor0);
}

int refuse_cleanup(u32)
{
    return -EBUSY;
}

// A DECC change the scheduler will not let go of the card for: nothing
// changes, on the card or in NOR.
TEST_F(v2_mgmt, DeccChangeRefusedByTheSchedulerChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ncxcard::gen2_card *c = c_;
    port_card *pc = pc_;
    pc->regs.capability_mask |= CAP_DECC;
    const u8 decc = pc->qf.decc_flag;
    const u8 boot = pc->qf.boot_flag;
    const std::vector<u8> nor0 = qformat_nor(c);
    ASSERT_EQ(tsr_nand_chip_register_cleanup_callback(refuse_cleanup), 0);
    EXPECT_EQ(configure(9, boot ? 2 : 1, decc ? 3 : 2), -EBUSY);
    EXPECT_EQ(qformat_nor(c), nor0);
    EXPECT_EQ(card(), pc);
    EXPECT_EQ(pc->qf.decc_flag, decc);
    EXPECT_EQ(pc->qf.boot_flag, boot);
}

// A DECC change restarts the card with the new setting.
TEST_F(v2_mgmt, DeccChangeRestartsTheCard)
{
    ASSERT_NO_FATAL_FAILURE(up());
    port_card *pc = pc_;
    pc->regs.capability_mask |= CAP_DECC;
    const u8 decc = pc->qf.decc_flag;
    const u64 started = pc->start_time;
    clock_.advance_ms(2000);
    EXPECT_EQ(configure(0, 0, decc ? 3 : 2), 0);
    ASSERT_NE(card(), nullptr);
    EXPECT_GT(card()->start_time, started);
    EXPECT_EQ(card()->qf.decc_flag, decc ? 0 : 1);
    port_mgmt_request r = make(PORT_MGMT_INFO);
    EXPECT_EQ(call(&r), 0);
}

// ---- views and pseudo registers

TEST_F(v2_mgmt, RegisterSetsOfCardAndControllers)
{
    ASSERT_NO_FATAL_FAILURE(up(0x41, 2));
    // No third-generation debug view on this card.
    EXPECT_EQ(view("ncxporta", "dbghwregs").rfind("error", 0), 0u);
    EXPECT_EQ(view("ncxporta", "i2c_sampling_factor"), "0000000000000010");
    for (const char *f : {"ncxporta0", "ncxporta1"})
        for (const char *reg : {"gwqueue_req", "gwqueue_resp", "gwqueue_err"})
            EXPECT_NE(view(f, reg).rfind("error", 0), 0u) << f << " " << reg;
}

TEST_F(v2_mgmt, CardView)
{
    ASSERT_NO_FATAL_FAILURE(up(0x41, 2));
    port_card *pc = pc_;
    pc->oem.oui24 = 0xABCDE;
    std::string v = view("ncxporta", "info");
    for (const char *want : {
             "HW info:\n        Lumenrax II/III Controller RTL rev= ",
             "\n        Lumenrax II/III Controller ucode r= ",
             "\n        Lumenrax II/III Controller frequen= ",
             "\n        Number of Controllers             = 2\n",
             "\n        ECC level                         = ecc",
             "\n        OUI24                             = abcde\n        CRC",
         })
        EXPECT_NE(v.find(want), std::string::npos) << want << "\n" << v;
    EXPECT_EQ(v.find("DPP Enabled"), std::string::npos);
    EXPECT_EQ(v.find("HW state:"), std::string::npos);
}

TEST_F(v2_mgmt, ControllerViews)
{
    ASSERT_NO_FATAL_FAILURE(up(0x41, 2));
    port_card *pc = pc_;
    WRITE_ONCE(pc->regs.ctl[1].frozen, 1u);
    std::string v0 = view("ncxporta0", "info"), v1 = view("ncxporta1", "info");
    WRITE_ONCE(pc->regs.ctl[1].frozen, 0u);
    for (const std::string &v : {v0, v1}) {
        // Data-path protection is on with a newer gateway.
        EXPECT_NE(v.find("\n        DPP Enabled                       = 1\n"), std::string::npos)
            << v;
        EXPECT_NE(v.find("\n        ECC level                         = ecc"), std::string::npos);
        EXPECT_NE(v.find("\nHW state:\n        Req Queue Insertion Reg           = "),
                  std::string::npos)
            << v;
        EXPECT_NE(v.find("\n        Schan Failures Seen               = 0\n"), std::string::npos);
        EXPECT_NE(v.find("\nTimer state:\n"), std::string::npos);
    }
    EXPECT_NE(v0.find("\n        Freeze                            = 0\n"), std::string::npos);
    EXPECT_NE(v1.find("\n        Freeze                            = 1\n"), std::string::npos);
    // Only the second controller has the secondary link, and its view shows
    // what the link reports.
    EXPECT_EQ(v0.find("PCI Link Info"), std::string::npos);
    const u16 ls = pc->controllers[1].link_status;
    char want[96];
    snprintf(want, sizeof(want), "        PCI Link Info                     = Gen %d x%d\n",
             ls & 0xF, (ls >> 4) & 0x3F);
    EXPECT_NE(v1.find(want), std::string::npos) << v1;
    EXPECT_NE(ls & 0xF, 0) << v1;
}

TEST_F(v2_mgmt, Diagnostics)
{
    ASSERT_NO_FATAL_FAILURE(up(0x41, 2));
    port_card *pc = pc_;
    std::string v = view("ncxporta", "diags");
    for (const char *want : {
             "Temperature of card = ",
             "\nv2 Fpga Temperature of base card = ",
             "\nv2 Pcb Temperature of daughter card = ",
             "\nv2 Temperature readings failed = ",
             "\nv2 Bus voltage of card = ",
             "\nTemperature interrupts = 0\nTemperature interrupt Status = 0\nPE = ",
             "\nDieids of DB0 = ",
         })
        EXPECT_NE(v.find(want), std::string::npos) << want << "\n" << v;
    EXPECT_TRUE(std::regex_search(
        v, std::regex("\nv2 Temperature Last Raw Reading = [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+\n")))
        << v;
    EXPECT_EQ(v.find("RD Disturb"), std::string::npos);
    EXPECT_EQ(v.find("v3 "), std::string::npos);
    const port_ctl_regs *cr = &pc->regs.ctl[0];
    char pe[32];
    snprintf(pe, sizeof(pe), "\nPE = %u \n", cr->row->endurance[cr->ecc_row->level]);
    EXPECT_NE(v.find(pe), std::string::npos) << v;
}

// ---- raw register access

TEST_F(v2_mgmt, GenericReadAndWrite)
{
    ASSERT_NO_FATAL_FAILURE(up(0x41, 2));
    ncxcard::gen2_card *c = c_;
    // "10 ff" stores 0xFF at offset 0x10 of the controller's window; a
    // second controller's offsets are its own.
    EXPECT_EQ(put("ncxporta0", "genericwrite", "10 ff"), 5);
    EXPECT_EQ(c->mmio_read(0, c->window(0) + 0x10, 8), 0xFFu);
    EXPECT_EQ(put("ncxporta1", "genericwrite", "18 1234"), 7);
    EXPECT_EQ(c->mmio_read(0, c->window(1) + 0x18, 8), 0x1234u);
    EXPECT_EQ(put("ncxporta0", "genericread", "10"), 2);
    EXPECT_EQ(view("ncxporta0", "genericread"), "ff");

    struct {
        const char *reg, *text;
    } refused[] = {
        {"genericwrite", "10"},       // no value
        {"genericwrite", "100000 1"}, // past the offsets a controller has
        {"genericwrite", "14 1"},     // not a register's start
        {"genericread", "100000"},    {"genericread", "14"},
    };
    for (const auto &k : refused)
        EXPECT_EQ(put("ncxporta0", k.reg, k.text), -EINVAL) << k.reg << " " << k.text;
    // The offset refused above left the one before.
    EXPECT_EQ(view("ncxporta0", "genericread"), "ff");

    // The window of a two-controller card is half the BAR: the first
    // controller's last register is its own, the next offset is not.
    const u64 half = c->bar0_len() / 2;
    if (half <= 0x100000) {
        char text[32];
        snprintf(text, sizeof(text), "%llx 1", (unsigned long long)half);
        EXPECT_EQ(put("ncxporta0", "genericwrite", text), -EINVAL);
    }

    // Raw access is for the administrator.
    plat::cred_scope user(plat::user_cred(1000, 1000));
    EXPECT_EQ(put("ncxporta0", "genericwrite", "10 1"), -EPERM);
    EXPECT_EQ(put("ncxporta0", "genericread", "18"), -EPERM);
    EXPECT_EQ(c->mmio_read(0, c->window(0) + 0x10, 8), 0xFFu);
}

} // namespace
