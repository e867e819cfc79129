// The map dump (btu_dump.h).
#include "btu_dump.h"

#include <cstring>

#include "btu_fseg.h"
#include "btu_seg.h"
#include "btu_segh.h"
#include "btu_trans.h"
#include "fmm_log.h"
#include "ftl_raid1.h"
#include "plat/fault.h"
#include "plat/mem.h"
#include "qftl_btu.h"
#include "tsr_crc32.h"
#include "tsr_malloc.h"

namespace ncxv3
{

// Off unless asked for: a clean stop would otherwise write every data node
// of the map (a zone of 1 TB: some 1.1 GB), more than the simulated host's
// stops can afford.
int dump_flags = 0;

namespace
{
// Null before btu_paging_init and after btu_paging_free, so the dump and read entry points test
// the result before use.
paging_ctx *pg_of(ftl_instance *fi)
{
    return static_cast<paging_ctx *>(trans_of(fi)->paging);
}

// The instance's seed starts the checksum, so a dump verifies only under the seed it was written
// with.
u32 crc_of(ftl_instance *fi, const void *p, size_t n)
{
    return tsr_crc32_le(fi->seed, p, n);
}

// Without a block size the count is 0, and validate_map then refuses each entry it checks.
u32 block_count(const ftl_instance *fi)
{
    return fi->blk_size ? (u32)(fi->device_size / fi->blk_size) : 0;
}

void map_counts(ftl_instance *fi, u32 *data_nodes, u32 *map_nodes)
{
    btu_trans_max_nodes(fi, data_nodes, map_nodes);
}

// Also undoes a half-finished init_map_io, hence the test of each pointer. The I/O objects go
// before the configurations they were made from, and clearing the pointers lets a later
// init_map_io start afresh.
void deinit_map_io(paging_ctx *pg)
{
    if (pg->crc) ncxcommon::tsr_free_vmkp(pg->crc, pg->crc_bytes);
    if (pg->rnio) raid1_put_read_nio(pg->rnio);
    if (pg->wnio) raid1_put_write_nio(pg->wnio);
    if (pg->rcfg) raid1_free_config(pg->rcfg);
    if (pg->wcfg) raid1_free_config(pg->wcfg);
    kfree(pg->buf);
    pg->crc = nullptr;
    pg->rnio = pg->wnio = nullptr;
    pg->rcfg = pg->wcfg = nullptr;
    pg->buf = nullptr;
}

// The buffers and the mirrored I/O of a dump, made when a dump is read
// or written: 0, -ENOMEM, or -EINVAL for a map without map nodes or a
// geometry the mirrored layer cannot carry (no dump then).
int init_map_io(ftl_instance *fi, paging_ctx *pg)
{
    // The checksum array is allocated last, so a non-null pg->crc means that everything else here
    // exists too.
    if (pg->crc) return 0;
    if (!pg->ncrc || !pg->nodes_per_wb) return -EINVAL;
    pg->buf = static_cast<u8 *>(kmalloc(pg->payload, GFP_KERNEL));
    // From here the first failure skips the remaining steps, and the single cleanup at the end
    // releases what was made.
    int rc = pg->buf ? 0 : -ENOMEM;
    if (!rc) rc = raid1_config(fi, &pg->wcfg, pg->payload, 1, 2, nullptr, nullptr);
    if (!rc) rc = raid1_get_write_nio(&pg->wnio, pg->wcfg, fi, 0);
    if (!rc) rc = raid1_config(fi, &pg->rcfg, pg->payload, 1, 2, nullptr, nullptr);
    if (!rc) rc = raid1_get_read_nio(&pg->rnio, pg->rcfg, fi, 0);
    if (!rc) {
        pg->crc = static_cast<u32 *>(ncxcommon::tsr_alloc_vmkp(pg->crc_bytes));
        if (!pg->crc) rc = -ENOMEM;
    }
    if (rc) deinit_map_io(pg);
    return rc;
}

// The cast makes the product 64 bits wide. With first_wb 100 and wb 3 the offset is 103 * wb_size.
u64 wb_offset(ftl_instance *fi, const segment_descriptor *sd, u32 wb)
{
    return ((u64)sd->hdr.first_wb + wb) * fi->wb_size;
}

// The next write block of the dump: the current one, or write block 0 of
// the next dump segment when the current one is full. -ENOSPC past the
// last one.
int next_wb(ftl_instance *fi, paging_ctx *pg, u32 segs, u64 *off)
{
    // wb_idx is the block to use next, so after a call it is one past the block handed out; the
    // messages in read_dump subtract 1 for that reason. With seg_wbs 4 the fifth call moves to
    // block 0 of the next segment and leaves wb_idx at 1.
    if (pg->wb_idx >= pg->seg_wbs) {
        // A gap in the segment indexes ends the dump just as its last segment does.
        if (pg->cur_idx + 1 >= segs || !pg->seg[pg->cur_idx + 1]) return -ENOSPC;
        pg->cur = pg->seg[++pg->cur_idx];
        pg->wb_idx = 0;
    }
    *off = wb_offset(fi, pg->cur, pg->wb_idx++);
    return 0;
}

// Writes one payload from pg->buf and advances the position even when the write fails. Callers
// clear the buffer first so that no bytes of the previous block remain behind a short one.
int write_wb(ftl_instance *fi, paging_ctx *pg)
{
    u64 off = 0;
    if (int rc = next_wb(fi, pg, pg->nsegs, &off)) return rc;
    u8 st = 0;
    return raid1_write(pg->wcfg, fi, pg->wnio, off, pg->buf, pg->payload, 1, &st, 0);
}

// Both copies of the next write block, copy c at c x payload.
int read_wb(ftl_instance *fi, paging_ctx *pg, u32 segs, const u8 **copies)
{
    u64 off = 0;
    // Running out of segments while reading means the dump is shorter than expected, which is
    // reported as an I/O error rather than as lack of space.
    if (next_wb(fi, pg, segs, &off)) return -EIO;
    void *buf = nullptr;
    u8 st = 0;
    const int rc = raid1_read(pg->rcfg, fi, pg->rnio, off, 0, 1, &buf, &st, 0, 0, 0);
    if (rc == -ENODATA) return -EIO; // never written: nothing of a dump
    if (rc) return rc;
    *copies = static_cast<const u8 *>(buf);
    return 0;
}

// The sum runs over sizeof - 4 bytes from the magic on. write_dump sums the same range, so the two
// must change together.
bool header_ok(ftl_instance *fi, const map_dump_header *h)
{
    return h->magic == DUMP_MAGIC && h->crc == crc_of(fi, &h->magic, sizeof(*h) - 4);
}

// Only forgets the pointers. The segments keep their type and header words, so callers settle
// those first.
void reset_segs(paging_ctx *pg)
{
    memset(pg->seg, 0, sizeof(pg->seg));
    pg->cur = nullptr;
    pg->cur_idx = pg->wb_idx = 0;
}
} // namespace

u32 dump_seg_word(const segment_descriptor *sd, u32 byte)
{
    u32 v;
    memcpy(&v, reinterpret_cast<const u8 *>(&sd->hdr) + byte, sizeof(v));
    return v;
}

// Takes no lock itself; the callers here hold sd->lock around it.
void dump_seg_word_set(segment_descriptor *sd, u32 byte, u32 v)
{
    memcpy(reinterpret_cast<u8 *>(&sd->hdr) + byte, &v, sizeof(v));
}

// ---- creation
int btu_paging_init(ftl_instance *fi)
{
    trans_ctx *t = trans_of(fi);
    FMM_ASSERT(!t->paging);
    if (plat::fault_hit("ftl_trans")) return -EIO;
    // The zeroed context matters: init_map_io and deinit_map_io read null pointers as "not made
    // yet".
    auto *pg = static_cast<paging_ctx *>(kzalloc(sizeof(paging_ctx), GFP_KERNEL));
    if (!pg) return -ENOMEM;
    u32 nd = 0, nm = 0;
    map_counts(fi, &nd, &nm);
    pg->data_nodes = nd;
    pg->first_slot = t->tree ? qtree_get_l2_map_key_start_allign(t->tree) : 0;
    // Each write block carries two copies, so one copy gets half of what the block header leaves.
    // A size of 0 leads to no dump at all.
    pg->payload = fi->wb_size > fi->wb_hdr_size ? (fi->wb_size - fi->wb_hdr_size) / 2 : 0;
    pg->nodes_per_wb = pg->payload / DUMP_NODE_SIZE;
    pg->ncrc = nm;
    pg->crc_bytes = 4 * nm;
    // Always rounds up by one, even on an exact fit: 8192 checksum bytes with a payload of 4096
    // give 3 blocks, the last holding only zeros. The reader compares its own value with the
    // header's, so the formula is part of the format.
    pg->crc_wbs = pg->payload ? pg->crc_bytes / pg->payload + 1 : 0;
    pg->seg_wbs = fi->wbs_per_seg;
    if (nm && pg->nodes_per_wb && pg->seg_wbs) {
        // One header block, the checksum blocks, then the node blocks rounded up. With 100 nodes,
        // 7 per block and 1 checksum block this is 1 + 1 + 15 = 17 blocks, which fill 3 segments
        // of 8.
        const u32 wbs = 1 + pg->crc_wbs + (nm - 1) / pg->nodes_per_wb + 1;
        pg->nsegs = (wbs + pg->seg_wbs - 1) / pg->seg_wbs;
        // What the header and the segment words cannot describe is not
        // written at all.
        if (pg->crc_wbs > DUMP_MAX_CRC_WBS || pg->nsegs > DUMP_MAX_SEGS) pg->nsegs = 0;
    }
    FMM_INFO(fi->dbg, "dump init: max map node %u num crc %u WB %u num seg %u \n", nm, nm,
             pg->crc_wbs, pg->nsegs);
    t->paging = pg;
    const int f = READ_ONCE(dump_flags);
    // Without bit 0x2 all flags are cleared, bit 0x1 included. Otherwise bits 0x1 and 0x2 stay,
    // and 0x8 and 0x10 stay where set: 0x1 becomes 0, 0x7 becomes 0x3, 0xF becomes 0xB. The
    // variable is global, so this affects every instance.
    WRITE_ONCE(dump_flags, !(f & 0x2) ? 0 : (f & 0x18) ? f & 0x1B : f & 0x3);
    return 0;
}

void btu_paging_deinit(ftl_instance *fi)
{
    btu_paging_free(trans_of(fi));
}

// Does nothing when there is no context, so a second call is harmless.
void btu_paging_free(trans_ctx *t)
{
    auto *pg = static_cast<paging_ctx *>(t->paging);
    if (!pg) return;
    deinit_map_io(pg);
    kfree(pg);
    t->paging = nullptr;
}

// ---- checks
int validate_map(ftl_instance *fi, u32 index, const u32 *node, u32, u32 data_nodes, u32, u32 crc)
{
    if (!data_nodes) return 0;
    // The used entries are slots a to a + data_nodes - 1, laid over nodes of 1024 entries. With a
    // = 10 and 2000 data nodes the last slot is 2009: node 0 is checked from 10 to 1023, node 1
    // from 0 to 985, and later nodes not at all.
    const u32 a = btu_trans_get_l2_map_key_start_allign(fi);
    const u32 last = (a + data_nodes - 1) / 1024;
    if (index > last) return 0;
    const u32 from = index == 0 ? a : 0;
    const u32 to = index == last ? ((a + data_nodes - 1) % 1024) + 1 : 1024;
    const u32 max = block_count(fi);
    for (u32 i = from; i < to; i++) {
        const u32 v = node[i];
        // A zero entry is as invalid as one past the end of the device, so a map with any data
        // node lacking a block cannot be dumped or accepted.
        if (v && v < max) continue;
        FMM_ERR(fi->dbg,
                "invalid map index %u i %u map %u dpp %u max_pbn %u calc_crc 0x%x saved_src 0x%x\n",
                index, i, v, 0u, max, crc, crc);
        return -EIO;
    }
    return 0;
}

int validate_map_nodes(ftl_instance *fi, paging_ctx *pg, const u8 *buf, u32 first, u32 node_size,
                       u32 count, u32 data_nodes, u32 map_nodes)
{
    // Stops at map_nodes because the last block of a dump may be only partly filled. pg->crc must
    // already hold the stored checksums.
    for (u32 k = 0; k < count && first + k < map_nodes; k++) {
        const u8 *node = buf + (size_t)k * node_size;
        const u32 c = crc_of(fi, node, node_size);
        // The checksum is tested before the entries, so the range check sees only data that
        // matches what was written.
        if (c != pg->crc[first + k]) {
            FMM_ERR(fi->dbg, "crc validation failure index %u nd %u calc %x stored %x\n", first, k,
                    c, pg->crc[first + k]);
            return -EIO;
        }
        if (int rc = validate_map(fi, first + k, reinterpret_cast<const u32 *>(node), node_size,
                                  data_nodes, map_nodes, c))
            return rc;
    }
    return 0;
}

// ---- writing
namespace
{
int take_segments(ftl_instance *fi, paging_ctx *pg)
{
    // btu_paging_init leaves nsegs at 0 for a dump the format cannot describe.
    if (!pg->nsegs) return -ENOSPC;
    for (u32 i = 0; i < pg->nsegs; i++) {
        segment_descriptor *sd = nullptr;
        // Tries the pools from the highest down to 1 and never pool 0: with pool_count 4 the order
        // is 3, 2, 1. On failure the segments already taken stay in pg->seg for
        // give_back_segments.
        for (u32 p = fi->pool_count; !sd && p-- > 1;)
            sd = btu_get_free_seg(fi, SEG_TYPE_DUMP, p, 2, 1);
        if (!sd) return -ENOSPC;
        spin_lock(&sd->lock);
        // The complete word stays 0 until all blocks are written; scan_segments refuses a segment
        // in that state.
        memset(reinterpret_cast<u8 *>(&sd->hdr) + DUMP_WORD_COMPLETE, 0, 16);
        dump_seg_word_set(sd, DUMP_WORD_INDEX, i);
        spin_unlock(&sd->lock);
        pg->seg[i] = sd;
    }
    return 0;
}

// Segments of a dump that did not finish go back as dirty, so that no
// header of theirs ever tells of a dump.
void give_back_segments(ftl_instance *fi, paging_ctx *pg)
{
    for (segment_descriptor *sd : pg->seg)
        if (sd) (void)btu_mark_dirty(fi, sd);
    reset_segs(pg);
}

// Writes the header, the checksum blocks and the node blocks, in the order read_dump expects.
// pg->crc must be filled and the segments taken before the call.
int write_dump(ftl_instance *fi, paging_ctx *pg)
{
    pg->cur_idx = 0;
    pg->cur = pg->seg[0];
    pg->wb_idx = 0;
    const u32 nm = pg->ncrc, nw = pg->nodes_per_wb;
    map_dump_header &h = pg->hdr;
    memset(&h, 0, sizeof(h));
    h.magic = DUMP_MAGIC;
    h.crc_wbs = pg->crc_wbs;
    h.node_wbs = (nm - 1) / nw + 1;
    const u8 *crcs = reinterpret_cast<const u8 *>(pg->crc);
    // A first pass only computes sums: the header goes out first but carries the checksum of each
    // checksum block.
    for (u32 j = 0, done = 0; j < pg->crc_wbs; j++) {
        memset(pg->buf, 0, pg->payload);
        // The last piece is short or empty: 10000 bytes with a payload of 4096 go as 4096, 4096
        // and 1808.
        const u32 n = pg->crc_bytes - done < pg->payload ? pg->crc_bytes - done : pg->payload;
        memcpy(pg->buf, crcs + done, n);
        done += n;
        // The zero padding is summed too, as the reader sums the whole payload.
        h.wb_crc[j] = crc_of(fi, pg->buf, pg->payload);
    }
    // Comes after the block sums are filled in, since it covers them.
    h.crc = crc_of(fi, &h.magic, sizeof(h) - 4);

    memset(pg->buf, 0, pg->payload);
    memcpy(pg->buf, &h, sizeof(h));
    int rc = write_wb(fi, pg);
    for (u32 j = 0, done = 0; !rc && j < pg->crc_wbs; j++) {
        memset(pg->buf, 0, pg->payload);
        const u32 n = pg->crc_bytes - done < pg->payload ? pg->crc_bytes - done : pg->payload;
        memcpy(pg->buf, crcs + done, n);
        done += n;
        rc = write_wb(fi, pg);
    }
    // Steps by whole blocks; the inner loop stops at nm and leaves the rest of the last block
    // zero. The caller has just found each node pointer non-null.
    for (u32 i = 0; !rc && i < nm; i += nw) {
        memset(pg->buf, 0, pg->payload);
        for (u32 k = 0; k < nw && i + k < nm; k++)
            memcpy(pg->buf + (size_t)k * DUMP_NODE_SIZE, btu_trans_get_map_node(fi, i + k),
                   DUMP_NODE_SIZE);
        rc = write_wb(fi, pg);
        cond_resched();
    }
    // Fills the open erase block with zero payloads. With 8 blocks per erase block and wb_idx at
    // 17, seven more are written, up to 24; at a multiple of 8 none are.
    if (!rc && (fi->feature_flags & FTL_FEAT_WLC) && fi->wbs_per_eb) {
        memset(pg->buf, 0, pg->payload);
        // Up to the erase block's end, which the segment's end always is.
        while (!rc && pg->wb_idx % fi->wbs_per_eb && pg->wb_idx < pg->seg_wbs)
            rc = write_wb(fi, pg);
    }
    FMM_INFO(fi->dbg, "wrote map node seg %u wb %u ret %d\n", pg->cur ? pg->cur->hdr.seg_no : 0,
             pg->wb_idx, rc);
    return rc;
}
} // namespace

void btu_paging_dump_map_nodes(ftl_instance *fi)
{
    paging_ctx *pg = pg_of(fi);
    if (!pg || btu_is_readonly(fi)) return;
    // The map nodes point to the data nodes' blocks, so they are of use only once the data nodes
    // are saved.
    if (btu_trans_map_dump_read_state(fi) != DUMP_ST_SAVED) {
        FMM_INFO(fi->dbg, "Data nodes haven't been dumped. Not dumping map nodes.\n");
        return;
    }
    if (!(READ_ONCE(dump_flags) & 0x2)) return;
    if (int rc = init_map_io(fi, pg)) {
        FMM_ERR(fi->dbg, "map dump not possible %d\n", rc);
        return;
    }
    u32 nd = 0, nm = 0;
    map_counts(fi, &nd, &nm);
    // All nodes are summed and checked before any segment is taken, so a bad map costs no flash.
    // The nodes must not change between here and their copy in write_dump, or the stored sums will
    // not match.
    for (u32 i = 0; i < nm; i++) {
        const u32 *node = static_cast<const u32 *>(btu_trans_get_map_node(fi, i));
        if (!node) return;
        pg->crc[i] = crc_of(fi, node, DUMP_NODE_SIZE);
        if (validate_map(fi, i, node, DUMP_NODE_SIZE, nd, nm, pg->crc[i])) return;
    }
    int rc = take_segments(fi, pg);
    if (!rc) rc = write_dump(fi, pg);
    // Segments are marked complete only after all data is out. If one of these header writes
    // fails, all segments are given back, those already marked included.
    for (u32 i = 0; !rc && i < pg->nsegs; i++) {
        segment_descriptor *sd = pg->seg[i];
        spin_lock(&sd->lock);
        dump_seg_word_set(sd, DUMP_WORD_COMPLETE, 1);
        spin_unlock(&sd->lock);
        rc = btu_seg_write(fi, sd, 1);
    }
    if (rc) {
        FMM_ERR(fi->dbg, "map dump failed %d\n", rc);
        give_back_segments(fi, pg);
        return;
    }
    // The segments remain dump segments for the next start to find; only the pointers are dropped.
    reset_segs(pg);
}

// ---- reading
namespace
{
// The dump segments by index: 0, -2 none, -61 one that cannot be part of
// a dump.
int scan_segments(ftl_instance *fi, paging_ctx *pg, u32 *found)
{
    *found = 0;
    for (u32 s = 0; s < fi->total_segs; s++) {
        segment_descriptor *sd = &fi->segs[s];
        // The erase thread may be giving other segments a new type meanwhile.
        if (READ_ONCE(sd->hdr.type) != SEG_TYPE_DUMP) continue;
        const u32 idx = dump_seg_word(sd, DUMP_WORD_INDEX),
                  done = dump_seg_word(sd, DUMP_WORD_COMPLETE);
        // Refuses an index out of range, an unfinished segment and a second one with the same
        // index. A missing index is not noticed here but when read_dump or next_wb reaches the
        // gap.
        if (idx >= DUMP_MAX_SEGS || done != 1 || pg->seg[idx]) {
            FMM_ERR(fi->dbg, "dump segment %u %u has invalid data %u %u\n", s,
                    idx < DUMP_MAX_SEGS && pg->seg[idx] ? pg->seg[idx]->hdr.seg_no : 0, done, idx);
            return -ENODATA;
        }
        FMM_INFO(fi->dbg, "found dump seg %u seq %u\n", s, idx);
        pg->seg[idx] = sd;
        (*found)++;
    }
    return *found ? 0 : -ENOENT;
}

// Counts blocks read and nodes installed through the pointers even when it fails, because the
// caller undoes a partial installation by that count.
int read_dump(ftl_instance *fi, paging_ctx *pg, u32 segs, u32 *wbs_read, u32 *installed)
{
    const u32 nm = pg->ncrc, nw = pg->nodes_per_wb, P = pg->payload;
    pg->cur_idx = 0;
    pg->cur = pg->seg[0];
    pg->wb_idx = 0;
    // Segments of a dump without the one of index 0: there is no header
    // to read, the dump cannot be used.
    if (!pg->cur) {
        FMM_ERR(fi->dbg, "dump has no segment of index 0\n");
        return -EIO;
    }
    const u8 *cp = nullptr;
    int rc = read_wb(fi, pg, segs, &cp);
    if (rc) return rc;
    (*wbs_read)++;
    map_dump_header h0, h1;
    memcpy(&h0, cp, sizeof(h0));
    memcpy(&h1, cp + P, sizeof(h1));
    // Both header copies must be good, whereas one good copy is enough for the checksum and node
    // blocks.
    if (!header_ok(fi, &h0) || !header_ok(fi, &h1)) return -EIO;
    pg->hdr = h1;
    const map_dump_header &h = pg->hdr;
    FMM_INFO(fi->dbg, "Reading PG header : magic %x ncrc %u nwb %u seg %u\n", h.magic, h.crc_wbs,
             h.node_wbs, pg->cur->hdr.seg_no);
    // A header of another geometry, or one that asks for more than the
    // segments found hold, cannot be read on.
    if (h.crc_wbs != pg->crc_wbs || h.node_wbs != (nm - 1) / nw + 1 ||
        1ull + h.crc_wbs + h.node_wbs > (u64)segs * pg->seg_wbs)
        return -EIO;

    u8 *crcs = reinterpret_cast<u8 *>(pg->crc);
    // Fills pg->crc from flash, which the node checks below compare against.
    for (u32 j = 0, done = 0; j < h.crc_wbs; j++) {
        if ((rc = read_wb(fi, pg, segs, &cp))) return rc;
        (*wbs_read)++;
        const u8 *good = cp;
        u32 c = crc_of(fi, cp, P);
        if (c != h.wb_crc[j]) {
            FMM_ERR(fi->dbg,
                    "CRC mismatch on first copy, seg %u wb %u index %d calc %x stored %x\n",
                    pg->cur->hdr.seg_no, pg->wb_idx - 1, (int)j, c, h.wb_crc[j]);
            good = cp + P;
            c = crc_of(fi, good, P);
            if (c != h.wb_crc[j]) {
                FMM_ERR(fi->dbg,
                        "CRC mismatch on second copy, seg %u wb %u index %d calc %x stored %x\n",
                        pg->cur->hdr.seg_no, pg->wb_idx - 1, (int)j, c, h.wb_crc[j]);
                return -EIO;
            }
        }
        const u32 n = pg->crc_bytes - done < P ? pg->crc_bytes - done : P;
        memcpy(crcs + done, good, n);
        done += n;
    }
    for (u32 i = 0; i < nm; i += nw) {
        const u32 seg_before = pg->cur_idx;
        if ((rc = read_wb(fi, pg, segs, &cp))) return rc;
        if (pg->cur_idx != seg_before)
            FMM_INFO(fi->dbg, "selecting new seg for MAP scan %u\n", pg->cur->hdr.seg_no);
        (*wbs_read)++;
        const u8 *good = cp;
        // The choice is per write block, not per node: if each copy has one bad node, the dump
        // fails even when the bad nodes differ.
        if (validate_map_nodes(fi, pg, cp, i, DUMP_NODE_SIZE, nw, pg->data_nodes, nm)) {
            good = cp + P;
            if ((rc =
                     validate_map_nodes(fi, pg, good, i, DUMP_NODE_SIZE, nw, pg->data_nodes, nm))) {
                FMM_ERR(fi->dbg, "crc validation failed on both copies, seg %u wb %u index %u\n",
                        pg->cur->hdr.seg_no, pg->wb_idx - 1, i);
                return rc;
            }
        }
        for (u32 k = 0; k < nw && i + k < nm; k++) {
            if ((rc = btu_trans_add_map_node(fi, i + k, good + (size_t)k * DUMP_NODE_SIZE)))
                return rc;
            *installed = i + k + 1;
        }
        cond_resched();
    }
    return 0;
}
} // namespace

// Returns 0 also when a dump was found but deliberately not read; only the state DUMP_ST_MAP_NODES
// tells that the nodes were installed. Whatever the outcome, the segments collected by the scan
// are released at the end.
int btu_paging_read_map_nodes(ftl_instance *fi, int)
{
    paging_ctx *pg = pg_of(fi);
    if (!pg) return -ENOENT;
    // scan_segments takes a filled slot for a duplicate, so old pointers have to go first.
    reset_segs(pg);
    u32 segs = 0;
    int rc = scan_segments(fi, pg, &segs);
    if (rc && rc != -ENOENT) FMM_INFO(fi->dbg, "some error in segment scan %d\n", rc);
    // After an unclean stop, or with bit 0x1 clear, the dump is not read, but its segments are
    // still made dirty below.
    const bool skip = (READ_ONCE(fi->state) & FTL_ST_UNCLEAN) || !(READ_ONCE(dump_flags) & 0x1);
    if (!rc && !skip) {
        rc = init_map_io(fi, pg);
        if (rc == -EINVAL) rc = -EIO; // a dump this map cannot have
    }
    if (!rc && !skip && pg->crc) {
        u32 wbs = 0, installed = 0;
        rc = read_dump(fi, pg, segs, &wbs, &installed);
        FMM_INFO(fi->dbg, "map node read done read wb %u ret %d doval %d\n", wbs, rc, 0);
        const u32 want = 1 + pg->hdr.crc_wbs + pg->hdr.node_wbs;
        if (!rc && wbs != want)
            FMM_ERR(fi->dbg, "read partial dump from flash %u %u %u \n", wbs, want, segs);
        FMM_INFO(fi->dbg, "read_map_nodes done ret %d\n", rc);
        if (rc) {
            // What a dump that failed its checks installed goes: the rebuild
            // starts from nothing, as without a dump.
            static const u32 zero[DUMP_NODE_SIZE / 4] = {};
            // Nodes are installed block by block, so a failure late in the dump leaves earlier
            // ones in the tree. Zero nodes replace exactly those.
            for (u32 i = 0; i < installed; i++)
                (void)btu_trans_add_map_node(fi, i, zero);
        } else {
            btu_trans_map_dump_set_state(fi, DUMP_ST_MAP_NODES);
        }
    }
    // A dump is read once: its segments become dirty, on flash too, so that
    // a later start never takes this dump for a newer one.
    for (segment_descriptor *sd : pg->seg) {
        if (!sd) continue;
        spin_lock(&sd->lock);
        WRITE_ONCE(sd->hdr.type, (u32)SEG_TYPE_DIRTY);
        memset(reinterpret_cast<u8 *>(&sd->hdr) + DUMP_WORD_COMPLETE, 0, 16);
        spin_unlock(&sd->lock);
        // A failed write is only logged and leaves the result of the read unchanged.
        if (int w = btu_seg_write(fi, sd, 1))
            FMM_ERR(fi->dbg, "dump segment %u not released on flash %d\n", sd->hdr.seg_no, w);
    }
    reset_segs(pg);
    FMM_INFO(fi->dbg, "paging: done reading the map dump. ret=%d\n", rc);
    return rc;
}

// ---- node access
int btu_trans_add_data_node(ftl_instance *fi, u32 index, const void *node)
{
    // Without a tree the add functions answer -EINVAL and the get functions null.
    trans_ctx *t = trans_of(fi);
    return t->tree ? qtree_add_data_node(t->tree, index, node) : -EINVAL;
}
int btu_trans_add_map_node(ftl_instance *fi, u32 index, const void *node)
{
    trans_ctx *t = trans_of(fi);
    return t->tree ? qtree_add_map_node(t->tree, index, node) : -EINVAL;
}
void *btu_trans_get_data_node(ftl_instance *fi, u32 index)
{
    trans_ctx *t = trans_of(fi);
    return t->tree ? qtree_get_data_node(t->tree, index, nullptr) : nullptr;
}
void *btu_trans_get_map_node(ftl_instance *fi, u32 index)
{
    trans_ctx *t = trans_of(fi);
    return t->tree ? qtree_get_map_node(t->tree, index, nullptr) : nullptr;
}
u32 btu_trans_map_start(ftl_instance *fi)
{
    // Without a tree this is 0, which a caller cannot tell from a real start of 0; the same holds
    // for the two functions below.
    trans_ctx *t = trans_of(fi);
    return t->tree ? qtree_map_start(t->tree) : 0;
}
u32 btu_trans_map_end(ftl_instance *fi)
{
    trans_ctx *t = trans_of(fi);
    return t->tree ? qtree_map_end(t->tree) : 0;
}
u32 btu_trans_get_l2_map_key_start_allign(ftl_instance *fi)
{
    trans_ctx *t = trans_of(fi);
    return t->tree ? qtree_get_l2_map_key_start_allign(t->tree) : 0;
}

} // namespace ncxv3
