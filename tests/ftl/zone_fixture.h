// A drive of the model card cut to 512 erase blocks per subchannel, for
// the FTL's format and bring-up: one drive per suite, the zone formatted by
// each case, its metadata flash in memory (`mem_`) unless a case asks for
// the card's own path.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "btu_fseg.h"
#include "btu_super.h"
#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "fmm_debug.h"
#include "mem_flash.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "plat/module.h"
#include "plat/sched.h"
#include "plat/seq_file.h"
#include "sch_qformat.h"

namespace ncx_test
{

inline std::string show(ncxcommon::proc_reg *r)
{
    std::vector<char> buf(1 << 20);
    seq_file m;
    plat_seq_init(&m, buf.data(), buf.size());
    // One assertion for the whole listing: a register walks every block of
    // the zone, and an assertion per item cost more than the items did.
    u64 failed_at = 0;
    int rc = 0;
    for (u64 i = 0; i < (u64)(r->items > 0 ? r->items : 1); i++) {
        u64 it = i;
        const int item_rc = r->seq_show(&m, r, &it);
        if (item_rc && !rc) {
            rc = item_rc;
            failed_at = i;
        }
        if (it == REG_ITER_END) break;
    }
    EXPECT_EQ(rc, 0) << "first failing item " << failed_at;
    return std::string(buf.data(), m.count);
}

inline size_t lines(const std::string &s) { return (size_t)std::count(s.begin(), s.end(), '\n'); }

// The last free segment of a live instance, held as if writes had allocated
// its blocks (the erase thread rewrites segment types meanwhile); the
// instance's segment count when none is free.
inline u32 hold_free_segment(ncxv3::ftl_instance *fi)
{
    u32 s = fi->total_segs;
    while (s-- > 0 && READ_ONCE(fi->segs[s].hdr.type) != SEG_TYPE_FREE) {
    }
    if (s >= fi->total_segs) return fi->total_segs;
    // Read by the retention thread meanwhile.
    __atomic_store_n(&fi->segs[s].alloc_refs, 1 << 20, __ATOMIC_RELAXED);
    return s;
}

class ftl_zone : public sch_api_shared
{
  protected:
    static void SetUpTestSuite()
    {
        // The reserves of the modules still to come fit the default spare
        // from some 4000 segments on.
        SetUpSuiteWithEbPerSchan(512);
    }

    void SetUp() override
    {
        sch_api_shared::SetUp();
        mod_ = plat::module_find("ncxv3");
        ASSERT_NE(mod_, nullptr);
        ASSERT_EQ(ndm_get_zone_params(zone_, &zp_), 0);
        mem_.eb_size = zp_.eb_size;
        ops_ = mem_.ops();
        ftl_flash_override = &ops_;
    }
    void TearDown() override
    {
        ftl_flash_override = nullptr;
        plat::fault_clear();
    }

    static ftl_prepare_req request(u64 blk = 4096, u32 raid = 0, u32 spare = 0)
    {
        ftl_prepare_req r{};
        r.blk_size = blk;
        r.sec_size = 512;
        r.raid = raid;
        r.gc_spare_pct = spare;
        return r;
    }

    int format(const ftl_prepare_req &r, ndm_zone_params *zp = nullptr)
    {
        plat::module_scope s(mod_);
        return qftl_btu_prepare(nullptr, zone_->dev->feature, zone_, zp ? zp : &zp_, &r);
    }

    sb_location_record location()
    {
        sb_location_record loc{};
        EXPECT_EQ(ndm_read_meta_area(zone_, &loc, 0, sizeof(loc)), 0);
        return loc;
    }
    void set_location(u64 first, u64 last)
    {
        sb_location_record loc{first, last};
        ASSERT_EQ(ndm_write_meta_area(zone_, &loc, 0, sizeof(loc)), 0);
    }

    // Rewrites every in-memory copy of the superblock, resealed.
    template <class F> void patch_sb(F f)
    {
        const sb_location_record loc = location();
        size_t n = 0;
        std::lock_guard<std::mutex> g(mem_.data_mu);
        for (auto &[off, d] : mem_.data) {
            if (off < loc.first || off > loc.last) continue;
            for (size_t o = 0; o + sizeof(ftl_superblock) <= d.size(); o += d.size() / 4) {
                auto *sb = reinterpret_cast<ftl_superblock *>(d.data() + o);
                if (sb->magic != FTL_SB_MAGIC) continue;
                f(*sb);
                ftl_sb_seal(sb);
                n++;
            }
        }
        EXPECT_GT(n, 0u);
    }

    // Registers linked under the drive's feature, which the FTL uses.
    size_t regs()
    {
        ncxcommon::debugctrl *f = zone_->dev->feature;
        size_t n = 0;
        list_head *p;
        ::down(&f->reg_sem);
        list_for_each(p, &f->regs) n++;
        ::up(&f->reg_sem);
        return n;
    }

    size_t heap()
    {
        for (const auto &m : plat::module_list())
            if (m.name == "ncxv3") return m.heap_used;
        return 0;
    }

    ftl_instance *up(int *err, ndm_zone_params *zp = nullptr)
    {
        plat::module_scope s(mod_);
        u64 bs = 0, ss = 0, ls = 0, abs = 0;
        u32 raid = 9, hdr = 0, spare = 0, rsv = 0, api = 0, dattr = 9;
        return qftl_init_basic_ftl(nullptr, zone_->dev->feature, zone_, zp ? zp : &zp_, &bs, &ss,
                                   &ls, &abs, &raid, &hdr, &spare, err, nullptr, nullptr, &rsv,
                                   &api, 33, &dattr);
    }
    void down(ftl_instance *fi, int clean = 1)
    {
        plat::module_scope s(mod_);
        qftl_deinit_basic_ftl(fi, &zp_, clean);
    }

    // Both stages up (the erase thread erases the formatted segments), and
    // down again.
    ftl_instance *full_up()
    {
        int err = 1;
        ftl_instance *fi = up(&err);
        EXPECT_NE(fi, nullptr) << err;
        if (!fi) return nullptr;
        plat::module_scope sc(mod_);
        const int rc = qftl_init_full_ftl(fi, &zp_, nullptr, nullptr);
        EXPECT_EQ(rc, 0);
        if (rc) {
            qftl_deinit_basic_ftl(fi, &zp_, 1);
            return nullptr;
        }
        return fi;
    }
    // Stops the instance; unclean leaves the zone as a stop that never
    // finished would: no end marker, the next start is a dirty one.
    void full_down(ftl_instance *fi, bool clean = true)
    {
        {
            plat::module_scope sc(mod_);
            btu_fseg_deinit_thread(fi);
            qftl_deinit_write(fi);
            qftl_deinit_full_ftl(fi);
            if (!clean) fi->state |= FTL_ST_UNCLEAN;
        }
        down(fi, clean ? 1 : 0);
    }

    // The NAND die of a DU's column, for the model's fault injection.
    int die_of(u32 du, u32 col) const
    {
        auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
        const col_desc &cd = zone_->scbs[du].cols[col];
        const ncxcard::gen3_engine_layout l = ncxcard::gen3_engine_layout_for(
            card->layout(), card->nand()->geometry(), card->ports());
        if (cd.slice >= l.slices.size()) return -1;
        return (int)l.die_index(l.slices[cd.slice].card_slice, cd.channel, cd.subchannel, 0);
    }
    // A program failure of the erase block at zone offset `off` (column 0);
    // die -1 when the column has no die.
    ncxcard::nand_fault program_fail_at(u64 off) const
    {
        const u32 du = (u32)(off / zone_->du_bytes);
        ncxcard::nand_fault nf;
        nf.op = ncxcard::nand_op::program;
        nf.result = ncxcard::nand_result::program_failed;
        nf.die = die_of(du, 0);
        nf.first_block = nf.last_block = ndm_du_block(zone_, du, off % zone_->du_bytes);
        return nf;
    }

    plat_module *mod_ = nullptr;
    ndm_zone_params zp_{};
    mem_flash mem_;
    sb_flash_ops ops_{};
};

} // namespace ncx_test
