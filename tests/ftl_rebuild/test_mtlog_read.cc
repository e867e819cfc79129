// The metadata log read back at start-up, on a formatted zone of the model
// card: logs laid out by a small writer of this file (records in both
// copies, some of them damaged, a template record, erased write buffers)
// and by the log's own writer, read against the markers of a clean stop.
#include <map>

#include "btu_fseg.h"
#include "btu_mtseg.h"
#include "btu_segh.h"
#include "card/gen3.h"
#include "card/host.h"
#include "mtlog_tap.h"
#include "nio.h"
#include "nio_unit.h"
#include "qftl_facade.h"
#include "writer_only_zone.h"

namespace ncx_test
{
namespace
{
// What a record slot of the small writer holds (tmpl_bad_crc: a template
// whose CRC fails in both copies, in a slot of its own before the record).
enum class rec_kind { good, bad_copy0, bad_both, tmpl, tmpl_bad_crc };

struct planned_seg {
    u64 first, count;            // records first .. first + count - 1
    u32 per_wb = 0;              // records per write buffer (0: as many as fit)
    u32 skip_eb_after_wb = ~0u;  // the rest of that erase block left erased
    std::map<u64, rec_kind> odd; // damaged records, or a template before one
    u64 junk_after_template = 0; // records after the template (never read)
};

// The reader sees every record written: the collapse, which would give
// segments back meanwhile, stays off.
class mtlog_read : public writer_only_zone
{
  protected:
    // Every case formats the zone: 64 erase blocks a subchannel (at a spare
    // its reserves fit in) hold the log's segments at an eighth of the
    // default zone's cost.
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    mtlog_read() { spare_ = 80; }

    ftl_instance *up_ok()
    {
        int err = 1;
        ftl_instance *fi = up(&err);
        EXPECT_NE(fi, nullptr) << err;
        return fi;
    }

    int submit(nio_op op, u64 off, u64 len, void *buf)
    {
        nio *io = unit_nio(zone_, op, off, len, buf);
        if (!io) return -ENOMEM;
        if (op == NIO_ERASE) io->flags |= 0x2u; // columns on bad blocks left out
        const int rc = ndm_submit_io(io, nullptr);
        ndm_put_io(io);
        return rc;
    }

    // Dirty segments at the end of the zone, for logs of the small writer.
    std::vector<u32> spare_segs(ftl_instance *fi, u32 n)
    {
        std::vector<u32> v;
        for (u32 s = fi->total_segs; s-- > 0 && v.size() < n;)
            if (fi->segs[s].hdr.type == SEG_TYPE_DIRTY) v.push_back(s);
        EXPECT_EQ(v.size(), n);
        return v;
    }

    // The offset of record slot i in a write buffer, as the log places
    // them: down a DU column row by row, then the next pair of columns;
    // copy 1 one DU page further.
    u64 slot_off(ftl_instance *fi, u64 i) const
    {
        const u64 P = mtlog_of(fi)->du_page, s = mtlog_rec_size(fi);
        const u64 rows = mtlog_of(fi)->wb_img_len / fi->rb_size, per_page = P / s;
        const u64 per_col = rows * per_page;
        return (i % per_col) / per_page * fi->rb_size + i / per_col * 2 * P + i % per_page * s;
    }
    u64 slots(ftl_instance *fi) const { return mtlog_of(fi)->wb_img_len / 2 / mtlog_rec_size(fi); }

    // Lays the planned segments out on the card (each made the log's, with
    // sequences from 0) and restarts the instance on them.
    ftl_instance *lay_out(ftl_instance *fi, const std::vector<planned_seg> &plan)
    {
        mtlog_ctx *c = mtlog_of(fi);
        const u32 L = c->wb_img_len, P = c->du_page, sz = mtlog_rec_size(fi);
        const std::vector<u32> segs = spare_segs(fi, (u32)plan.size());
        plat::module_scope sc(mod_);
        for (size_t k = 0; k < plan.size(); k++) {
            const planned_seg &p = plan[k];
            segment_descriptor *sd = &fi->segs[segs[k]];
            const u64 start = (u64)fi->wb_size * sd->hdr.first_wb;
            for (u64 off = start; off < start + fi->seg_size; off += fi->eb_size)
                EXPECT_EQ(submit(NIO_ERASE, off, fi->eb_size, nullptr), 0);
            // What goes into the segment, slot by slot.
            std::vector<std::pair<rec_kind, u64>> recs;
            for (u64 q = p.first; q < p.first + p.count; q++) {
                auto it = p.odd.find(q);
                if (it != p.odd.end() && it->second == rec_kind::tmpl) {
                    recs.push_back({rec_kind::tmpl, 0});
                    for (u64 j = 0; j < p.junk_after_template; j++)
                        recs.push_back({rec_kind::good, 900000 + j});
                    break;
                }
                if (it != p.odd.end() && it->second == rec_kind::tmpl_bad_crc) {
                    recs.push_back({rec_kind::tmpl_bad_crc, 0});
                    recs.push_back({rec_kind::good, q});
                    continue;
                }
                recs.push_back({it == p.odd.end() ? rec_kind::good : it->second, q});
            }
            const u64 per = p.per_wb ? p.per_wb : slots(fi);
            std::vector<u8> img(L);
            u64 wb = 0, at = 0;
            for (size_t r = 0; r < recs.size(); wb++) {
                if (wb == p.skip_eb_after_wb + 1)
                    wb = (wb + fi->wbs_per_eb - 1) / fi->wbs_per_eb * fi->wbs_per_eb;
                std::fill(img.begin(), img.end(), 0);
                for (u64 i = 0; i < per && r < recs.size(); i++, r++) {
                    const u64 o = slot_off(fi, i);
                    u8 *c0 = img.data() + o, *c1 = c0 + P;
                    if (recs[r].first == rec_kind::tmpl ||
                        recs[r].first == rec_kind::tmpl_bad_crc) {
                        mtlog_template_record t;
                        mtlog_template_record_fill(fi, &t);
                        if (recs[r].first == rec_kind::tmpl_bad_crc) t.crc ^= 0x5A;
                        memcpy(c0, &t, sizeof(t));
                        memcpy(c1, &t, sizeof(t));
                        continue;
                    }
                    map_update_entry e{recs[r].second, (u32)(recs[r].second + 1000), 0, 0, 0};
                    mtlog_record_build(fi, c0, recs[r].second, &e, 1);
                    memcpy(c1, c0, sz);
                    if (recs[r].first != rec_kind::good) c0[9] ^= 0x5A;
                    if (recs[r].first == rec_kind::bad_both) c1[9] ^= 0xA5;
                }
                at = start + wb * fi->wb_size;
                EXPECT_EQ(submit(NIO_NOEWT_WRITE, at, L, img.data()), 0) << at;
            }
            sd->hdr.type = SEG_TYPE_MTLOG_PASSIVE;
            mtlog_set_seg_seq(sd, k);
            EXPECT_EQ(btu_seg_write(fi, sd, 1), 0);
        }
        down(fi);
        return up_ok();
    }

    struct read_out {
        std::vector<map_update_entry> e;
        int last = 0; // the result that ended the read
        u32 calls = 0;
    };
    read_out read_all(ftl_instance *fi)
    {
        read_out r;
        std::vector<map_update_entry> buf(fi->eb_size / sizeof(map_update_entry));
        plat::module_scope sc(mod_);
        for (;;) {
            u32 n = 0;
            r.last = btu_mtlog_read(fi, buf.data(), fi->eb_size, &n);
            r.calls++;
            if (r.last) break;
            r.e.insert(r.e.end(), buf.begin(), buf.begin() + n);
        }
        return r;
    }

    // The records read are first .. last, each once, in order.
    static void expect_run(const read_out &r, u64 first, u64 last)
    {
        ASSERT_EQ(r.e.size(), last + 1 - first);
        for (u64 q = first; q <= last; q++) {
            EXPECT_EQ(r.e[q - first].lbn, q);
            EXPECT_EQ(r.e[q - first].pbn, q + 1000);
        }
    }
};

TEST_F(mtlog_read, an_empty_log_ends_at_once)
{
    ftl_instance *fi = up_ok();
    ASSERT_NE(fi, nullptr);
    std::vector<map_update_entry> buf(fi->eb_size / sizeof(map_update_entry));
    u32 n = 7;
    {
        plat::module_scope sc(mod_);
        mtlog_of(fi)->end_marker = 5; // no end check for an empty log
        EXPECT_EQ(btu_mtlog_read(fi, buf.data(), fi->eb_size, &n), -ENOENT);
        EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(mtlog_of(fi)->mount_scan_state, MTLOG_SCAN_DONE);
    EXPECT_FALSE(btu_is_readonly(fi));
    mtlog_of(fi)->end_marker = MTLOG_NO_SEQ;
    down(fi);
}

// One log of three segments (100..249, 250..399, 400..449), read against
// the markers of the last clean stop, and in dirty mode without them.
TEST_F(mtlog_read, a_clean_log_is_read_in_order_up_to_its_markers)
{
    ftl_instance *fi = up_ok();
    ASSERT_NE(fi, nullptr);
    // Records spread over write buffers and both pairs of columns.
    const u32 per =
        (u32)(mtlog_of(fi)->wb_img_len / fi->rb_size * mtlog_of(fi)->du_page / mtlog_rec_size(fi)) +
        7;
    fi = lay_out(fi, {{100, 150, per}, {250, 150, per}, {400, 50, per}});
    ASSERT_NE(fi, nullptr);
    const u64 none = MTLOG_NO_SEQ;
    struct row {
        u64 start, end;
        bool dirty;
        u64 first, last, skipped;
        bool ro;
    };
    const row rows[] = {
        {100, 449, false, 100, 449, 0, false},
        {100, 450, false, 100, 449, 0, true},   // the log ends short of its marker
        {150, 449, false, 150, 449, 50, false}, // older records left before a collapse
        {100, 399, false, 100, 399, 0, false},  // the third segment is not read
        {none, none, true, 100, 449, 0, false},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(testing::Message() << w.start << ".." << w.end << " dirty " << w.dirty);
        mtlog_ctx *c = mtlog_of(fi);
        c->start_marker = w.start;
        c->end_marker = w.end;
        if (w.dirty) fi->state |= FTL_ST_UNCLEAN;
        {
            std::vector<map_update_entry> buf(fi->eb_size / sizeof(map_update_entry));
            u32 n = 0;
            plat::module_scope sc(mod_);
            EXPECT_EQ(btu_mtlog_read(fi, buf.data(), fi->eb_size - 1, &n), -EINVAL);
        }
        const read_out r = read_all(fi);
        fi->state &= ~FTL_ST_UNCLEAN;
        EXPECT_EQ(r.last, -ENOENT);
        expect_run(r, w.first, w.last);
        EXPECT_EQ(c->skipped, w.skipped);
        EXPECT_EQ(c->last_seq, w.last);
        EXPECT_EQ(btu_is_readonly(fi), w.ro);
        EXPECT_EQ(c->passive_count, 3u) << "every segment ends on the passive list";
        EXPECT_EQ(c->cur, nullptr);
        EXPECT_EQ(c->mount_scan_state, MTLOG_SCAN_DONE);
        // The next bring-up starts from the same flash.
        fi->state &= ~FTL_ST_READONLY;
        c->start_marker = c->end_marker = none;
        down(fi);
        fi = up_ok();
        ASSERT_NE(fi, nullptr);
    }
    // No marker stored after a clean stop: nothing is read.
    mtlog_ctx *c = mtlog_of(fi);
    c->start_marker = c->end_marker = none;
    const read_out r = read_all(fi);
    EXPECT_EQ(r.last, -ENOENT);
    EXPECT_EQ(r.calls, 1u);
    EXPECT_TRUE(r.e.empty());
    EXPECT_EQ(c->passive_count, 3u);
    EXPECT_FALSE(btu_is_readonly(fi));
    down(fi);
}

// Damaged and odd write buffers of a log 100..399 with markers 100 / 399.
TEST_F(mtlog_read, damaged_records_templates_and_erased_write_buffers)
{
    struct row {
        const char *what;
        std::vector<planned_seg> plan;
        u64 last; // the last record delivered
        u64 delivered;
        u64 skipped;
        bool ro;
    };
    const row rows[] = {
        {"copy 0 bad: copy 1 serves",
         {{100, 150, 0, ~0u, {{130, rec_kind::bad_copy0}, {249, rec_kind::bad_copy0}}}, {250, 150}},
         399,
         300,
         0,
         false},
        {"record 250 lost: the later ones are skipped",
         {{100, 150}, {250, 150, 0, ~0u, {{250, rec_kind::bad_both}}}},
         249,
         150,
         149,
         true},
        {"template record: the rest of its erase block is not read",
         {{100, 82, 0, ~0u, {{181, rec_kind::tmpl}}, 5}, {181, 219}},
         399,
         300,
         0,
         false},
        {"a template whose CRC fails is a bad record: the walk goes on",
         {{100, 150, 0, ~0u, {{130, rec_kind::tmpl_bad_crc}}}, {250, 150}},
         399,
         300,
         0,
         false},
        {"erased write buffer: the next erase block goes on",
         {{100, 150, 20, 1}, {250, 150}},
         399,
         300,
         0,
         false},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        ASSERT_EQ(format(request(4096, 0, spare_)), 0);
        ftl_instance *fi = up_ok();
        ASSERT_NE(fi, nullptr);
        ASSERT_GT(fi->wbs_per_eb, 2u) << "room for an erased write buffer inside an erase block";
        fi = lay_out(fi, w.plan);
        ASSERT_NE(fi, nullptr);
        mtlog_ctx *c = mtlog_of(fi);
        c->start_marker = 100;
        c->end_marker = 399;
        const read_out r = read_all(fi);
        EXPECT_EQ(r.last, -ENOENT);
        EXPECT_EQ(r.e.size(), w.delivered);
        for (u64 i = 0; i < r.e.size() && i < w.delivered; i++)
            EXPECT_EQ(r.e[i].lbn, 100 + i) << i;
        EXPECT_EQ(c->last_seq, w.last);
        EXPECT_EQ(c->skipped, w.skipped);
        EXPECT_EQ(btu_is_readonly(fi), w.ro);
        fi->state &= ~FTL_ST_READONLY;
        c->start_marker = c->end_marker = MTLOG_NO_SEQ;
        down(fi);
    }
}

// Dirty mode, a write buffer lost in both copies with two DUs unreadable (a
// failed commit's): the read goes on and awaits the next record from the
// commit's rewrite, skipping later records written before the failure was
// handled; a log that ends first stops with -74.
TEST_F(mtlog_read, a_dirty_read_awaits_a_failed_commits_rewrite)
{
    struct row {
        const char *what;
        std::vector<planned_seg> plan;
        int last;      // the read's end
        u64 delivered; // records 100 .. 100 + delivered - 1, in order
        u64 skipped;
    };
    const auto lost = [](u64 first, u64 count) {
        return planned_seg{first, count, 20, ~0u, {{120, rec_kind::bad_both}}};
    };
    const row rows[] = {
        {"the rewrite in the next segment", {lost(100, 50), {120, 80}}, -ENOENT, 100, 10},
        {"no rewrite", {lost(100, 50)}, -EBADMSG, 20, 10},
    };
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        ASSERT_EQ(format(request(4096, 0, spare_)), 0);
        ftl_instance *fi = up_ok();
        ASSERT_NE(fi, nullptr);
        ASSERT_GE(fi->wbs_per_eb, 3u) << "the three write buffers of 20 in one erase block";
        fi = lay_out(fi, w.plan);
        ASSERT_NE(fi, nullptr);
        mtlog_ctx *c = mtlog_of(fi);
        ASSERT_FALSE(list_empty(&c->spare));
        const segment_descriptor *sd = list_first_entry(&c->spare, mtlog_seg_node, link)->seg;
        ASSERT_NE(sd, nullptr);
        // The first erase block of the first segment unreadable in two DUs
        // that hold no records of it: the lost record's buffer reads as a
        // multi-DU loss, the others from their own DUs.
        const u64 eb = (u64)fi->wb_size * sd->hdr.first_wb;
        std::vector<int> ids;
        for (u32 col = 2; col < 4; col++) {
            ncxcard::nand_fault nf = program_fail_at(eb);
            nf.op = ncxcard::nand_op::read;
            nf.result = ncxcard::nand_result::uncorrectable;
            nf.die = die_of((u32)(eb / zone_->du_bytes), col);
            ASSERT_GE(nf.die, 0);
            ids.push_back(card->nand()->add_fault(nf));
        }
        fi->state |= FTL_ST_UNCLEAN;
        const read_out r = read_all(fi);
        for (int id : ids)
            card->nand()->clear_fault(id);
        EXPECT_GT(card->nand()->counters().faults_fired, 0u);
        fi->state &= ~FTL_ST_UNCLEAN;
        EXPECT_EQ(r.last, w.last);
        expect_run(r, 100, 100 + w.delivered - 1);
        EXPECT_EQ(c->skipped, w.skipped) << "records written before the failure was handled";
        EXPECT_FALSE(btu_is_readonly(fi));
        fi->state &= ~FTL_ST_READONLY;
        down(fi);
    }
}

// What the log's own writer puts on the card reads back as it was queued.
TEST_F(mtlog_read, the_writers_records_read_back_in_order)
{
    ftl_instance *fi = up_ok();
    ASSERT_NE(fi, nullptr);
    {
        plat::module_scope sc(mod_);
        ASSERT_EQ(qftl_init_full_ftl(fi, &zp_, nullptr, nullptr), 0);
    }
    u32 data = fi->total_segs;
    while (data-- > 0 && fi->segs[data].hdr.type != SEG_TYPE_FREE) {
    }
    ASSERT_LT(data, fi->total_segs);
    fi->segs[data].alloc_refs = 1 << 20;
    const u32 base = data << fi->seg_shift;
    const u32 n = std::min<u32>(fi->blks_per_seg, 600);
    {
        plat::module_scope sc(mod_);
        for (u32 i = 0; i < n; i++) {
            const qftl_map_update u{10 + i, base + i, 0, 0};
            int dropped = 0;
            ASSERT_EQ(qftl_btu_update_map(fi, &u, 0, 0, 0, &dropped, 0, 0), 0);
            // Commits now and then: records go on in a new segment.
            if (i % 250 == 249) btu_initiate_metalog_retention(fi, 1, 1);
        }
        qftl_btu_mtlog_barrier(fi);
        btu_fseg_deinit_thread(fi);
        qftl_deinit_write(fi);
        qftl_deinit_full_ftl(fi);
    }
    const u64 last = mtlog_of(fi)->last_seq;
    down(fi);
    fi = up_ok();
    ASSERT_NE(fi, nullptr);
    const read_out r = read_all(fi);
    EXPECT_EQ(r.last, -ENOENT);
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_EQ(mtlog_of(fi)->last_seq, last);
    std::vector<u32> seen;
    for (const map_update_entry &e : r.e)
        if ((s64)e.lbn >= 0) {
            EXPECT_EQ(e.pbn, base + (u32)(e.lbn - 10));
            seen.push_back((u32)e.lbn);
        }
    ASSERT_EQ(seen.size(), n);
    for (u32 i = 0; i < n; i++)
        EXPECT_EQ(seen[i], 10 + i);
    down(fi);
}

} // namespace
} // namespace ncx_test
