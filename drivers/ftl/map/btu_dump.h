// The map dump: at a clean shut-down the map nodes of the radix tree (the
// L0 nodes that hold the map keys, where the saved data nodes lie) go with
// a CRC each and a header into up to four dump segments, mirrored; the next
// start-up checks them and installs them before the rebuild.
#pragma once

#include <cstddef>

#include "plat/kernel.h"

namespace ncxv3
{
struct ftl_instance;
struct segment_descriptor;
struct raid1_cfg;
struct nio;
struct trans_ctx;

#define DUMP_MAGIC 0xABCD1234u
#define DUMP_MAX_SEGS 4u
#define DUMP_MAX_CRC_WBS 8u
#define DUMP_NODE_SIZE 4096u

// Bit 0x1 reads the dump at start-up, bit 0x2 writes it at shut-down
// (default 0: see btu_dump.cc).
extern int dump_flags;

// Translation dump state.
#define DUMP_ST_MAP_NODES 0x1u  // map nodes installed from a dump
#define DUMP_ST_SAVED 0x2u      // data nodes saved: the map is frozen
#define DUMP_ST_DATA_NODES 0x8u // data nodes read back (with 0x1: 9)
#define DUMP_ST_SAVING 0x20u    // data-node save in progress

// Write block 0 of a dump.
struct __attribute__((packed)) map_dump_header {
    u32 crc; // bytes 4 to 51, the instance seed
    u32 magic;
    u32 reserved;
    u32 crc_wbs;
    u32 node_wbs;
    u32 wb_crc[DUMP_MAX_CRC_WBS];
};
static_assert(sizeof(map_dump_header) == 52);
static_assert(offsetof(map_dump_header, crc_wbs) == 12);
static_assert(offsetof(map_dump_header, node_wbs) == 16);
static_assert(offsetof(map_dump_header, wb_crc) == 20);

// Dump-segment words in the segment header record.
#define DUMP_WORD_COMPLETE 32u
#define DUMP_WORD_INDEX 36u

struct paging_ctx {
    u32 wb_idx;  // write block in the current dump segment
    u32 nsegs;   // dump segments a dump takes (0: this map cannot be dumped)
    u32 cur_idx; // index of the current dump segment
    u32 ncrc;    // map nodes
    u32 payload; // bytes one write block carries
    u32 crc_wbs; // write blocks of CRCs
    u8 *buf;     // one payload (this and the I/O below made at first use)
    u32 *crc;    // per map node
    u32 crc_bytes;
    segment_descriptor *seg[DUMP_MAX_SEGS];
    segment_descriptor *cur;
    raid1_cfg *rcfg, *wcfg;
    nio *rnio, *wnio;
    map_dump_header hdr;
    u32 data_nodes, first_slot, nodes_per_wb;
    u32 seg_wbs; // write blocks used of each dump segment: all of them
};

// With the translation context: 0 or -12.
int btu_paging_init(ftl_instance *fi);
void btu_paging_deinit(ftl_instance *fi);
// The same on a context its instance no longer holds.
void btu_paging_free(trans_ctx *t);
// 0, -2 no dump, -61 a dump segment with invalid data, -5 a check failed,
// or the mirrored read's error.
int btu_paging_read_map_nodes(ftl_instance *fi, int flags);
void btu_paging_dump_map_nodes(ftl_instance *fi);
// Checks of a node and of a run of nodes against the CRC array: 0 or -5.
int validate_map(ftl_instance *fi, u32 index, const u32 *node, u32 node_size, u32 data_nodes,
                 u32 map_nodes, u32 crc);
int validate_map_nodes(ftl_instance *fi, paging_ctx *pg, const u8 *buf, u32 first, u32 node_size,
                       u32 count, u32 data_nodes, u32 map_nodes);
// The segment header's dump words.
u32 dump_seg_word(const segment_descriptor *sd, u32 byte);
void dump_seg_word_set(segment_descriptor *sd, u32 byte, u32 v);

// ---- node access of the radix tree (the sparse map has none: -22 / null)
int btu_trans_add_data_node(ftl_instance *fi, u32 index, const void *node);
int btu_trans_add_map_node(ftl_instance *fi, u32 index, const void *node);
void *btu_trans_get_data_node(ftl_instance *fi, u32 index);
void *btu_trans_get_map_node(ftl_instance *fi, u32 index);
u32 btu_trans_map_start(ftl_instance *fi);
u32 btu_trans_map_end(ftl_instance *fi);
u32 btu_trans_get_l2_map_key_start_allign(ftl_instance *fi);

} // namespace ncxv3
