// The map dump as a clean start reads it back: the dump segments found by
// their header words, then the dump's header, CRC and node write blocks
// read from the model card's flash (both copies), checked and installed in
// the translation context of a small zone that is up (set up once per
// process). A damaged dump must be refused whole, never installed in part,
// and read once.
//
// Input: [flags][index, complete: 2 x u32][extra index, complete: 2 x
// u32][patches...]. The harness starts from a sound dump of made-up map
// nodes (every entry a block of the zone) laid out as the shut-down writes
// it, then applies each patch [offset: u24][len: u8][bytes] to it: offset
// bits 22-23 the part (0 the header block, 1 the CRC blocks, 2 and 3 the
// node blocks), bits 0-21 the byte in that part (modulo its size). Flags bit 0: the nodes' CRCs written into the CRC
// blocks again after the patches; bit 1: the CRC blocks' CRCs into the
// header; bit 2: the header's own CRC (in that order); bit 3: the first
// dump segment takes the input's words (else index 0, complete); bit 4: one
// more segment is made a dump segment with the extra words.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "btu_dump.h"
#include "btu_fseg.h"
#include "btu_full.h"
#include "btu_segh.h"
#include "btu_trans.h"
#include "ftl_raid1.h"
#include "fuzz_zone.h"
#include "plat/sched.h"
#include "tsr_crc32.h"

using namespace ncxv3;

namespace
{
[[noreturn]] void fail(const char *what) { fuzz_host::fail("fuzz_mapdump", what); }

ftl_instance *fi;
plat_module *mod;
paging_ctx *pg;
raid1_cfg *wcfg;
nio *wnio;
u32 nm, wbs;
std::vector<u8> sound, image; // the dump: write blocks of pg->payload bytes
std::vector<u32> orig;        // the map nodes before any input

u32 crc_of(const void *p, size_t n) { return tsr_crc32_le(fi->seed, p, n); }
u8 *node_at(std::vector<u8> &d, u32 i)
{
    const u32 P = pg->payload;
    return d.data() + (size_t)(1 + pg->crc_wbs + i / pg->nodes_per_wb) * P +
           (size_t)(i % pg->nodes_per_wb) * DUMP_NODE_SIZE;
}

// The CRC blocks and the header as the shut-down writes them, each step
// as the flags ask.
void seal(std::vector<u8> &d, u8 flags)
{
    const u32 P = pg->payload;
    if (flags & 1) {
        for (u32 i = 0; i < nm; i++) {
            const u32 c = crc_of(node_at(d, i), DUMP_NODE_SIZE);
            memcpy(d.data() + P + 4 * (size_t)i, &c, 4); // the CRC blocks run on
        }
    }
    map_dump_header h;
    memcpy(&h, d.data(), sizeof(h));
    if (flags & 2)
        for (u32 j = 0; j < pg->crc_wbs && j < DUMP_MAX_CRC_WBS; j++)
            h.wb_crc[j] = crc_of(d.data() + (size_t)(1 + j) * P, P);
    if (flags & 4) h.crc = crc_of(&h.magic, sizeof(h) - 4);
    memcpy(d.data(), &h, sizeof(h));
}

std::vector<u32> map_nodes()
{
    std::vector<u32> v;
    for (u32 i = 0; i < nm; i++) {
        const u32 *n = static_cast<const u32 *>(btu_trans_get_map_node(fi, i));
        v.insert(v.end(), n, n + DUMP_NODE_SIZE / 4);
    }
    return v;
}

segment_descriptor *take_seg()
{
    for (int tries = 0; tries < 2; tries++) {
        for (u32 p = fi->pool_count; p-- > 1;)
            if (segment_descriptor *sd = btu_get_free_seg(fi, SEG_TYPE_DUMP, p, 2, 1)) return sd;
        (void)qftl_btu_wait_for_erase(fi);
    }
    return nullptr;
}

void set_words(segment_descriptor *sd, u32 idx, u32 done)
{
    spin_lock(&sd->lock);
    memset(reinterpret_cast<u8 *>(&sd->hdr) + DUMP_WORD_COMPLETE, 0, 16);
    dump_seg_word_set(sd, DUMP_WORD_INDEX, idx);
    dump_seg_word_set(sd, DUMP_WORD_COMPLETE, done);
    spin_unlock(&sd->lock);
}

void read_back(const u8 *data, size_t size)
{
    const u8 flags = data[0];
    u32 w[4];
    memcpy(w, data + 1, sizeof(w));
    data += 17;
    size -= 17;
    image = sound;
    const u32 P = pg->payload, per_seg = pg->seg_wbs;
    while (size >= 4) {
        const u32 at = data[0] | data[1] << 8 | data[2] << 16, part = at >> 22;
        const u32 first = part == 0 ? 0 : part == 1 ? P : (1 + pg->crc_wbs) * P;
        const u32 end = part == 0 ? P : part == 1 ? (1 + pg->crc_wbs) * P : (u32)image.size();
        const u32 off = first + (at & 0x3FFFFF) % (end - first);
        u32 len = data[3];
        data += 4;
        size -= 4;
        if (len > size) len = (u32)size;
        if (len > image.size() - off) len = (u32)(image.size() - off);
        memcpy(image.data() + off, data, len);
        data += len;
        size -= len;
    }
    seal(image, flags);

    // The dump segments, written as the shut-down writes them.
    std::vector<segment_descriptor *> made;
    for (u32 s = 0; s < pg->nsegs; s++) {
        segment_descriptor *sd = take_seg();
        if (!sd) break;
        made.push_back(sd);
        set_words(sd, flags & 8 ? w[0] + s : s, flags & 8 ? w[1] : 1);
        for (u32 b = s * per_seg; b < wbs && b < (s + 1) * per_seg; b++) {
            const u64 off = ((u64)sd->hdr.first_wb + b - s * per_seg) * fi->wb_size;
            u8 st = 0;
            if (raid1_write(wcfg, fi, wnio, off, image.data() + (size_t)b * P, P, 1, &st, 0))
                break;
        }
    }
    if (made.size() == pg->nsegs && (flags & 16)) {
        if (segment_descriptor *sd = take_seg()) {
            made.push_back(sd);
            set_words(sd, w[2], w[3]);
        }
    }

    // As a clean start reads it.
    btu_trans_map_dump_set_state(fi, 0);
    __atomic_fetch_and(&fi->state, ~FTL_ST_UNCLEAN, __ATOMIC_ACQ_REL);
    dump_flags = 1;
    const int rc = btu_paging_read_map_nodes(fi, 0);
    dump_flags = 0;
    __atomic_fetch_or(&fi->state, FTL_ST_UNCLEAN, __ATOMIC_ACQ_REL);

    const std::vector<u32> now = map_nodes();
    if (rc == 0) {
        if (btu_trans_map_dump_read_state(fi) != DUMP_ST_MAP_NODES) fail("no dump state");
        for (u32 i = 0; i < nm; i++)
            if (memcmp(&now[(size_t)i * 1024], node_at(image, i), DUMP_NODE_SIZE))
                fail("an installed node not as dumped");
    } else {
        if (btu_trans_map_dump_read_state(fi) != 0) fail("a refused dump's state");
        if (now != orig) fail("a refused dump left nodes installed");
    }
    // Read once: what a start found is no dump any more. (A scan that
    // refused the segments leaves them to the refused start.)
    for (segment_descriptor *sd : made) {
        spin_lock(&sd->lock);
        const bool dump = sd->hdr.type == SEG_TYPE_DUMP;
        spin_unlock(&sd->lock);
        if (dump && rc != -ENODATA) fail("a dump segment left after its read");
        if (dump) (void)btu_mark_dirty(fi, sd);
    }
    btu_trans_map_dump_set_state(fi, 0);
    for (u32 i = 0; i < nm; i++)
        if (btu_trans_add_map_node(fi, i, &orig[(size_t)i * 1024])) fail("node restore");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ncxv3::fmm_bdev *dev = fuzz_zone::up("fuzz_mapdump", 0);
    fi = dev->fi;
    mod = plat::module_find("ncxv3");
    plat::module_scope sc(mod);
    pg = static_cast<paging_ctx *>(trans_of(fi)->paging);
    if (!pg || !pg->nsegs || !pg->nodes_per_wb) fail("the zone's map cannot be dumped");
    u32 nd = 0;
    btu_trans_max_nodes(fi, &nd, &nm);
    if (nm != pg->ncrc) fail("map nodes");
    const u64 blocks = fi->device_size / fi->blk_size;
    if (100 + (u64)nm * 1024 >= blocks) fail("a zone too small for the made-up nodes");
    if (raid1_config(fi, &wcfg, pg->payload, 1, 2, nullptr, nullptr) ||
        raid1_get_write_nio(&wnio, wcfg, fi, 0))
        fail("mirrored I/O");
    orig = map_nodes();
    // A refused dump leaves the tree's map nodes zero, as a start finds them.
    for (u32 v : orig)
        if (v) fail("map nodes already written");
    // The sound dump: node i's entry k holds block 100 + 1024 i + k.
    wbs = 1 + pg->crc_wbs + (nm - 1) / pg->nodes_per_wb + 1;
    sound.assign((size_t)wbs * pg->payload, 0);
    for (u32 i = 0; i < nm; i++)
        for (u32 k = 0; k < DUMP_NODE_SIZE / 4; k++) {
            const u32 v = 100 + i * 1024 + k;
            memcpy(node_at(sound, i) + 4 * k, &v, 4);
        }
    map_dump_header h{};
    h.magic = DUMP_MAGIC;
    h.crc_wbs = pg->crc_wbs;
    h.node_wbs = (nm - 1) / pg->nodes_per_wb + 1;
    memcpy(sound.data(), &h, sizeof(h));
    seal(sound, 7);
    atexit([] {
        {
            plat::module_scope s(mod);
            raid1_put_write_nio(wnio);
            raid1_free_config(wcfg);
        }
        fuzz_zone::down("fuzz_mapdump");
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 17) return 0;
    plat::module_scope sc(mod);
    read_back(data, size);
    return 0;
}
