// The reverse map's header-node log and the nodes it names, as a start-up
// reads them back (the log replayed into the L1 table, then the nodes read
// and their entries replayed), over a small tree: 64 nodes of 16 keys.
// Damaged records must be refused, never followed outside the tree, and
// the read must end.
//
// Input: [flags][record bytes...]: RMAP_HDRS header nodes, then the node
// pool (flash node n is pool node n modulo its size); zeros past the input,
// copied into a buffer of exactly their size. Flags bit 0: each record's
// CRC is made that of the node it names (so the node checks are reached);
// bit 1: the nodes are read too; bits 2-3 the log's bounds (none, from 1,
// to 1, from 1 to 3).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "btu_trans.h"
#include "fuzz_host.h"
#include "ncxcommon.h"
#include "plat/clock.h"
#include "plat/module.h"
#include "qftl_btu.h"
#include "qtree_flash.h"
#include "tsr_crc32.h"

using namespace ncxv3;

namespace
{
[[noreturn]] void fail(const char *what) { fuzz_host::fail("fuzz_rmap", what); }

ftl_instance *fi;

constexpr u32 RMAP_NODE = 64, RMAP_HDR = 256, RMAP_HDRS = 4, RMAP_POOL = 16;
struct rmap_feed {
    const u8 *rec;
    u32 next;
} feed;
const u8 *pool_node(u32 nn) { return feed.rec + RMAP_HDRS * RMAP_HDR + (nn % RMAP_POOL) * RMAP_NODE; }
qtf_tree *rmap_tree;

void rmap_log(u8 *rec, u8 flags)
{
    qtf_callbacks p{};
    p.node_size = RMAP_NODE;
    p.wu_size = 4 * RMAP_NODE;
    p.hdr_size = RMAP_HDR;
    p.wu_per_aggr = 1;
    p.max_key = 64 * 16 - 1;
    p.max_real_key = p.max_key;
    p.max_value = 100000;
    p.flash_node_slots = 4096;
    p.quarter_cache = 4;
    p.reserve = 8;
    p.cache_size = 16;
    const u64 none = ~0ull;
    const u64 bounds[4][2] = {{none, none}, {1, none}, {none, 1}, {1, 3}};
    p.log_start = bounds[(flags >> 2) & 3][0];
    p.log_end = bounds[(flags >> 2) & 3][1];
    strcpy(p.rnd_name, "ncx_rndfz");
    strcpy(p.rnc_name, "ncx_rncfz");
    strcpy(p.rioctx_name, "ncx_rioctxfz");
    p.crc_seed = 0x1234;
    p.fi = fi;
    // The map-segment layer's read: the node checked, then completed as
    // the layer does.
    p.mseg_read = [](ftl_instance *fi, void *buf, u32 nn, u32 crc, u32 first, u32 count,
                     rmap_read_request *rq) {
        memcpy(buf, pool_node(nn), RMAP_NODE);
        const int rc = qtf_check_crc32(rmap_tree, buf, crc, 0, nullptr);
        if (!rq) return rc;
        qtf_complete_rmap_read(rmap_tree, first, count, rq->ns, rq->lbn, rq->attr, buf, rc);
        rq->fn(fi, rc, rq->arg);
        return 0;
    };
    p.mseg_write = [](ftl_instance *, void *, u32 *, u32) { return -EIO; };
    p.mseg_write_hdr = [](ftl_instance *, void *, u32 *, u32) { return -EIO; };
    p.begin_mseg_write_hdr = p.end_mseg_write_hdr = [](ftl_instance *) {};
    p.seg_validate = p.seg_invalidate = [](ftl_instance *, u32) {};
    p.l0_seg_check = [](ftl_instance *, u32, u32, u64, u32, int) { return 0; };
    p.l0_seg_cache_full = [](ftl_instance *) {};
    p.mseg_node_done = [](ftl_instance *, u32) { return 0; };
    p.get_sgseq_from_ndnum = [](ftl_instance *, u32, u64 *seq) {
        *seq = 7;
        return 0;
    };
    p.process_lbn = [](ftl_instance *, u32 key, u32, u64, u32, u32) {
        if (key > 64 * 16 - 1) fail("a reverse-map key beyond the tree replayed");
        return 0;
    };
    p.l1rec_read_node_log = [](ftl_instance *, void *hdr, u32 *hn) {
        if (feed.next == RMAP_HDRS) return -ENOENT;
        memcpy(hdr, feed.rec + feed.next * RMAP_HDR, RMAP_HDR);
        *hn = feed.next++;
        return 0;
    };
    feed = {rec, 0};
    if (flags & 1) {
        for (u32 h = 0; h < RMAP_HDRS; h++) {
            auto *recs = (rmap_l1_record *)(rec + h * RMAP_HDR + sizeof(rmap_header_node));
            for (u32 i = 0; i < RMAP_HDR / sizeof(rmap_l1_record) - 1; i++) {
                u32 nn;
                memcpy(&nn, &recs[i].node_num, 4);
                const u32 c = tsr_crc32_le(p.crc_seed, pool_node(nn), RMAP_NODE);
                memcpy(&recs[i].crc, &c, 4);
            }
        }
    }
    if (qtf_init(&rmap_tree, &p)) fail("tree");
    (void)qtf_read_log(rmap_tree, (flags >> 1) & 1);
    qtf_deinit(rmap_tree);
    rmap_tree = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The page pool the tree is made from, and the log gate.
    fuzz_host::common_up("fuzz_rmap");
    fi = new ftl_instance{};
    num_init_thrs = 1; // the nodes read and replayed on this thread
    atexit([] {
        delete fi;
        fuzz_host::common_down("fuzz_rmap");
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const u8 flags = data[0];
    data++;
    size--;
    constexpr size_t len = RMAP_HDRS * RMAP_HDR + RMAP_POOL * RMAP_NODE;
    std::unique_ptr<u8[]> rec(new u8[len]());
    memcpy(rec.get(), data, size < len ? size : len);
    rmap_log(rec.get(), flags);
    return 0;
}
