// The second generation's scheduler statistics registers, read and written
// through the common module's register tree as a tool does, on a drive of
// the second-generation card model (its NOR-backed bad-block and P/E count
// managers, its format record, its PCI device for the write-buffer pools);
// the scheduler core's objects the registers print are the stand-in
// records of sch_core_standin.h, filled here. And the management nodes'
// removal and reference release.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "card/gen2.h"
#include "fmm_debug.h"
#include "nn.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "plat/panic.h"
#include "plat/seq_file.h"
#include "reg_request.h"
#include "sch_stats.h"
#include "test_support.h"
#include "v2_sched_card.h"

namespace
{
using namespace ncxv2;
using ncx_test::reg_request;

// up() registers the feature under this name and request() and wr() send it with their requests,
// so the three have to agree or the registers are not found.
const char *const FEATURE = "ncxsch-st";

// Reads a register from record `from` through the tree: the result, and
// the text in *out.
int request(u32 op, const char *reg, u64 from, std::string *out)
{
    // One static buffer serves all calls, so two threads must not be in request() at once; the
    // racing case keeps its reads on the main thread. It is zeroed per call because the text
    // length is later found by strnlen, and an older, longer text would otherwise show through.
    static char buf[FMM_PROC_MAX_BUF];
    memset(buf, 0, sizeof(buf));
    plat::user_buffer ub(buf, sizeof(buf));
    fmm_proc_req req = {};
    req.version = FMM_REQ_VERSION;
    req.op = op;
    snprintf(req.reg_name, sizeof(req.reg_name), "%s", reg);
    snprintf(req.feature, sizeof(req.feature), "%s", FEATURE);
    req.buf = (u64)(uintptr_t)buf;
    req.len = sizeof(buf);
    req.iterator = from;
    req.blocking = 1;
    int rc = ncxcommon::fmm_process_proc_request(&req);
    // The length limit is taken from req.len after the call, not from sizeof(buf). On a negative
    // result *out is left as it was, so a case that expects a failure must not look at the text
    // afterwards.
    if (rc >= 0) *out = std::string(buf, strnlen(buf, (size_t)req.len));
    return rc;
}
int read_from(const char *reg, u64 from, std::string *out)
{
    return request(FMM_PROC_READ, reg, from, out);
}
// Reads from record 0 onwards, so a register with several records returns them in one text, e.g.
// both blocks of tpool. A failed read is recorded against the register's name and gives an empty
// string.
std::string rd(const char *reg)
{
    std::string t;
    EXPECT_GE(read_from(reg, 0, &t), 0) << reg;
    return t;
}
// Gives back what the write returned: the number of characters taken, such as 8 for "any text", or
// a negative error such as -EINVAL from a register that has no write hook.
int wr(const char *reg, const char *text)
{
    std::string t = text;
    return reg_request(FMM_PROC_WRITE, FEATURE, reg, &t);
}
size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    // The search goes on one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        n++;
    return n;
}
// Returns the first line holding `what`, with its newline, so expected strings must end in "\n".
// In "a\nbc\n" a search for "c" hits at 3, the line starts at 2 and its newline is at 4, giving 4
// - 2 + 1 = 3 characters, "bc\n". Text that is not found gives "".
std::string line_with(const std::string &s, const std::string &what)
{
    size_t p = s.find(what);
    if (p == std::string::npos) return "";
    size_t b = s.rfind('\n', p);
    b = b == std::string::npos ? 0 : b + 1;
    return s.substr(b, s.find('\n', p) - b + 1);
}

// The card comes up once: the cases only build a drive's statistics over
// it and take them down again.
class shared_card : public ncx_test::v2_sched_card
{
  public:
    // gtest declares the body pure virtual; the empty one lets the fixture be created with new,
    // outside a test of its own.
    void TestBody() override {}
    // Builds in dependency order: the card, the bad-block manager, the P/E count manager, then the
    // debug feature the registers hang from. An ASSERT leaves the function at the first failure,
    // so the later pointers stay null and down() has to test them.
    void up()
    {
        SetUp();
        b2mu_desc bd = b2mu_desc_of_card(ndm_call_mark_schan_bad_callback);
        ASSERT_EQ(b2mu_init(&bd, &b2mu), 0);
        const u32 e = np_.eb_per_subchannel, s = np_.subchannels_per_channel;
        pemu_desc pd{};
        pd.drive_id = pc_->drive_id;
        snprintf(pd.drive_name, sizeof(pd.drive_name), "%s", pc_->name);
        pd.eb_size = np_.erase_block_size;
        pd.num_slices = 16;
        // The board count is taken from the bad-block descriptor, so that both managers describe
        // the same card.
        pd.num_dbs = bd.num_dbs;
        pd.eb_per_slice = e * s * np_.channels_per_slice;
        pd.num_ebs = 16 * pd.eb_per_slice;
        pd.rated_pe = 3000;
        // 63 minus the leading zeros is the base-2 logarithm rounded down: 2048 has 52 leading
        // zeros in 64 bits, giving 11. The shifts stand for the real sizes only while these are
        // powers of two, and a zero size is undefined for the builtin.
        pd.subchannel_shift = 63 - (u32)__builtin_clzll(e);
        // One operand is widened before the multiplication, so the product cannot overflow 32
        // bits.
        pd.channel_shift = 63 - (u32)__builtin_clzll((u64)e * s);
        pd.card = pc_;
        pd.dev = &dev_;
        ASSERT_EQ(pemu_init(&pd, &pemu), 0);
        ASSERT_EQ(ncxcommon::fmmdebug_register_impl(FEATURE, 14, 3, 0, &feature, "$Rev: 59359 $",
                                                    "scheduler statistics"),
                  0);
    }
    // Undoes up() in reverse: the feature goes before the managers its registers read, and the
    // card goes last because both managers were built on it.
    void down()
    {
        if (feature) ncxcommon::fmmdebug_unregister(feature);
        if (pemu) pemu_shutdown(pemu);
        if (b2mu) b2mu_shutdown(b2mu);
        TearDown();
    }
    // The managers and the feature belong to this object; a case's SetUp() copies the bare
    // pointers into its drive, so they must outlive the cases and are released in down().
    b2mu_state *b2mu = nullptr;
    pemu_state *pemu = nullptr;
    ncxcommon::debugctrl *feature = nullptr;
    pci_dev *pdev() const { return pc_->pdev; }
    qformat_dev *fmt() { return &dev_; }
    plat_module *v2() const { return v2_; }
};

// A drive of two controllers and one zone of two scheduling blocks, each
// of one DU, in one write group.
class v2_stats : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        card_ = new shared_card;
        card_->up();
        sch_module_init();
    }
    static void TearDownTestSuite()
    {
        card_->down();
        delete card_;
        card_ = nullptr;
    }

    // Fills the drive by hand from the inside out: zone, write group, DUs, blocks, pools and
    // completion state, and last the registers over them. The numbers here reappear in the
    // expected texts further down, so changing one means changing those as well.
    void SetUp() override
    {
        ASSERT_FALSE(HasFatalFailure());
        d_.drive = 0;
        d_.nctrlrs = 2;
        for (u32 c = 0; c < 2; c++) {
            d_.mtags[c] = 4;
            d_.mtag_recs[c] = recs_[c];
            for (mtag_record &r : recs_[c])
                sch_stats_mtag_stats_reset(&r.stats);
        }
        // With two slices to a board, slice s lies on board s / 2. The register texts print this:
        // slices 0 and 1 on board 00, slices 2 and 3 on board 01.
        d_.stags_per_mtag = 4;
        d_.mtag_shift = 2;
        d_.plane_shift = 1;
        d_.slices_per_db = 2;
        d_.clock_mhz = 250;
        zone_.number = 0;
        zone_.nmscbs = 2;
        zone_.ndus = 2;
        zone_.cols = 2;
        // The mask covers slices 0 to 3, hence boards 0 and 1, which is why diags shows DB0 and
        // DB1 active and DB2 not.
        zone_.slice_mask = 0xf;
        zone_.format_ok = zone_.phys_ok = 1;
        zone_.wl_cache = 1;
        zone_.nwrbuf_pools = 2;
        // A column's entry gives MSL, channel, subchannel and die in that order. DU 1, column 0 is
        // {0, 1, 1, 0}; the table below maps MSL 0 to slices 0 and 1, so dumap prints
        // 00-00-0-1-1-0 and 00-01-0-1-1-0 for it.
        for (u32 du = 0; du < 2; du++)
            for (u32 c = 0; c < 2; c++)
                zone_.du_cols[du][c] = {c, du, 1, 0};
        d_.msl_slices[0][0] = 0;
        d_.msl_slices[0][1] = 1;
        d_.msl_slices[1][0] = 2;
        d_.msl_slices[1][1] = 3;
        d_.nzones = 1;
        d_.zones[0] = &zone_;
        // The two DUs share one array of operation sets, SCH_OP_CLASSES of them to a DU. An area
        // too short for a DU's index makes its set-up fail with -EINVAL.
        area_.sets = sets_;
        area_.count = 2 * SCH_OP_CLASSES;
        wg_.id = 0;
        wg_.global = 0;
        wg_.ndus = 2;
        wg_.sram_blks_per_col = 2;
        sch_init_mscb_wrgrp_stats(&wg_);
        for (u32 i = 0; i < 2; i++) {
            sch_mdb &u = dus_[i];
            u.du = i;
            u.global = i;
            u.zone = 0;
            u.mscb = &mscbs_[i];
            u.wrgrp = &wg_;
            u.stats = &mstats_[i];
            mstats_[i].feature = card_->feature;
            ASSERT_EQ(sch_stats_init_mdb_stats(&mstats_[i], &area_, i), 0);
            wg_.dus[i] = &u;
            // Block i holds just DU i and sits on controller i, so a block's index, its DU's index
            // and its record number in the registers are the same here.
            sch_mscb &m = mscbs_[i];
            m.global = i;
            m.zone = 0;
            m.ctrlr = i;
            m.ndus = 1;
            m.dus[0] = &u;
            ASSERT_EQ(sch_stats_init_mscb_stats(&m), 0);
            // Six pools per block, with start arguments 1, 9, 17, 25, 33 and 41 and four tags in
            // each. Five hang on the block; the sixth, be_wr, hangs on the DU, so a DU added to a
            // block without one prints no such line.
            tagpool *pools[] = {&tp_[i][0], &tp_[i][1], &tp_[i][2],
                                &tp_[i][3], &tp_[i][4], &tp_[i][5]};
            for (u32 p = 0; p < 6; p++)
                ASSERT_EQ(tagpool_init(pools[p], (u16)(8 * p + 1), 4), 0);
            m.rd = pools[0];
            m.urd = pools[1];
            m.er = pools[2];
            m.fewr = pools[3];
            m.dwst = pools[4];
            u.be_wr = pools[5];
            // The buffer sizes are 1024 and 2048 bytes, four buffers to a pool. The size is part
            // of the printed name, as in z00du01_2048, and the number of pools has to match
            // nwrbuf_pools of the zone.
            for (u32 p = 0; p < 2; p++)
                ASSERT_EQ(
                    dma_wrbuf_init(&wb_[i][p], card_->pdev(), 1024u << p, 4, 64, card_->feature),
                    0);
            m.wrbufs = wb_[i];
            mscb_ptrs_[i] = &m;
            du_ptrs_[i] = &u;
        }
        wg_ptr_ = &wg_;
        d_.nmscbs = 2;
        d_.ndus = 2;
        d_.nwrgrps = 1;
        d_.mscbs = mscb_ptrs_;
        d_.dus = du_ptrs_;
        d_.wrgrps = &wg_ptr_;
        comp_.nnodes = 1;
        ASSERT_EQ(mp_ctr_grp_init_ctrs(&comp_.grp, SCH_CQ_GRP_CTRS, MP_CTR_GRP_MAX_V2), 0);
        sch_stats_reset_cq_global_stats(&comp_);
        d_.comp = &comp_;
        d_.sram = sram_;
        d_.rd_mopup = rd_mopup_;
        d_.wr_mopup = wr_mopup_;
        d_.b2mu = card_->b2mu;
        d_.pemu = card_->pemu;
        d_.fmt = card_->fmt();
        // Registration comes last because from here on a read can reach everything hung on d_. up_
        // is set only after it succeeds, so that TearDown() does not clean up statistics that were
        // not built.
        st_.dev = &d_;
        ASSERT_EQ(sch_stats_init(&st_, card_->feature), 0);
        up_ = true;
    }
    // The registers go first, so that no read can reach the counters and pools freed after them.
    void TearDown() override
    {
        if (up_) sch_stats_cleanup(&st_);
        mp_ctr_grp_cleanup_ctrs(&comp_.grp);
        for (u32 i = 0; i < 2; i++) {
            for (tagpool &p : tp_[i])
                tagpool_cleanup(&p);
            // SetUp() may have stopped at an ASSERT before building this pool; a zero count marks
            // one that was not set up.
            for (dma_wrbuf &w : wb_[i])
                if (w.count) dma_wrbuf_cleanup(&w);
            sch_stats_cleanup_mscb_stats(&mscbs_[i]);
            sch_stats_cleanup_mdb_stats(&mstats_[i]);
        }
    }
    static void bump(mp_ctr *c, u64 n) { mp_ctr_add(c, n); }

    // Shared by the cases of the suite. What a case changes in the card, the managers or the
    // feature is still there for the next one, whereas the members below are new for each case.
    static shared_card *card_;
    sch_stats_dev d_{};
    sch_zone_st zone_{};
    mtag_record recs_[2][4]{};
    du_op_stats sets_[2 * SCH_OP_CLASSES]{};
    sch_op_stats_area area_{};
    sch_mdb_stats mstats_[2]{};
    sch_mdb dus_[2]{};
    sch_mscb mscbs_[2]{};
    sch_wrgrp wg_{};
    tagpool tp_[2][6]{};
    dma_wrbuf wb_[2][2]{};
    sch_mscb *mscb_ptrs_[2]{};
    sch_mdb *du_ptrs_[2]{};
    sch_wrgrp *wg_ptr_ = nullptr;
    sch_comp_state comp_{};
    sch_sram_blk sram_[16][4][SCH_ST_MAX_SRAM_BLKS]{};
    u8 rd_mopup_[2]{}, wr_mopup_[1]{};
    sch_stats st_{};
    // Tells whether st_ holds a finished sch_stats_init(). A case that calls sch_stats_cleanup()
    // itself has to clear it, or TearDown() would clean up a second time.
    bool up_ = false;
};
shared_card *v2_stats::card_ = nullptr;

// The fifteen lines are the 14 operation classes' byte counts plus the failed high-priority count.
// There are as many mtags registers as controllers, so mtags2 has to be refused.
TEST_F(v2_stats, TwoControllersHaveTwoMtagRegistersAndFifteenLinesEach)
{
    std::string t;
    EXPECT_GE(read_from("mtags0", 0, &t), 0);
    EXPECT_GE(read_from("mtags1", 0, &t), 0);
    EXPECT_LT(read_from("mtags2", 0, &t), 0);
    // The values set differ from one another, so a line that prints its neighbour's counter or the
    // other controller's does not match.
    bump(&st_.ctrl_ctrs[1][MSC_REQ_STATS_DW_COMMIT_DP], 4096);
    bump(&st_.ctrl_ctrs[0][SCH_CTRL_FAILED_HIPRIO], 3);
    d_.submitters_in_flight = 2;
    d_.dma_mode = 1;
    d_.dma_calib_ts = 4321;
    st_.dma_map_fails = 5;
    mp_ctr_grp_add(&st_.dev_ctrs, SCH_DEV_CTR_POLL_RQ, 7);
    mp_ctr_grp_add(&st_.dev_ctrs, SCH_DEV_CTR_POLLED, 6);
    mp_ctr_grp_add(&st_.dev_ctrs, SCH_DEV_CTR_RDQ_YIELDS, 2);
    std::string want;
    for (int c = 0; c < 2; c++) {
        for (u32 k = 0; k < SCH_OP_CLASSES; k++) {
            // The label is cut to 38 characters by its 39-byte array and then padded to 39, so a
            // long class name loses its end but the colon keeps its column.
            char l[39], line[80];
            snprintf(l, sizeof(l), "ctrlr%d %s bytes done", c, msc_req_stats_opstr[k]);
            snprintf(line, sizeof(line), "%-39s : %d\n", l,
                     c == 1 && k == MSC_REQ_STATS_DW_COMMIT_DP ? 4096 : 0);
            want += line;
        }
        want += c == 0 ? "ctrlr0 FAILED_HIGH_PRIORITY_REQ         : 3\n"
                       : "ctrlr1 FAILED_HIGH_PRIORITY_REQ         : 0\n";
    }
    // The two yield lines have separate sources: the thread's count is the plain field
    // sch_rdq_drain_yields, left at 0 here, while the 2 is the device counter
    // SCH_DEV_CTR_RDQ_YIELDS.
    want += "RDQEvent Bit                            : 0\n"
            "ERQEvent Bit                            : 0\n"
            "WRQEvent Bit                            : 0\n"
            "Force Issue Event Bit                   : 0\n"
            "Force Issue Pending Flag                : 0\n"
            "Per Node submitters in flight           : 2 \n"
            "Direct DMA                              : enabled\n"
            "Direct DMA Calib ts(for 100 iters)      : 4321\n"
            "DMA Map fails                           : 5\n"
            "DMA Map align fails                     : 0\n"
            "Polling Stats(rq/polled)                : 7/6\n"
            "SCH Thread Yields after rdq drain       : 0\n"
            "RDQ MSC Req yields in drain             : 2\n";
    EXPECT_EQ(rd("sch_stats"), want);
}

TEST_F(v2_stats, RegistersAreListedInTheirOrder)
{
    std::string t;
    ASSERT_GE(request(FMM_PROC_LIST, "", 0, &t), 0);
    EXPECT_EQ(t, "sch_stats\ntpool\ndmawrbufs\ndustats\ndumisc\nduoptimes\ndumap\n"
                 "qstats\ncqstats\ndiags\nospstats\nwl_cache\nmtags0\nmtags1\n");
    // The item counts follow the object a register walks: 2 for the blocks in tpool, 2 for the DUs
    // in dumisc and wl_cache, 16 for the slices in ospstats. Of the flags, the registers that
    // other cases write to successfully end in 3, while dumisc and mtags, which refuse writes,
    // have 0x180.
    const struct {
        int idx;
        u64 flags;
        int items;
    } want[] = {{SR_SCH_STATS, 0x183, 1}, {SR_TPOOL, 0x183, 2},   {SR_DUMISC, 0x180, 2},
                {SR_DUMAP, 0x180, 1},     {SR_CQSTATS, 0x183, 1}, {SR_DIAGS, 0x1A0, 1},
                {SR_OSPSTATS, 0x1A0, 16}, {SR_WL_CACHE, 0x1A3, 2}};
    for (const auto &w : want) {
        EXPECT_EQ(st_.regs[w.idx].flags, w.flags) << st_.regs[w.idx].name;
        EXPECT_EQ(st_.regs[w.idx].items, w.items) << st_.regs[w.idx].name;
    }
    EXPECT_EQ(st_.mtag_regs[1].flags, 0x180u);
    EXPECT_EQ(st_.mtag_regs[1].items, 4);
}

TEST_F(v2_stats, MoreControllersThanTheBlockHoldsAreRefused)
{
    // The statistics from SetUp() have to go first, since the same registers are about to be asked
    // for again under the same feature.
    sch_stats_cleanup(&st_);
    up_ = false;
    d_.nctrlrs = SCH_ST_MAX_CTRLRS + 1;
    EXPECT_EQ(sch_stats_init(&st_, card_->feature), -EINVAL);
    std::string t;
    // Listing still succeeds because the feature itself stays registered; it is the empty text
    // that shows the refused set-up added no register.
    EXPECT_GE(request(FMM_PROC_LIST, "", 0, &t), 0);
    EXPECT_EQ(t, "");
    d_.nctrlrs = 2;
}

// The zone gets three DUs on two blocks, so registers with a record per DU and those with a record
// per block no longer have the same count: wl_cache goes to 3 and tpool stays at 2.
TEST_F(v2_stats, WordLineCacheShowsEveryDuOfABlockWithTwo)
{
    sch_stats_cleanup(&st_);
    up_ = false;
    // The third DU has neither statistics nor a be_wr pool; both pointers stay null, and the
    // registers read below have to cope with that.
    sch_mdb third{};
    third.du = 2;
    third.global = 2;
    third.zone = 0;
    third.mscb = &mscbs_[1];
    third.wrgrp = &wg_;
    third.wl[3].id = 33;
    mscbs_[1].dus[1] = &third;
    mscbs_[1].ndus = 2;
    zone_.ndus = 3;
    zone_.du_cols[2][0] = {0, 2, 0, 1};
    zone_.du_cols[2][1] = {1, 2, 0, 1};
    sch_mdb *dus[3] = {&dus_[0], &dus_[1], &third};
    d_.dus = dus;
    d_.ndus = 3;
    ASSERT_EQ(sch_stats_init(&st_, card_->feature), 0);
    up_ = true;
    EXPECT_EQ(st_.regs[SR_WL_CACHE].items, 3);
    EXPECT_EQ(st_.regs[SR_TPOOL].items, 2);
    std::string t;
    // Record 2 is the third DU; 33 is the id planted in its word-line entry 3.
    ASSERT_GE(read_from("wl_cache", 2, &t), 0);
    EXPECT_NE(t.find("\tz00du02 mtlog cache id"), std::string::npos);
    EXPECT_NE(line_with(t, "mtlog cache id").find(": 33\n"), std::string::npos);
    // The block's second DU has its own lines in the block's records.
    ASSERT_GE(read_from("tpool", 1, &t), 0);
    EXPECT_EQ(count_of(t, "z00du01_be_wr"), 1u) << "named by the block's first DU";
    EXPECT_EQ(count_of(t, "_be_wr "), 1u) << "the third DU has no pool";
    ASSERT_GE(read_from("qstats", 1, &t), 0);
    EXPECT_EQ(count_of(t, "z00du02_wrq(enq/deq)"), 1u);
    // `third` and `dus` live on this function's stack, so the statistics have to be taken down
    // before they go out of scope, and d_ and the block are pointed back at the fixture's own DUs.
    sch_stats_cleanup(&st_);
    up_ = false;
    d_.dus = du_ptrs_;
    d_.ndus = 2;
    mscbs_[1].ndus = 1;
    zone_.ndus = 2;
}

// One thread counts without a pause while the main thread reads and resets the same counters. The
// case checks that reads give text and writes are taken, not exact numbers, which depend on
// timing.
TEST_F(v2_stats, CountersRacingWithReadsAndResets)
{
    std::atomic<bool> stop{false}, started{false};
    std::thread counting([&] {
        // `started` is set in the loop's step, after a full pass over the four counters. Once the
        // main thread sees it, each counter has been raised at least once, which the last check
        // relies on.
        for (; !stop.load(std::memory_order_relaxed); started = true) {
            mp_ctr_add(&st_.ctrl_ctrs[0][0], 1);
            mp_ctr_add(&st_.ctrl_ctrs[1][SCH_CTRL_FAILED_HIPRIO], 1);
            mp_ctr_grp_add(&st_.dev_ctrs, SCH_DEV_CTR_POLLED, 1);
            mp_ctr_add(&mdb_op_set(&mstats_[0], 0)->submitted, 1);
        }
    });
    while (!started)
        std::this_thread::yield();
    for (int i = 0; i < 20; i++) {
        EXPECT_FALSE(rd("sch_stats").empty());
        EXPECT_FALSE(rd("dustats").empty());
        EXPECT_GT(wr("sch_stats", "0"), 0);
        EXPECT_GT(wr("dustats", "0"), 0);
    }
    // The thread is joined before the final read, and its counters live in the fixture, so it must
    // not outlive the case either.
    stop = true;
    counting.join();
    // sch_stats was written twenty times, yet this count has to be above zero, because a write
    // leaves the failed high-priority counts alone.
    EXPECT_NE(line_with(rd("sch_stats"), "ctrlr1 FAILED"),
              "ctrlr1 FAILED_HIGH_PRIORITY_REQ         : 0\n")
        << "never reset";
}

TEST_F(v2_stats, WritingSchStatsKeepsTheFailedHighPriorityCounts)
{
    bump(&st_.ctrl_ctrs[0][0], 512);
    bump(&st_.ctrl_ctrs[1][SCH_CTRL_FAILED_HIPRIO], 9);
    st_.sch_rdq_drain_yields = 4;
    mp_ctr_grp_add(&st_.dev_ctrs, SCH_DEV_CTR_POLLED, 6);
    // The text is not interpreted: any string resets, and the result is its length, 8.
    EXPECT_EQ(wr("sch_stats", "any text"), 8);
    const std::string t = rd("sch_stats");
    EXPECT_EQ(line_with(t, "ctrlr0 Read bytes"), "ctrlr0 Read bytes done                  : 0\n");
    EXPECT_EQ(line_with(t, "ctrlr1 FAILED"), "ctrlr1 FAILED_HIGH_PRIORITY_REQ         : 9\n");
    EXPECT_EQ(line_with(t, "Polling"), "Polling Stats(rq/polled)                : 0/0\n");
    EXPECT_EQ(line_with(t, "SCH Thread"), "SCH Thread Yields after rdq drain       : 0\n");
    // Registers without a write hook refuse the write.
    EXPECT_EQ(wr("dumisc", "0"), -EINVAL);
    EXPECT_EQ(wr("mtags0", "0"), -EINVAL);
    EXPECT_EQ(wr("wl_cache", "0"), 1);
}

TEST_F(v2_stats, DustatsMarksDifferencesAndAWriteZeroesEveryShownCount)
{
    // Taken before anything is counted, this text is what the register must return to after the
    // write.
    const std::string fresh = rd("dustats");
    du_op_stats *rdset = mdb_op_set(&mstats_[1], MSC_REQ_OP_READ);
    // Submitted and completed differ by 3, so the read line carries ATTN and a DIFF of 3; the
    // erase counts below are equal at 3 and get no mark.
    bump(&rdset->submitted, 5);
    bump(&rdset->completed, 2);
    bump(&rdset->status[6], 1); // UE
    bump(&mdb_op_set(&mstats_[1], MSC_REQ_OP_ERASE)->submitted, 3);
    bump(&mdb_op_set(&mstats_[1], MSC_REQ_OP_ERASE)->completed, 3);
    rdset->skip_bb = 2;
    // The retry histogram has 16 places per column, so this is column 1, place 9. It prints in the
    // row for places 8 to 15, second from the left, since 9 - 8 = 1.
    mstats_[1].ctrs[MDB_RETRY_HIST + 16 * 1 + 9] = 11;
    mstats_[1].ctrs[404] = 1;
    mstats_[1].ctrs[MDB_RD_POST_TEMPLATE] = 8;
    mstats_[1].ctrs[MDB_SKIP_RECON] = 4;
    mstats_[1].rdbdw[1][RDBDW_SUB] = 2;
    std::string t;
    // Reading from record 1 leaves out DU 0, so the counts of matching lines below concern DU 1
    // alone.
    ASSERT_GE(read_from("dustats", 1, &t), 0);
    EXPECT_EQ(line_with(t, "z00du01_Read(submit"),
              "z00du01_Read(submit/complete)            : 0000000000000005/0000000000000002 "
              "(ATTN)(DIFF=0000000000000003)\n");
    EXPECT_EQ(line_with(t, "z00du01_Erase(submit"),
              "z00du01_Erase(submit/complete)           : 0000000000000003/0000000000000003 \n");
    EXPECT_EQ(line_with(t, "z00du01_Read-UE"),
              "z00du01_Read-UE                          : 0000000000000001 (ATTN)\n");
    EXPECT_EQ(count_of(t, "z00du01_Read-"), 1u) << "zero status counts print nothing";
    EXPECT_EQ(line_with(t, "z00du01_Read_skip_bb"),
              "z00du01_Read_skip_bb                     : 0000000000000002\n");
    EXPECT_EQ(count_of(t, "_notissued"), 0u);
    EXPECT_EQ(
        line_with(t, "z00du01col1-read_retries[8-15]"),
        "z00du01col1-read_retries[8-15]           :          0         11          0          0 "
        "         0          0          0          0 \n");
    EXPECT_EQ(line_with(t, "noewt-dw-fail"),
              "z00du01-noewt-dw-fail                    : 0000000000000001 (ATTN)\n");
    // The automatic non-DW wait's label is cut to 39 characters.
    EXPECT_NE(t.find("z00du01-DW-Start_wait_for_commit_pend(a  : "), std::string::npos);
    EXPECT_EQ(line_with(t, "col1_RDBDW-S"),
              "z00du01col1_RDBDW-S(submit/complete)     : 0000000000000002/0000000000000000 "
              "(ATTN)(DIFF=0000000000000002)\n");
    EXPECT_EQ(count_of(t, "_RDBDW-S("), 2u) << "one per column of the DU";
    EXPECT_EQ(line_with(t, "Num RD Post"), "z00du01 Num RD Post Template             : 8\n");
    EXPECT_EQ(line_with(t, "skip reconstruct"),
              "z00du01-skip reconstruct rds             : 0000000000000004\n");

    EXPECT_EQ(wr("dustats", "0"), 1);
    EXPECT_EQ(rd("dustats"), fresh);
    // Copied as raw bytes, so the check does not depend on the element type of ctrs. The reset
    // values are not zero: 14 is one past the last operation class, 0 to 13, and the minimum
    // starts at the largest signed 32-bit number so that a real sample can fall below it.
    u32 marks[2], min;
    memcpy(marks, &mstats_[1].ctrs[MDB_LAST_OP], sizeof(marks));
    memcpy(&min, &mstats_[1].ctrs[MDB_MIN_B], sizeof(min));
    EXPECT_EQ(marks[0], 14u);
    EXPECT_EQ(marks[1], 14u);
    EXPECT_EQ(min, 2147483647u);
}

TEST_F(v2_stats, TpoolWriteLeavesTheUserReadPool)
{
    // One of four tags is taken from each pool, leaving the free mask 0xe (binary 1110). One taken
    // against none returned is what earns the line its ATTN.
    EXPECT_GE(tagpool_take(mscbs_[0].rd), 0);
    EXPECT_GE(tagpool_take(mscbs_[0].urd), 0);
    std::string t = rd("tpool");
    EXPECT_EQ(t.find("<tpool name>"), 0u);
    const std::string rd_line = line_with(t, "z00du00_rd ");
    EXPECT_EQ(rd_line,
              "z00du00_rd          0 004 001 04                1                0                0 "
              "0x000000000000000e (ATTN)\n");
    // A heading line, then six pools for each of the two blocks: five of the block and its DU's
    // be_wr.
    EXPECT_EQ(count_of(t, "\n"), 1u + 6u + 6u) << t;
    // The write clears the counts, not the pool: the tag is still out, but the rd line loses its
    // mark. The urd line keeps its count of 1 and its mark.
    EXPECT_EQ(wr("tpool", "1"), 1);
    t = rd("tpool");
    EXPECT_EQ(line_with(t, "z00du00_rd ").find("(ATTN)"), std::string::npos);
    EXPECT_NE(line_with(t, "z00du00_urd ").find("1                0                0"),
              std::string::npos);
    EXPECT_NE(line_with(t, "z00du00_urd ").find("(ATTN)"), std::string::npos);
}

TEST_F(v2_stats, DmaWriteBufferPoolsPerScheduledBlock)
{
    dma_wrbuf_entry *e = dma_wrbuf_take(&wb_[1][1]);
    ASSERT_NE(e, nullptr);
    std::string t;
    ASSERT_GE(read_from("dmawrbufs", 1, &t), 0);
    EXPECT_EQ(line_with(t, "z00du01_2048"),
              "z00du01_2048         4                1                0                0 "
              "0x000000000000000e (ATTN)\n");
    EXPECT_EQ(wr("dmawrbufs", "0"), 1);
    ASSERT_GE(read_from("dmawrbufs", 1, &t), 0);
    EXPECT_EQ(line_with(t, "z00du01_2048").find("(ATTN)"), std::string::npos);
    // The buffer was still out when the counts were reset; that it can be put back shows the reset
    // left the pool's own state alone.
    EXPECT_EQ(dma_wrbuf_put(&wb_[1][1], e), 0);
}

TEST_F(v2_stats, QueuesShowZeroPairs)
{
    std::string t = rd("qstats");
    EXPECT_EQ(line_with(t, "z00du00_rdq"), "z00du00_rdq(enq/deq)                               : "
                                           "0000000000000000/0000000000000000 \n");
    EXPECT_EQ(line_with(t, "z00du01_overlap_nondw_holdq(movein"),
              "z00du01_overlap_nondw_holdq(movein/moveout)        : "
              "0000000000000000/0000000000000000 \n");
    // Two DUs with six enq/deq queues each. Other pairs, such as movein/moveout, carry a different
    // label and are not counted here.
    EXPECT_EQ(count_of(t, "(enq/deq)"), 2u * 6u);
    EXPECT_EQ(count_of(t, "ATTN"), 0u);
    EXPECT_EQ(wr("qstats", "0"), 1);
}

TEST_F(v2_stats, CompletionStateOneRecordAndItsReset)
{
    // Some of these fields sit directly in comp_ and some in comp_.g. The write clears the group
    // g, so after it the processed count reads 0 while intr_got stays 40 and threshold_reached
    // stays 5.
    comp_.intr_got = 40;
    comp_.g.intr_processed = 39;
    comp_.g.inline_dcq = 3;
    comp_.threshold_reached = 5;
    comp_.next_mopup_node = 0;
    comp_.old_resp_removal[1] = 77;
    std::string t = rd("cqstats");
    EXPECT_EQ(line_with(t, "Intr Got/"),
              "Intr Got/Processed                                 : 40/39\n");
    EXPECT_EQ(count_of(t, "Comp Next mopup node"), 2u);
    EXPECT_EQ(line_with(t, "Old Resp"),
              "Comp Old Resp Q Removal Ptr(per ctrlr)             : 0 77 \n");
    EXPECT_EQ(line_with(t, "Comp Node List"),
              "Comp Node List                                     : 0 \n");
    // Only record 0 shows: the tree has one record, the hook prints nothing past it.
    EXPECT_EQ(read_from("cqstats", 1, &t), -EINVAL);
    // The tree turns record 1 away before the hook sees it, so the hook is called directly with
    // its own sequence buffer to show that it ends quietly, returning 0 and printing nothing.
    std::vector<char> buf(4096);
    seq_file m;
    plat_seq_init(&m, buf.data(), buf.size());
    u64 it = 1;
    EXPECT_EQ(cqstats_show(&m, &st_.regs[SR_CQSTATS], &it), 0);
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(wr("cqstats", "0"), 1);
    t = rd("cqstats");
    EXPECT_EQ(line_with(t, "Intr Got/"),
              "Intr Got/Processed                                 : 40/0\n");
    EXPECT_EQ(line_with(t, "Inline DCQ"),
              "Comp Inline DCQ                                    : 0\n");
    EXPECT_EQ(line_with(t, "Threshold"),
              "Comp Threshold reached                             : 5\n");
    // The marker belongs to the group that is reset, but its idle value is -1, not 0.
    EXPECT_EQ(comp_.g.marker, -1);
}

// A view of no drive collates nothing; what a drive's statistics show is
// v2_mgmt's OspstatsAndDiagsShowTheDrivesStatistics.
TEST_F(v2_stats, OspstatsRecordZeroRebuildsTheBuffer)
{
    std::string t;
    // A read that starts past record 0 carries no heading; the clock line, taken from clock_mhz,
    // comes with record 0 alone.
    ASSERT_GE(read_from("ospstats", 2, &t), 0);
    EXPECT_EQ(t.find("Ospirn"), std::string::npos);
    EXPECT_EQ(t.find("slice2:\n"), 0u);
    ASSERT_GE(read_from("ospstats", 0, &t), 0);
    EXPECT_EQ(t.find("Ospirn MHz = 250\nslice0:\n"), 0u);
    EXPECT_EQ(count_of(t, "slice"), 16u);
    EXPECT_EQ(line_with(t, "num_read_requests"),
              "                  num_read_requests :  0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    // The slice number in the heading is hexadecimal, so record 15 is slicef.
    ASSERT_GE(read_from("ospstats", 15, &t), 0);
    EXPECT_EQ(t.find("slicef:\n"), 0u);
}

TEST_F(v2_stats, DiagsByBoardAndPartitions)
{
    // Sixteen slices at two to a board make eight boards, hence eight bad-block and eight P/E life
    // lines, although only the first two boards are active.
    std::string t = rd("diags");
    EXPECT_EQ(t.find("Active DB0 = 1\nActive DB1 = 1\nActive DB2 = 0\n"), 0u) << t;
    EXPECT_EQ(count_of(t, "Num bad blocks in DB"), 8u);
    EXPECT_EQ(count_of(t, "PE life pct for DB"), 8u);
    EXPECT_NE(t.find("Number of partitions = 0\nSummary of partitions = \npower_on_mins = 0\n"),
              std::string::npos)
        << "an unformatted drive has no partitions";
    EXPECT_EQ(count_of(t, "z0 num_"), 0u);

    // More slices to a board than a card has: no whole board.
    d_.slices_per_db = 32;
    t = rd("diags");
    EXPECT_EQ(t.find("Total erase count = "), 0u);
    EXPECT_EQ(count_of(t.substr(0, t.find("Number of partitions")), "\n"), 2u);

    // No board size at all: nothing is divided by it.
    d_.slices_per_db = 0;
    t = rd("diags");
    EXPECT_EQ(t.find("Total erase count = "), 0u);
    // Without a board size dumap prints board 00 throughout, even for slice 2, which was on board
    // 01 before.
    EXPECT_NE(rd("dumap").find("00-00-0-0-1-0 00-01-0-0-1-0 00-02-1-0-1-0"), std::string::npos);

    // A formatted drive reports the format record's partitions.
    d_.slices_per_db = 2;
    d_.formatted = 1;
    // The expected number is asked of the format record itself, so the case holds whatever
    // partitions the card was formatted with.
    partition_summary want;
    ndm_get_diags_info(card_->fmt(), &want);
    t = rd("diags");
    char line[64];
    snprintf(line, sizeof(line), "Number of partitions = %llu\n", (unsigned long long)want.zones);
    EXPECT_NE(t.find(line), std::string::npos);
    EXPECT_EQ(count_of(t, "num_flash_er_bytes"), want.zones);
}

TEST_F(v2_stats, MtagRecordsFlagWhatIsStillExpected)
{
    // Five responses expected against four received is what marks the line. The four error slots
    // print in index order, so err_resp[3] = 2 gives 0:0:0:2 and forced_err_resp[0] = 1 gives
    // 1:0:0:0.
    recs_[1][2].stats.ctr0_exp = 5;
    recs_[1][2].stats.ctr0_got = 4;
    recs_[1][2].stats.err_resp[3] = 2;
    recs_[1][2].stats.forced_err_resp[0] = 1;
    recs_[1][2].fep_pend_stag_mask = 0x9;
    std::string t = rd("mtags1");
    EXPECT_EQ(t.find(" <mtag>       <ctr0_exp>"), 0u);
    EXPECT_EQ(line_with(t, "0x00002"), "0x00002                5                4  (ATTN)  0x09    "
                                       "             0:0:0:2             "
                                       "1:0:0:0 \n");
    EXPECT_EQ(line_with(t, "0x00003"), "0x00003                0                0          0x00    "
                                       "             0:0:0:0             "
                                       "0:0:0:0 \n");
    EXPECT_EQ(count_of(t, "\n"), 5u);
}

TEST_F(v2_stats, DumapDuoptimesMiscAndWordLineCache)
{
    EXPECT_EQ(rd("dumap"),
              "z00du00(DB-SL-MSL-CH-SCH-DIE)  : 00-00-0-0-1-0 00-01-0-0-1-0 01-02-1-0-1-0 "
              "01-03-1-0-1-0 \n"
              "z00du01(DB-SL-MSL-CH-SCH-DIE)  : 00-00-0-1-1-0 00-01-0-1-1-0 01-02-1-1-1-0 "
              "01-03-1-1-1-0 \n");
    // Index 4 of a class's timing group is the one printed as the _hw line. Writing duoptimes has
    // to bring it back to 0.
    mp_ctr_grp_add(&mdb_op_set(&mstats_[0], MSC_REQ_OP_ERASE)->times, 4, 12);
    std::string t = rd("duoptimes");
    EXPECT_EQ(count_of(t, "\n"), 2u * SCH_OP_CLASSES * SCH_TIME_SAMPLES);
    EXPECT_EQ(line_with(t, "z00du00_Erase_hw"), "z00du00_Erase_hw                         : 12\n");
    EXPECT_EQ(wr("duoptimes", "0"), 1);
    EXPECT_EQ(line_with(rd("duoptimes"), "z00du00_Erase_hw"),
              "z00du00_Erase_hw                         : 0\n");

    // The indices are MSL, channel and SRAM block. DU 0's column 1 is on MSL 1, channel 0, so this
    // entry shows in the second pair, second place: "0,0 0,1". last_sram_user below goes by column
    // and block and lands in the same place.
    sram_[1][0][1] = {1, 0};
    wg_.stats.last_sram_user[1][1] = MSC_REQ_OP_DW_START;
    t = rd("dumisc");
    EXPECT_EQ(line_with(t, "z00du00 WR Group sibling"),
              "z00du00 WR Group sibling DUs                       : 1 \n");
    EXPECT_EQ(line_with(t, "z00du00 WRSRAM State"),
              "z00du00 WRSRAM State                               : 0,0 0,1 \n");
    EXPECT_EQ(
        line_with(t, "z00du00 Last WRSRAM User "),
        "z00du00 Last WRSRAM User                           : Unknown,Unknown Unknown,DW-Start \n");
    EXPECT_EQ(line_with(t, "z00du00 Last WR Scan OP(WRG)"),
              "z00du00 Last WR Scan OP(WRG)                       : Unknown\n");
    EXPECT_EQ(line_with(t, "z00du00 Last WR Scan OP DU(WRG)"),
              "z00du00 Last WR Scan OP DU(WRG)                    : -1\n");
    EXPECT_EQ(count_of(t, "z00du00"), 48u);

    std::string w;
    ASSERT_GE(read_from("wl_cache", 1, &w), 0);
    EXPECT_EQ(count_of(w, "\tz00du01 "), 8u * (7u + 2u * 2u * SCH_ST_PG_TYPES));
    EXPECT_NE(w.find("\tz00du01 gc_ftl plane 1 PG OU cached eb num"), std::string::npos);
    // With the zone's cache switched off the read still succeeds but yields no text.
    zone_.wl_cache = 0;
    ASSERT_GE(read_from("wl_cache", 0, &w), 0);
    EXPECT_EQ(w, "");
}

// Fails the first allocation, then the second, and so on, until a set-up gets through without
// reaching the armed failure. After each failure the registers must be gone and the counter group
// freed, because the next round sets up the same st_ again.
TEST_F(v2_stats, EveryFailedSetUpLeavesNothingBehind)
{
    sch_stats_cleanup(&st_);
    up_ = false;
    int rc = -1;
    for (int skip = 0; rc; skip++) {
        // A bound on the loop, in case set-up keeps failing for a reason that has nothing to do
        // with the armed allocation.
        ASSERT_LT(skip, 400);
        plat::fault_arm("kmalloc", 1, skip);
        rc = sch_stats_init(&st_, card_->feature);
        // Cleared at once, so that a failure still pending cannot hit the register reads that
        // follow.
        plat::fault_clear("kmalloc");
        if (!rc) break;
        EXPECT_EQ(rc, -ENOMEM) << skip;
        std::string t;
        EXPECT_LT(read_from("sch_stats", 0, &t), 0) << skip;
        EXPECT_LT(read_from("mtags0", 0, &t), 0) << skip;
        EXPECT_EQ(st_.dev_ctrs.percpu, nullptr) << skip;
    }
    up_ = true;
    std::string t;
    EXPECT_GE(read_from("mtags1", 0, &t), 0);
}

TEST_F(v2_stats, DuStatisticsSetUpFailuresAreLoggedBySequence)
{
    sch_mdb_stats h{};
    h.feature = card_->feature;
    // Sets for a single DU: index 0 fits, while index 1 would need the next SCH_OP_CLASSES sets
    // and is refused.
    du_op_stats sets[SCH_OP_CLASSES]{};
    sch_op_stats_area area{sets, SCH_OP_CLASSES};
    EXPECT_EQ(sch_stats_init_mdb_stats(&h, &area, 1), -EINVAL) << "the area has no sets for it";
    // The array, then 14 x 17 counts, 14 x 4 timing counters, the groups.
    const struct {
        // `skip` is how many allocations succeed first. The counts start at 1, the timing counters
        // at 1 + 14 * 17 = 239 and the groups at 1 + 14 * 21 = 295, since 17 + 4 = 21. The
        // sequence number 0 stands for a failure of the array itself, which is not logged.
        int skip, seq;
    } cases[] = {{0, 0}, {1, 18}, {1 + 14 * 17, 16}, {1 + 14 * 21, 17}};
    for (const auto &c : cases) {
        plat::log_capture logs;
        plat::fault_arm("kmalloc", 1, c.skip);
        EXPECT_EQ(sch_stats_init_mdb_stats(&h, &area, 0), -ENOMEM) << c.skip;
        plat::fault_clear("kmalloc");
        // A failed set-up must leave ctrs null, as the same h is used for the next case and for
        // the successful set-up at the end.
        EXPECT_EQ(h.ctrs, nullptr);
        char want[64];
        snprintf(want, sizeof(want), "SCH Init fail(init sequence=%d, err=-12).", c.seq);
        EXPECT_EQ(logs.contains(want), c.seq != 0) << c.skip;
        EXPECT_EQ(logs.contains("SCH Init fail"), c.seq != 0);
    }
    ASSERT_EQ(sch_stats_init_mdb_stats(&h, &area, 0), 0);
    sch_stats_cleanup_mdb_stats(&h);
}

// The management nodes of this driver.
// The management nodes of this driver, on the same loaded module: the
// framework is started for the case.
struct nodes_up {
    // The module scope is held only around start and stop, not for the life of the object. The
    // result is kept in rc for the case to check, and the destructor stops the framework only if
    // it did start.
    explicit nodes_up(plat_module *m) : m_(m)
    {
        plat::module_scope scope(m_);
        rc = nn_init_module();
    }
    ~nodes_up()
    {
        plat::module_scope scope(m_);
        if (!rc) nn_exit_module();
    }
    // A copy would stop the framework a second time.
    nodes_up(const nodes_up &) = delete;
    nodes_up &operator=(const nodes_up &) = delete;
    plat_module *m_;
    int rc;
};

mgmt_node node(u32 gw, const char *name)
{
    mgmt_node n{};
    n.gateway = gw;
    n.size = 4096;
    snprintf(n.name, sizeof(n.name), "%s", name);
    return n;
}

TEST_F(v2_stats, NodeRemovalWaitsForReleasedReferences)
{
    nodes_up nodes(card_->v2());
    ASSERT_EQ(nodes.rc, 0);
    mgmt_node n = node(2, "st-node");
    int minor = -1;
    ASSERT_EQ(nn_register(&n, &minor), 0);
    EXPECT_EQ(minor, 31);
    ASSERT_EQ(nn_get(minor), 0);
    EXPECT_EQ(nn_unregister(minor), -EBUSY);
    // A refused removal must leave the node working, so a second reference can still be taken. Two
    // are now held, and removal stays busy until both are put back.
    EXPECT_EQ(nn_get(minor), 0) << "still usable";
    EXPECT_EQ(nn_put(minor), 0);
    EXPECT_EQ(nn_unregister(minor), -EBUSY);
    EXPECT_EQ(nn_put(minor), 0);
    EXPECT_EQ(nn_unregister(minor), 0);
    EXPECT_EQ(nn_unregister(minor), -ENOENT);
    // Numbers outside the table are told apart from a free one: these give -EINVAL, where the
    // number just removed gave -ENOENT.
    for (int bad : {362, -1}) {
        EXPECT_EQ(nn_unregister(bad), -EINVAL);
        EXPECT_EQ(nn_put(bad), -EINVAL);
        EXPECT_EQ(__nn_unregister(bad), -EINVAL);
    }
}

// The stop, with the log lines of the failed check shown on the way out.
u64 death_log_start;
// A death test matches what the dying process writes to stderr, so the captured log lines and the
// panic text are both printed there. It ends in abort() because a panic must not return to its
// caller.
[[noreturn]] void panic_with_log(const char *text)
{
    for (const plat::log_line &l : plat::log_lines(death_log_start))
        fprintf(stderr, "%s\n", l.text.c_str());
    fprintf(stderr, "%s\n", text);
    abort();
}

TEST_F(v2_stats, ReleasingAFreeNodeStopsTheHost)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    nodes_up nodes(card_->v2());
    ASSERT_EQ(nodes.rc, 0);
    // The handler is installed inside the death statement, which runs in a child process, so the
    // test process keeps its own. Node 40 was not registered, and the pattern accepts any line
    // number in the message.
    EXPECT_DEATH(
        {
            death_log_start = plat::log_next_seq();
            plat::set_panic_handler(panic_with_log);
            nn_put(40);
        },
        "BUG: failure at v2_drivers/qsim/nn:[0-9]+/nn_put\\(\\)! \\(inside vmklinux\\)");
}

} // namespace
