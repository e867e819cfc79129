// The drive's scheduler registers and the superbuffer log.
#include <cstring>
#include <string>

#include "errq_fixture.h"
#include "plat/log.h"
#include "plat/module.h"
#include "sch_regs.h"

namespace ncx_test
{
namespace
{

// Looks a register up by name in the drive's table and gives null if it is not there. Entries
// without an owner are skipped before their name is read. The bound of 14 covers the 13 registers
// checked below plus the optional sb_log.
ncxcommon::proc_reg *find_reg(dev_instance *dev, const char *name)
{
    auto *regs = static_cast<ncxcommon::proc_reg *>(dev->regs);
    for (int i = 0; regs && i < 14; i++)
        if (regs[i].owner && !strcmp(regs[i].name, name)) return &regs[i];
    return nullptr;
}

// Reads a register as a listing would: one seq_show call per item, all into one buffer. A register
// with no item count is still shown once, and a callback ends the listing early by setting the
// iterator to REG_ITER_END.
std::string show(ncxcommon::proc_reg *r)
{
    std::vector<char> buf(1 << 20);
    seq_file m;
    plat_seq_init(&m, buf.data(), buf.size());
    for (u64 it = 0; it < (u64)(r->items > 0 ? r->items : 1); it++) {
        EXPECT_EQ(r->seq_show(&m, r, &it), 0);
        if (it == REG_ITER_END) break;
    }
    // Takes the length from the seq_file's count, so the text need not end in a zero byte.
    return std::string(buf.data(), m.count);
}

// Passes the text with its length, without the closing zero, and returns what the handler returns.
// For most registers here that is the length; for format it is 0.
int write(ncxcommon::proc_reg *r, const char *text)
{
    u64 it = 0;
    return r->seq_write(r, 0, text, (int)strlen(text), &it);
}

// Slot numbers of a listing ("ID n ..." at the start of a line), in order.
std::vector<int> listed(const std::string &text)
{
    std::vector<int> ids;
    for (size_t p = text.find("ID "); p != std::string::npos; p = text.find("\nID ", p + 1)) {
        // Matches after the first begin at the newline. Stepping over it puts p on "ID " in both
        // cases, so p + 3 is the number.
        if (text[p] == '\n') p++;
        ids.push_back(atoi(text.c_str() + p + 3));
    }
    return ids;
}

TEST_F(errq_test, registers_are_those_of_the_drive)
{
    for (const char *n : {"sb_status", "sb_pend", "sb_stats", "info", "stats", "format", "dumap",
                          "sch_stats", "sch_last_err", "ospstats", "dustats", "credits",
                          "du_queue"})
        EXPECT_NE(find_reg(dev_, n), nullptr) << n;
    // The log register exists only when the module was loaded with enable_sb_log set, which this
    // fixture does not do.
    EXPECT_EQ(find_reg(dev_, "sb_log"), nullptr);
    EXPECT_EQ(find_reg(dev_, "ospstats")->items, (int)dev_->schan_ctrs->count);
    EXPECT_EQ(find_reg(dev_, "sb_status")->items, 1024);
    const std::string st = show(find_reg(dev_, "sb_status"));
    // The superbuffer held by the fixture must have a line of its own; the newlines on both sides
    // keep its number from matching the tail of a longer one.
    EXPECT_NE(st.find("\n" + std::to_string(sb_->host.sb_num) + " 0x2\n"), std::string::npos);
    EXPECT_EQ(show(find_reg(dev_, "format")), std::to_string(dev_->format_ok));
    EXPECT_EQ(write(find_reg(dev_, "format"), "5"), 0);
    const std::string info = show(find_reg(dev_, "info"));
    EXPECT_NE(info.find("Device Name = " + std::string(dev_->name) + "\n"), std::string::npos);
    EXPECT_NE(info.find("Zone0 Number of subchannel bundles = " + std::to_string(zone_->num_dus)),
              std::string::npos);
}

// Sends one uncorrectable entry through the queue and expects it in two places, the last-error
// listing and the counters of its subchannel, each cleared by a write.
TEST_F(errq_test, last_error_and_subchannel_counters_show_what_the_queue_brought)
{
    put_cmd(0, 0x8400, row_);
    ncxcommon::proc_reg *le = find_reg(dev_, "sch_last_err");
    ncxcommon::proc_reg *osp = find_reg(dev_, "ospstats");
    // Empties the register first, so that anything left from bring-up cannot pass for the entry
    // drained below.
    ASSERT_EQ(write(le, "x"), 1);
    EXPECT_EQ(show(le), "");
    drain({entry(3, SBE_ST_UNCORRECTABLE, 0, 0)});
    char want[128];
    snprintf(want, sizeof(want), "sl%u-ch%u-sch%u 0x%08x 0x40000000 ", col_->slice, col_->channel,
             col_->subchannel, col_->pos << 24 | 3u << 21);
    // rfind from position 0 tests that the text starts with the wanted words; what follows them is
    // left open.
    EXPECT_EQ(show(le).rfind(want, 0), 0u) << show(le);
    ASSERT_EQ(write(le, "1"), 1);
    EXPECT_EQ(show(le), "");

    // The record of the column's subchannel and die.
    const u32 rec = 2 * (col_->pos & 0x7F) + col_->die;
    // There are two records per position, one for each die, so position 5 on die 1 is record 11.
    // The item is shown alone, by setting the iterator, because show() would run through all of
    // them.
    u64 it = rec;
    std::vector<char> buf(1 << 16);
    seq_file m;
    plat_seq_init(&m, buf.data(), buf.size());
    ASSERT_EQ(osp->seq_show(&m, osp, &it), 0);
    const std::string text(buf.data(), m.count);
    char head[96];
    snprintf(head, sizeof(head), "(Slice :%u - Channel :%u - Subchannel :%u - Die %u ):\n",
             col_->slice, col_->channel, col_->subchannel, col_->die);
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    char line[96];
    snprintf(line, sizeof(line), "%-40s : 0x%08llx \n",
             (std::string(sc_req_stats_opstr[0]) + " num_bch_ue").c_str(), 1ull);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    ASSERT_EQ(write(osp, "1"), 1);
    EXPECT_EQ(counter(SCHAN_BCH_UE), 0u);
}

// Any write resets the counters, whatever its text, while just 0, 2 and 3 set the switches and log
// a line.
TEST_F(errq_test, dustats_write_resets_du_counters_and_sets_the_split_switches)
{
    ncxcommon::proc_reg *r = find_reg(dev_, "dustats");
    struct row {
        const char *text;
        int split, force;
        const char *line;
    } rows[] = {
        {"2", 1, 0, "setting submit split 1 submit force split 0"},
        {"3", 1, 1, "setting submit split 1 submit force split 1"},
        {"0", 0, 0, "setting all split to 0"},
        {"7", 0, 0, nullptr},
        {"none", 0, 0, nullptr},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.text);
        // Counts 3 on every pass, so that the 0 expected after the write proves a reset for that
        // text too.
        mp_ctr_add(du_ctr(zone_->du_ctrs, 1, DU_CTR_SUBMITTED, 0), 3);
        plat::log_capture cap;
        EXPECT_EQ(write(r, w.text), (int)strlen(w.text));
        EXPECT_EQ(mp_ctr_get_val(du_ctr(zone_->du_ctrs, 1, DU_CTR_SUBMITTED, 0)), 0u);
        EXPECT_EQ(do_submit_split, w.split);
        EXPECT_EQ(submit_force_split, w.force);
        EXPECT_EQ(cap.count("setting "), w.line ? 1u : 0u);
        EXPECT_TRUE(!w.line || cap.contains(w.line));
    }
    // The switches are globals and outlive this test, so splitting is turned on again for whatever
    // runs next.
    do_submit_split = 1;
    // A column other than 0 prints only its four error lines per type.
    zone_desc *z = nullptr;
    u32 du = 0, col = 0;
    for (u32 rec = 0; rec < dev_->schan_ctrs->count; rec++) {
        // Maps a record's position back to a subchannel bundle and column of the zone. Records for
        // which this does not return 1 are passed over.
        if (get_du_col_info_from_abs_sch(dev_, 0, &z, &du, &col, 0,
                                         dev_->schan_ctrs->recs[rec].position) != 1)
            continue;
        u64 it = rec;
        std::vector<char> buf(1 << 16);
        seq_file m;
        plat_seq_init(&m, buf.data(), buf.size());
        ASSERT_EQ(r->seq_show(&m, r, &it), 0);
        const std::string text(buf.data(), m.count);
        EXPECT_EQ(text.find("(submit/complete)") != std::string::npos, col == 0) << rec;
        size_t lines = 0;
        for (char c : text) lines += c == '\n';
        // Column 0 has the submit/complete line on top of the four error lines, hence five lines
        // per operation type instead of four.
        EXPECT_EQ(lines, (col == 0 ? 5u : 4u) * SC_OP_TYPES) << rec;
    }
}

// A drive brought up with the superbuffer log on.
class sb_log_test : public sch_api
{
  protected:
    // Left empty on purpose: the log mode is a module option, so nothing can be brought up until
    // the test body calls up() with it.
    void SetUp() override {}
    void up(int mode)
    {
        // Goes to sch_stack directly, since the card and the module are added below with this
        // test's own options.
        sch_stack::SetUp();
        ASSERT_EQ(add_card(), 0);
        std::string why;
        ASSERT_EQ(plat::module_insert_builtin(&ncxv3::ncxv3_module_desc,
                                              {"mod_list=pms", "enable_sb_log=" + std::to_string(mode)},
                                              &why),
                  0)
            << why;
        dev_ = initialised_dev_instances[0];
        ASSERT_NE(dev_, nullptr);
        zone_ = dev_->zones[0];
        log_ = find_reg(dev_, "sb_log");
        ASSERT_NE(log_, nullptr);
        // The bring-up's own transfers were logged: start empty.
        ASSERT_NE(show(log_), "");
        ASSERT_EQ(write(log_, "x"), 1);
    }
    void TearDown() override
    {
        // Superbuffers go back while the zone still exists; the base TearDown comes after.
        for (superbuf *s : taken_) ndm_put_sb(zone_, s);
        sch_api::TearDown();
        // The option is a global, and left set it would give later tests an sb_log register.
        enable_sb_log = 0;
    }
    // Takes a superbuffer, fills in what the log needs and logs it. It stays in taken_ until
    // TearDown, so every call logs a different one.
    superbuf *log_one(u32 tag = SB_TYPE_ERASE)
    {
        superbuf *s = nullptr;
        EXPECT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &s, 0), 0);
        if (!s) return nullptr;
        taken_.push_back(s);
        s->hdr.zone = zone_;
        s->hdr.sb_type_tag = tag;
        add_sbuf_to_sb_log(dev_, s);
        return s;
    }

    ncxcommon::proc_reg *log_ = nullptr;
    std::vector<superbuf *> taken_;
};

TEST_F(sb_log_test, compact_log_has_174_slots)
{
    up(1);
    EXPECT_EQ(log_->items, 174);
    superbuf *s = log_one();
    // The slot number is advanced before use, so an emptied log starts at slot 1 and slot 0 comes
    // up only after the ring wraps.
    EXPECT_EQ(s->hdr.log_slot, 1u);
    EXPECT_EQ(listed(show(log_)), std::vector<int>{1});
}

TEST_F(sb_log_test, full_log_lists_oldest_first_once)
{
    up(3);
    EXPECT_EQ(log_->items, 6);
    EXPECT_EQ(show(log_), "");
    for (int i = 0; i < 10; i++) log_one();
    // Ten entries go to slots 1 to 5, then 0, then 1 to 4 again. The oldest survivor is the sixth
    // entry's predecessor in slot 5, followed by slot 0 and the four overwritten slots.
    EXPECT_EQ(listed(show(log_)), (std::vector<int>{5, 0, 1, 2, 3, 4}));
    // Listing uses the entries up, so a second read straight after gives nothing.
    EXPECT_EQ(show(log_).size(), 0u);
    EXPECT_EQ(write(log_, "x"), 1);
    EXPECT_EQ(show(log_), "");
    log_one();
    // The write also set the ring back: without it the next entry would have gone to slot 5, after
    // the 4 used last.
    EXPECT_EQ(listed(show(log_)), std::vector<int>{1});
}

TEST_F(sb_log_test, with_bit_0x10_slots_stay_listable)
{
    up(0x12);
    for (int i = 0; i < 10; i++) log_one();
    EXPECT_EQ(listed(show(log_)), (std::vector<int>{5, 0, 1, 2, 3, 4}));
    // In this mode a listing does not consume the entries, so the second one equals the first.
    EXPECT_EQ(listed(show(log_)), (std::vector<int>{5, 0, 1, 2, 3, 4}));
}

// A commit's per-command words, doubled, would run past the last slot of
// the ring: they stop at the end of the copy's command area.
TEST_F(sb_log_test, cleared_command_words_stay_inside_the_slot)
{
    up(0x6);
    // Uses up slots 1 to 4, so that the commit lands in slot 5, the last of the ring's six, where
    // an overrun would leave the ring.
    for (int i = 0; i < 4; i++) log_one();
    superbuf *s = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &s, 0), 0);
    taken_.push_back(s);
    s->hdr.zone = zone_;
    s->hdr.sb_type_tag = SB_TYPE_DW_COMMIT;
    s->hdr.cmd_cnt[0] = 32;
    s->hdr.cmd_cnt[1] = 384;
    // Fills the words with a non-zero pattern before logging, so that the zeros found in the copy
    // must come from the clearing.
    memset(&s->cmds[sbe_group_first[2]], 0xA5, 64 * sizeof(sb_cmd));
    add_sbuf_to_sb_log(dev_, s);
    ASSERT_EQ(s->hdr.log_slot, 5u);
    const auto *copy = (const superbuf *)(dev_->sb_log->ring + 5 * SBE_SB_BYTES);
    EXPECT_EQ(copy->cmds[sbe_group_first[2]].q1, 0u);
    EXPECT_EQ(copy->cmds[SBE_CMD_SLOTS - 1].q2, 0u);
    // The copy keeps the number of the superbuffer it was taken from, which ties the log entry to
    // its source.
    EXPECT_EQ(copy->hdr.log_tag, s->host.sb_num);
    EXPECT_EQ(copy->hdr.sb_type_tag, SB_TYPE_DW_COMMIT);
}

} // namespace
} // namespace ncx_test
