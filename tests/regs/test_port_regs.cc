// The controller's hardware register table and the pseudo registers, reached
// directly and through the register tree's requests.
#include <algorithm>

#include "fmm_ioctl.h"
#include "plat/cred.h"
#include "plat/uaccess.h"
#include "port_parse.h"
#include "regs_fixture.h"

namespace
{
using namespace ncx_test;
using ncxcommon::proc_reg;

// Returns the names below a feature, one to a line in the order they were registered. Hidden
// registers do not appear, so an empty string can also mean that only hidden ones exist.
std::string listing(ncxcommon::debugctrl *feature)
{
    char buf[4096] = {};
    u64 len = sizeof(buf);
    ncxcommon::ncxproc_ls(feature, "", buf, &len);
    return buf;
}

class PortRegs : public regs_card
{
  protected:
    // A register request as user space sends it.
    int request(char op, const char *feature, const char *reg, std::string *text)
    {
        // The buffer is static and shared by all calls, so it is cleared each time; a shorter text
        // would otherwise be followed by the rest of an older one.
        static char buf[32768];
        memset(buf, 0, sizeof(buf));
        if (op == FMM_PROC_WRITE) snprintf(buf, sizeof(buf), "%s", text->c_str());
        plat::user_buffer ub(buf, sizeof(buf));
        fmm_proc_req req = {};
        req.version = FMM_REQ_VERSION;
        req.op = (u32)op;
        snprintf(req.reg_name, sizeof(req.reg_name), "%s", reg);
        snprintf(req.feature, sizeof(req.feature), "%s", feature);
        req.buf = (u64)(uintptr_t)buf;
        // A write passes the length of the text without its terminator, while a read passes the
        // room available.
        req.len = op == FMM_PROC_WRITE ? text->size() : sizeof(buf);
        req.blocking = 1;
        int rc = ncxcommon::fmm_process_proc_request(&req);
        // The length is taken from req.len and not from rc, because a read may return 0 and still
        // deliver text, as the hardware counter register does.
        if (op == FMM_PROC_READ && rc >= 0) *text = std::string(buf, (size_t)req.len);
        return rc;
    }

    // The block is created on first use and the same one is returned from then on. Tests can
    // therefore pass it to the init call and later reach a register by its index.
    proc_reg *fc_set()
    {
        if (!fc_set_) fc_set_ = std::make_unique<proc_reg[]>(PSEUDO_REG_SET);
        return fc_set_.get();
    }
    proc_reg *gw_set()
    {
        if (!gw_set_) gw_set_ = std::make_unique<proc_reg[]>(PSEUDO_REG_SET);
        return gw_set_.get();
    }

  private:
    std::unique_ptr<proc_reg[]> fc_set_, gw_set_;
};

TEST_F(PortRegs, HardwareTableIsTheControllerMap)
{
    const proc_reg *t = cregs()->chip_regs;
    struct {
        int pos;
        const char *name;
        u64 offset;
        u64 flags;
    } cases[] = {
        {CR_GATEWAYCMD, "gatewaycmd", 0x70000, 0x0F},
        {CR_GATEWAYRTLREV, "gatewayrtlrev", 0x70900, 0x4D},
        {CR_BAR1INBAR0, "bar1inbar0", 0x0, 0x0F},
        {CR_INTRREQUESTED, "IntrRequsted", 0x40000, 0x0D},
        {CR_SLICEDIRECTWRITE0, "slicedirectwrite0", 0x40800, 0x0F},
        {CR_SLICEDIRECTWRITE0 + 7, "slicedirectwrite7", 0x47800, 0x0F},
        {CR_SLICEDIRECTREADADDR0 + 3, "slicedirectreadaddr3", 0x43810, 0x0F},
        {CR_SLICEDIRECTREADDATA0 + 7, "slicedirectreaddata7", 0x47820, 0x0D},
        {CR_RESPQUEUEINTRENABLE, "respqueueintrenable", 0x10070, 0x0F},
        {CR_GWTIMERVAL0 + 3, "gwtimerval3", 0x50030, 0x0F},
        {CR_DEVICEID, "_DeviceId", 0xE3F00, 0x0D},
        {CR_WOWWRITECNTREG, "WOWwriteCntreg", 0x600F0, 0x0D},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(t[c.pos].name, c.name);
        // value holds the mapped address of the register and not its content. In the numbered
        // groups the address grows by a fixed step: slicedirectwrite7 is 0x40800 + 7 * 0x1000 =
        // 0x47800.
        EXPECT_EQ(t[c.pos].value, (u64)(uintptr_t)(ctl()->regs + c.offset)) << c.name;
        EXPECT_EQ(t[c.pos].flags, c.flags) << c.name;
    }
    for (int i = 0; i < FC_CHIP_REGS; i++)
        EXPECT_NE(t[i].flags & REG_F_HIDDEN, 0u) << i;
    // The whole table is hidden, so none of its names may reach the tree.
    EXPECT_EQ(listing(ctl()->dbg), "");
    // Every access goes through the table.
    writeq(0x1245f, ctl()->regs + 0x70900);
    EXPECT_EQ(fc_reg_read(ctl(), CR_GATEWAYRTLREV), 0x1245fu);
}

TEST_F(PortRegs, OlderFamilyLeavesItsRegistersOut)
{
    auto block = std::make_unique<proc_reg[]>(FC_CHIP_REGS);
    // The fixture has already set up a table for this controller, so it is taken down before
    // another block is put in its place.
    cleanup_fc_chip_regs(ctl());
    ASSERT_NE(init_fc_chip_regs(ctl(), ctl()->regs, ctl()->dbg, block.get(), 0), nullptr);
    for (int i = 0; i < FC_CHIP_REGS; i++) {
        // Registers the family lacks keep their position with an empty name, 3 + 36 = 39 in all.
        // The index constants therefore stay valid for both families.
        bool absent = (i >= 11 && i <= 13) || (i >= 58 && i <= 93);
        EXPECT_EQ(block[i].name[0] == 0, absent) << i;
    }
    // The block belongs to this test and is freed at its end, so the controller has to let go of
    // it first.
    cleanup_fc_chip_regs(ctl());
    EXPECT_EQ(cregs()->chip_ctx, nullptr);
}

TEST_F(PortRegs, MultipleRegistersBySuffix)
{
    pseudo_reg_ctx ctx = {ctl(), ctl()->regs, ctl()->dbg};
    proc_reg regs[17] = {};
    plat::log_capture log;
    // The suffix is a single hexadecimal digit, which leaves room for 16 names. 17 are refused as
    // a whole, while 0 is accepted and creates nothing.
    EXPECT_EQ(init_reg_multiple(0x100, regs, "r", 17, 8, 0x07, &ctx), -EINVAL);
    EXPECT_TRUE(log.contains("Too many (17) entries in the call to init_reg_multiple(), max 16"));
    EXPECT_EQ(init_reg_multiple(0x100, regs, "r", 0, 8, 0x07, &ctx), 0);

    ASSERT_EQ(init_reg_multiple(0x100, regs, "r", 16, 8, 0x07, &ctx), 0);
    EXPECT_STREQ(regs[9].name, "r9");
    EXPECT_STREQ(regs[10].name, "rA");
    EXPECT_STREQ(regs[15].name, "rF");
    // The last register lies 15 steps of 8 bytes after the first, at 0x100 + 0x78 = 0x178.
    EXPECT_EQ(regs[15].value, (u64)(uintptr_t)(ctl()->regs + 0x100 + 15 * 8));
    ncxcommon::cleanup_some_registers2(regs, 16);

    // Listed registers that own buffers: the third allocation fails and the
    // two before it go again.
    plat::fault_arm("kmalloc", 1, 2);
    // These registers are not hidden, so one left over from the failed call would show up in the
    // listing below.
    EXPECT_EQ(init_reg_multiple(64, regs, "buf", 4, 0, REG_F_OWNED_BUF, &ctx), -ENOMEM);
    plat::fault_clear();
    EXPECT_EQ(listing(ctl()->dbg), "");
}

TEST_F(PortRegs, ControllerAndCardSets)
{
    ASSERT_NE(init_fc_pseudo_regs(ctl(), ctl()->regs, ctl()->dbg, fc_set(), 1), nullptr);
    // The controller's hardware registers are present as well, but hidden, so the listing contains
    // the pseudo registers alone.
    EXPECT_EQ(listing(ctl()->dbg),
              "info\ngwqueue_req\ngwqueue_resp\ngwqueue_err\ngenericread\ngenericwrite\n");
    EXPECT_EQ(fc_set()[PR_FC_GWQUEUE_REQ].items, 4096);
    EXPECT_EQ(fc_set()[PR_FC_GWQUEUE_RESP].items, 32768);
    EXPECT_EQ(fc_set()[PR_FC_GWQUEUE_ERR].items, 2048);

    ASSERT_NE(init_gw_pseudo_regs(card.get(), card->dbg, gw_set(), 1), nullptr);
    EXPECT_EQ(listing(card->dbg),
              "info\ndieid_persist\ndbghwregs\nms2slinfo\ni2c_sampling_factor\ndiags\n");
    EXPECT_EQ(gw_set()[PR_GW_I2C_SF].value, 16u);
    EXPECT_EQ(gw_set()[PR_GW_DIAGS].items, 16);

    // The sets are independent and each cleanup empties its own part of the tree. Both blocks must
    // outlive these calls, because the registers live in them.
    cleanup_gw_pseudo_regs(card.get());
    cleanup_fc_pseudo_regs(ctl());
    EXPECT_EQ(listing(ctl()->dbg), "");
    EXPECT_EQ(listing(card->dbg), "");

    // A controller with response checksums has half as many entries; an
    // older-family card has no sampling factor.
    cregs()->resp_entry_size = 4;
    auto set2 = std::make_unique<proc_reg[]>(PSEUDO_REG_SET);
    ASSERT_NE(init_fc_pseudo_regs(ctl(), ctl()->regs, ctl()->dbg, set2.get(), 1), nullptr);
    EXPECT_EQ(set2[PR_FC_GWQUEUE_RESP].items, 16384);
    cleanup_fc_pseudo_regs(ctl());
    auto set3 = std::make_unique<proc_reg[]>(PSEUDO_REG_SET);
    ASSERT_NE(init_gw_pseudo_regs(card.get(), card->dbg, set3.get(), 0), nullptr);
    EXPECT_EQ(listing(card->dbg), "info\ndieid_persist\ndbghwregs\nms2slinfo\ndiags\n");
    // set3 is freed when the test returns, so its registers must leave the tree before that.
    cleanup_gw_pseudo_regs(card.get());
}

TEST_F(PortRegs, FailedSetGoesWhole)
{
    // The context comes first; the request queue's buffer fails.
    plat::fault_arm("kmalloc", 1, 1);
    plat::log_capture log;
    // One failure undoes the whole set: the caller gets a null pointer, nothing stays listed, and
    // the context allocated first is gone again.
    EXPECT_EQ(init_fc_pseudo_regs(ctl(), ctl()->regs, ctl()->dbg, fc_set(), 1), nullptr);
    plat::fault_clear();
    EXPECT_TRUE(log.contains("Call to setup_pseudo_registers() failed"));
    EXPECT_EQ(listing(ctl()->dbg), "");
    EXPECT_EQ(cregs()->pseudo_ctx, nullptr);
}

TEST_F(PortRegs, GenericReadThroughTheTree)
{
    ASSERT_NE(init_fc_pseudo_regs(ctl(), ctl()->regs, ctl()->dbg, fc_set(), 1), nullptr);
    writeq(0x1245f, ctl()->regs + 0x70900);
    std::string text = "70900";
    // A read takes two requests. The write only stores the offset, given in hexadecimal, and the
    // read that follows fetches the register there. Both return 5, the length of "70900" and of
    // "1245f".
    ASSERT_EQ(request(FMM_PROC_WRITE, "ncxporta0", "genericread", &text), 5);
    ASSERT_EQ(request(FMM_PROC_READ, "ncxporta0", "genericread", &text), 5);
    EXPECT_EQ(text, "1245f");

    text = "70a00 12345678abcd";
    ASSERT_EQ(request(FMM_PROC_WRITE, "ncxporta0", "genericwrite", &text), (int)text.size());
    EXPECT_EQ(readq(ctl()->regs + 0x70A00), 0x12345678abcdull);
}

TEST_F(PortRegs, GenericAccessStaysInTheWindow)
{
    ASSERT_NE(init_fc_pseudo_regs(ctl(), ctl()->regs, ctl()->dbg, fc_set(), 1), nullptr);
    proc_reg *gr = &fc_set()[PR_FC_GREAD], *gw = &fc_set()[PR_FC_GWRITE];
    // An access is 8 bytes wide and has to be aligned and lie wholly inside the window. A window
    // of 0 stands for the default of 0x100000, so 0xFFFF8 is the last valid offset. For ~0 - 3,
    // adding 8 wraps round to 4, which a plain check of the sum would let through.
    struct {
        u64 off;
        u64 window;
        bool ok;
    } cases[] = {
        {0x0, 0, true},           {0xFFFF8, 0, true},        {0xFFFFF, 0, false},
        {0xFFFFC, 0, false},      {0x100000, 0, false},      {0x70904, 0, false},
        {0x7FFF8, 0x80000, true}, {0x80000, 0x80000, false}, {~0ull - 3, 0, false},
    };
    for (const auto &c : cases) {
        cregs()->regs_len = c.window;
        char text[64];
        int n = snprintf(text, sizeof(text), "%llx 5a", (unsigned long long)c.off);
        // The write goes first because the read below expects to find its 5a at the same offset.
        EXPECT_EQ(whook_gwrite(gw, 0, text, n), c.ok ? n : -EINVAL) << std::hex << c.off;
        n = snprintf(text, sizeof(text), "%llx", (unsigned long long)c.off);
        EXPECT_EQ(whook_gread(gr, c.off, text, n), c.ok ? n : -EINVAL) << std::hex << c.off;
        char out[32];
        // The offset is put in directly, past the write hook that would have refused it, so the
        // read hook has to check it on its own.
        gr->value = c.off;
        int got = rhook_gread(gr, out, sizeof(out));
        if (c.ok) {
            EXPECT_STREQ(out, "5a");
        } else {
            EXPECT_EQ(got, -EINVAL);
        }
    }
    cregs()->regs_len = 0;
    // The offset alone would be valid here; it is the missing second number that is refused.
    EXPECT_EQ(whook_gwrite(gw, 0, "700", 3), -EINVAL); // no value
}

// The limit is inclusive, and a limit of 0 is a real limit and not a sign for none. Surrounding
// blanks, a newline and 0x are accepted in base 16, but signs, trailing characters and a bare
// prefix are not. A value of 17 digits fails and does not wrap.
TEST(PortParse, StrictNumbers)
{
    struct {
        const char *text;
        int base;
        u64 max;
        int rc;
        u64 v;
    } cases[] = {
        {"ff", 16, ~0ull, 0, 0xff},
        {" 0xFF\n", 16, ~0ull, 0, 0xff},
        {"ffffffffffffffff", 16, ~0ull, 0, ~0ull},
        {"10000000000000000", 16, ~0ull, -EINVAL, 0},
        {"ffffffffffffffffffffffff", 16, ~0ull, -EINVAL, 0},
        {"100", 16, 0x100, 0, 0x100},
        {"101", 16, 0x100, -EINVAL, 0},
        {"5", 16, 0, -EINVAL, 0},
        {"255", 10, 255, 0, 255},
        {"256", 10, 255, -EINVAL, 0},
        {"1a", 10, ~0ull, -EINVAL, 0},
        {"", 16, ~0ull, -EINVAL, 0},
        {"0x", 16, ~0ull, -EINVAL, 0},
        {"-1", 16, ~0ull, -EINVAL, 0},
        {"+1", 16, ~0ull, -EINVAL, 0},
        {"12g", 16, ~0ull, -EINVAL, 0},
        {"1 2", 16, ~0ull, -EINVAL, 0},
    };
    for (const auto &c : cases) {
        // 77 is a marker: after a failure the output must still hold it, so callers keep their old
        // value.
        u64 v = 77;
        EXPECT_EQ(port_parse_u64(c.text, c.base, c.max, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.rc ? 77u : c.v) << c.text;
    }
    // Each field has its own limit, so 100 is too large in the first place but would fit the
    // second. The text must have exactly as many numbers as asked for.
    const u64 max[2] = {0xff, ~0ull};
    u64 out[2] = {};
    EXPECT_EQ(port_parse_u64s("10 20", 16, max, out, 2), 0);
    EXPECT_EQ(out[1], 0x20u);
    EXPECT_EQ(port_parse_u64s("100 20", 16, max, out, 2), -EINVAL);
    EXPECT_EQ(port_parse_u64s("10", 16, max, out, 2), -EINVAL);
    EXPECT_EQ(port_parse_u64s("10 20 30", 16, max, out, 2), -EINVAL);
}

TEST_F(PortRegs, NumbersPastTheirWidthAreRefused)
{
    ASSERT_NE(init_fc_pseudo_regs(ctl(), ctl()->regs, ctl()->dbg, fc_set(), 1), nullptr);
    ASSERT_NE(init_gw_pseudo_regs(card.get(), card->dbg, gw_set(), 1), nullptr);
    writeq(7, ctl()->regs + 0x400);
    struct {
        const char *feature, *reg, *text;
        // The overlong offsets end in 400 on purpose: cut to 64 bits they would become the valid
        // offset 0x400. The sampling factor is read in hexadecimal, so 100 is 256, the largest
        // value allowed, and 101 is refused.
        int rc; // 0: the text's length
    } cases[] = {
        {"ncxporta0", "genericwrite", "400 ffffffffffffffffffffffff", -EINVAL},
        {"ncxporta0", "genericwrite", "400 9z", -EINVAL},
        {"ncxporta0", "genericwrite", "400 -1", -EINVAL},
        {"ncxporta0", "genericwrite", "400 9 9", -EINVAL},
        {"ncxporta0", "genericwrite", "1000000000000000400 9", -EINVAL},
        {"ncxporta0", "genericread", "10000000000000000400", -EINVAL},
        {"ncxporta0", "genericread", "400x", -EINVAL},
        {"ncxporta", "i2c_sampling_factor", "1000000", -EINVAL},
        {"ncxporta", "i2c_sampling_factor", "101", -EINVAL},
        {"ncxporta", "i2c_sampling_factor", "0", -EINVAL},
        {"ncxporta", "i2c_sampling_factor", "100", 0},
        {"ncxporta0", "genericwrite", "0x400 0xA\n", 0},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        EXPECT_EQ(request(FMM_PROC_WRITE, c.feature, c.reg, &text),
                  c.rc ? c.rc : (int)strlen(c.text))
            << c.reg << " " << c.text;
    }
    // The last case carries a 0x prefix and a newline. It is accepted and replaces the 7, and the
    // returned length includes the newline.
    EXPECT_EQ(readq(ctl()->regs + 0x400), 0xAu);
    EXPECT_EQ(gw_set()[PR_GW_I2C_SF].value, 0x100u);
    cleanup_gw_pseudo_regs(card.get());
    cleanup_fc_pseudo_regs(ctl());
}

TEST_F(PortRegs, GenericWriteNeedsTheAdministrator)
{
    ASSERT_NE(init_fc_pseudo_regs(ctl(), ctl()->regs, ctl()->dbg, fc_set(), 1), nullptr);
    writeq(7, ctl()->regs + 0x400);
    {
        // The inner block limits the ordinary user's credentials to this one call. The text is
        // well formed, so the refusal can come only from the missing privilege.
        plat::cred_scope user(plat::user_cred(1000, 1000));
        EXPECT_EQ(whook_gwrite(&fc_set()[PR_FC_GWRITE], 0, "400 9", 5), -EPERM);
    }
    EXPECT_EQ(readq(ctl()->regs + 0x400), 7u);
}

TEST_F(PortRegs, HardwareCounters)
{
    ASSERT_NE(init_gw_pseudo_regs(card.get(), card->dbg, gw_set(), 1), nullptr);
    // The upper half is 3 and the lower half 5, so the report shows 5 - 3 = 2 pending.
    writeq(0x00030005, ctl()->regs + 0x60020);
    // One 64-bit register carries two counters: 2 WOW writes in the upper 32 bits and 3 normal
    // writes in the lower.
    writeq(0x0000000200000003ull, ctl()->regs + 0x600F0);
    std::string text;
    ASSERT_EQ(request(FMM_PROC_READ, "ncxporta", "dbghwregs", &text), 0);
    // Rebuilds a report line with the label padded to 40 characters. The newline is part of the
    // match, which is why the counters need their trailing blank.
    auto line = [](const char *label, const char *rest) {
        char b[128];
        snprintf(b, sizeof(b), "%-40s = %s\n", label, rest);
        return std::string(b);
    };
    EXPECT_NE(text.find(line("Pending SBUF reg 0x60020", "0x00030005 (3 / 5) - 2 Pending")),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(line("WOW write issued", "2 ")), std::string::npos) << text;
    EXPECT_NE(text.find(line("Normal write issued", "3 ")), std::string::npos) << text;
    EXPECT_NE(text.find(line("pdh_pci_maps/unmaps", "0/0 ")), std::string::npos) << text;
}

} // namespace
