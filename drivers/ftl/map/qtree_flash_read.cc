// The reverse-map tree read back at start-up: the log of header nodes
// replayed into the L1 table (each node's latest flash version, in log
// order), then, when asked, every node with a flash version read and its
// entries handed to the map-segment layer, and the layer's accounting of
// the live nodes and header nodes rebuilt.
#include <cstring>

#include "btu_fseg.h"
#include "btu_mseg.h"
#include "btu_trans.h"
#include "fmm_log.h"
#include "plat/sched.h"
#include "qftl_btu.h"
#include "qtree_flash.h"

namespace ncxv3
{
using namespace qtf_detail;

namespace
{
constexpr u64 NO_SEQ = ~0ull;

u32 nodes_per_wu(const qtf_tree *t)
{
    return t->p.wu_size / t->p.node_size;
}

bool has_version(const qtf_l1_entry *e)
{
    return e->node_num != QTF_NODE_NEVER && e->node_num != QTF_NODE_DROPPED;
}

void bad_record(qtf_tree *t, u32 hn, const rmap_l1_record &r, u64 entry_seq, u64 cur)
{
    FMM_LOG(t->p.dbg, 3, 'E', 0, "Invalid node (found:range) %u %u:%u %u:%u %u:%u %llu %llu %llu\n",
            hn, r.l1_blk, t->l1_blocks, r.l0_idx, t->max_nodes, r.node_num, t->p.flash_node_slots,
            (unsigned long long)r.seq, (unsigned long long)entry_seq, (unsigned long long)cur);
}

// Replays the header nodes into the L1 table: 0 at the end of the log.
int replay_l1_log(qtf_tree *t, u64 *cur)
{
    ftl_instance *fi = t->p.fi;
    u8 *hdr = t->sync_hdr;
    for (;;) {
        u32 hn = 0;
        int rc = t->p.l1rec_read_node_log(fi, hdr, &hn);
        if (rc == -ENOENT) return 0;
        if (rc) return rc;
        fix_hdnode_endianess(t, hdr);
        auto *h = reinterpret_cast<rmap_header_node *>(hdr);
        if (h->count > t->recs_per_hdr) {
            FMM_LOG(t->p.dbg, 3, 'E', 0, "Invalid record count %u in L1 header %u\n", h->count, hn);
            return -EINVAL;
        }
        for (u32 w = 0; w < 5; w++)
            if (h->junk[w])
                FMM_LOG(t->p.dbg, 3, 'E', 0, "Unknown junk in L1 %d %x %d %x \n", (int)w,
                        h->junk[w], (int)h->count, h->crc);
        const auto *recs = reinterpret_cast<const rmap_l1_record *>(hdr + sizeof(*h));
        for (u32 i = 0; i < h->count; i++) {
            rmap_l1_record r;
            memcpy(&r, &recs[i], sizeof(r));
            if (t->log_start != NO_SEQ && r.seq < t->log_start) continue;
            if (*cur) {
                if (r.seq <= *cur) continue;
                if (r.seq != *cur + 1) {
                    bad_record(t, hn, r, 0, *cur);
                    return -EINVAL;
                }
            } else {
                __atomic_store_n(&t->log_start, r.seq, __ATOMIC_RELAXED);
            }
            // The table is indexed by what the record names: a record that
            // names no node of this tree is refused, not followed.
            const bool ok =
                r.l1_blk < t->l1_blocks && r.l0_idx < t->max_nodes &&
                r.l1_blk == r.l0_idx / t->l1_per_blk &&
                (r.node_num == QTF_NODE_DROPPED || r.node_num < t->p.flash_node_slots) &&
                r.seq != 0;
            if (!ok) {
                bad_record(t, hn, r, 0, *cur);
                return -EINVAL;
            }
            qtf_l1_entry *e = l1e(t, r.l0_idx);
            if (e->seq >= r.seq) {
                bad_record(t, hn, r, e->seq, *cur);
                return -EINVAL;
            }
            // Segment kinds kept on a node are known only with the data/GC
            // segment map: a record carrying one is not this system's.
            if (r.priv && !qftl_data_gc_map_enabled()) {
                FMM_LOG(t->p.dbg, 3, 'E', 0, "Private flags %x on node %u without a segment map\n",
                        r.priv, r.l0_idx);
                btu_set_readonly(fi, "reverse-map record with private flags");
                return -EINVAL;
            }
            e->hdr_num = (s32)hn;
            e->crc = r.crc;
            e->node_num = r.node_num;
            e->seq = r.seq;
            e->present = 0;
            e->flags = 0;
            e->priv = r.priv;
            list_move_tail(&e->order, &t->order_list);
            *cur = r.seq;
        }
    }
}
} // namespace

int qtf_read_log(qtf_tree *t, int read_nodes)
{
    const u64 start = t->log_start, end = t->log_end;
    u64 cur = start == NO_SEQ ? 0 : start - 1;
    int rc = replay_l1_log(t, &cur);
    auto *h = reinterpret_cast<rmap_header_node *>(t->sync_hdr);
    memset(t->sync_hdr, 0, t->p.hdr_size);
    h->kind = QTF_KIND_SYNC;
    if (end != NO_SEQ && end != cur) {
        FMM_LOG(t->p.dbg, 3, 'E', 0, "rmap L1 log read failed start:%lld end:%lld cur:%lld\n",
                (long long)start, (long long)end, (long long)cur);
        rc = -EIO;
    }
    if (!rc && read_nodes) rc = read_l0_nodes(t);
    if (rc) {
        __atomic_store_n(&t->log_start, start, __ATOMIC_RELAXED);
        t->log_end = end;
        __atomic_store_n(&t->next_seq, end + 1, __ATOMIC_RELAXED);
        return rc;
    }
    const u32 npw = nodes_per_wu(t);
    for (u32 b = 0; b < t->l1_blocks; b++) {
        for (u32 i = 0; i < t->l1_per_blk; i++) {
            const qtf_l1_entry *e = &t->l1[b][i];
            if (e->l0_idx >= t->max_nodes) break;
            if (has_version(e)) t->p.seg_validate(t->p.fi, e->node_num / npw);
            if (e->hdr_num != QTF_HDR_NONE) t->p.seg_validate(t->p.fi, (u32)e->hdr_num);
        }
        if (b % 10 == 9) cond_resched();
    }
    __atomic_store_n(&t->next_seq, cur + 1, __ATOMIC_RELAXED);
    return 0;
}

int btu_rmap_read_log(ftl_instance *fi, u32 read_nodes)
{
    rmap_state *r = rmap_of(fi);
    const int rc = qtf_read_log(r->tree, (int)read_nodes);
    r->loaded = 1;
    return rc;
}

} // namespace ncxv3
