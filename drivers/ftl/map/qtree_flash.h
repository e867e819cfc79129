// The reverse map of an instance: a two-level flash-backed tree keyed by
// physical block. L0 nodes (one per data segment) hold one entry per block;
// every written node version gets a 32-byte record appended to a log of
// header nodes. The tree does no I/O itself: the map-segment layer hands it
// its geometry and callbacks at creation.
#pragma once

#include <cstddef>

#include "plat/kernel.h"
#include "plat/list.h"
#include "plat/sync.h"
#include "plat/wait.h"

namespace ncxcommon
{
struct debugctrl;
struct tsr_cache;
struct tsr_mempool;
} // namespace ncxcommon

namespace ncxv3
{
struct ftl_instance;

// Logical block numbers with a meaning of their own (sign-extended from 32
// bits in the small entry formats).
constexpr s64 QTF_LBN_EMPTY = -2;
constexpr s64 QTF_LBN_USB = -3; // first block of a sector-granular segment
constexpr s64 QTF_LBN_GC = -8;  // segment markers, kept as private flags only
constexpr s64 QTF_LBN_DATA = -9;

// Flash node numbers and header node numbers.
constexpr u32 QTF_NODE_NEVER = 0xFFFFFFFEu;   // never written
constexpr u32 QTF_NODE_DROPPED = 0xFFFFFFFCu; // dropped; a deletion record
constexpr s32 QTF_HDR_NONE = -3;

// Flags of an L1 entry.
enum : u16 {
    QTF_F_QUEUED = 0x1,
    QTF_F_DIRTY = 0x2,
    QTF_F_DELETE = 0x4,
    QTF_F_RELOC_DROPPED = 0x8,
    QTF_F_COMPLETE = 0x10,
    // In memory only, while a relocation runs: a virtual node whose entries
    // it placed in compacted nodes, and one it took for them.
    QTF_F_RELOC_SRC = 0x20,
    QTF_F_RELOC_NEW = 0x40,
};

// Private flags: the kind of segment a node covers.
enum : u32 {
    QTF_PRIV_GC = 1,
    QTF_PRIV_DATA = 2,
    QTF_PRIV_USB = 4,
};

// Header-node kinds.
enum : u32 {
    QTF_KIND_SYNC = 16,
    QTF_KIND_RELOC = 32,
    QTF_KIND_HDR_GC = 64,
};

// Lookup modes.
enum : u32 {
    QTF_LOOKUP_CACHE = 1,
    QTF_LOOKUP_FLASH = 16,
    QTF_LOOKUP_ASYNC = 32,
};

// Cached-node states kept in the low bits of the node pointer.
enum : uintptr_t {
    QTF_NS_NONE = 0,
    QTF_NS_READING = 1,
    QTF_NS_LOADED = 2,
    QTF_NS_FAILED = 3,
    QTF_NS_REPLAYED = 4,
    QTF_NS_MASK = 7,
};

// One written node version, appended to the header-node log.
struct __attribute__((packed)) rmap_l1_record {
    u32 crc;      // 0 in a deletion record
    u32 l1_blk;
    u32 l0_idx;
    u32 node_num; // QTF_NODE_DROPPED: deletion record
    u64 seq;      // never 0
    u16 present;
    u16 flags;    // informational
    u32 priv;
};
static_assert(sizeof(rmap_l1_record) == 32);
static_assert(offsetof(rmap_l1_record, node_num) == 12);
static_assert(offsetof(rmap_l1_record, seq) == 16);
static_assert(offsetof(rmap_l1_record, present) == 24);
static_assert(offsetof(rmap_l1_record, priv) == 28);

// Slot 0 of a header node; records follow in slots 1 to N.
struct __attribute__((packed)) rmap_header_node {
    u32 crc;   // over bytes 4 to the end of the header node
    u32 count; // records
    u32 kind;
    u32 junk[5];
};
static_assert(sizeof(rmap_header_node) == 32);

// In memory, one per L0 node of the key space.
struct qtf_l1_entry {
    uintptr_t node; // cached copy | QTF_NS_* state
    u32 crc;
    u32 l1_blk;
    u32 l0_idx;
    u32 node_num;
    u64 seq;
    u16 present;
    u16 flags;
    u32 priv;
    list_head order;
    s32 hdr_num;
    spinlock_t lock;
};

// An asynchronous node read. The lookup fills the output arrays; a start-up
// read leaves them null.
struct rmap_read_request {
    void (*fn)(ftl_instance *fi, int status, void *arg);
    void *arg;
    u32 *ns;
    u64 *lbn;
    u32 *attr;
};

constexpr u32 QTF_MAX_WU_PER_AGGR = 8;

// The parameter record of qtf_init, filled by the map-segment layer; the
// tree keeps its own copy.
struct qtf_callbacks {
    u32 node_size;
    u32 wu_size;
    u32 hdr_size;
    s32 wu_per_aggr;
    u32 min_key;
    u32 max_key;
    u32 max_real_key;
    u32 max_value;
    u32 flash_node_slots;
    u32 quarter_cache;
    u32 reserve;
    u32 cache_size;
    u64 log_start;
    u64 log_end;
    char rnd_name[32];
    char rnc_name[32];
    char rioctx_name[32];
    u32 crc_seed;
    ftl_instance *fi;
    u32 pools;
    u64 pool_bytes;
    u32 read_ctxs;
    u32 extended;
    u32 attribute;
    ncxcommon::debugctrl *dbg;
    u32 lost_slot;
    u32 slots_per_group;
    u32 lost_per_group;

    int (*mseg_read)(ftl_instance *fi, void *buf, u32 node_num, u32 crc, u32 first, u32 count,
                     rmap_read_request *rq);
    int (*mseg_write)(ftl_instance *fi, void *data, u32 *wu_nums, u32 kind);
    int (*mseg_write_hdr)(ftl_instance *fi, void *hdr, u32 *hdr_num, u32 kind);
    void (*begin_mseg_write_hdr)(ftl_instance *fi);
    void (*end_mseg_write_hdr)(ftl_instance *fi);
    int (*l1rec_read_node_log)(ftl_instance *fi, void *hdr, u32 *hdr_num);
    void (*seg_validate)(ftl_instance *fi, u32 wu);
    void (*seg_invalidate)(ftl_instance *fi, u32 wu);
    int (*l0_seg_check)(ftl_instance *fi, u32 key, u32 ns, u64 lbn, u32 w2, int reloc);
    void (*l0_seg_cache_full)(ftl_instance *fi);
    int (*process_lbn)(ftl_instance *fi, u32 key, u32 ns, u64 lbn, u32 w2, u32 attr);
    int (*mseg_node_done)(ftl_instance *fi, u32 l0_idx);
    u32 (*mseg_get_dataseg_from_key)(ftl_instance *fi, u32 key);
    void (*mseg_seg_type_update)(ftl_instance *fi, u32 seg, u32 kind);
    int (*get_sgseq_from_ndnum)(ftl_instance *fi, u32 node_num, u64 *seq);
};

// A sync or relocation aggregation buffer: whole write units of nodes
// written in one call, with a copy of each node's L1 entry.
struct qtf_aggr_buf {
    u32 cap;
    u32 fill;
    u32 kind;
    u8 *scratch;
    qtf_l1_entry *copies;
    u8 *data;
    size_t data_bytes;
};

struct qtf_sync_elem {
    list_head link;
    u32 l0_idx;
};

struct qtf_tree {
    u32 first_writes;
    u32 slots_used;
    u32 max_nodes;
    u32 real_nodes;
    u32 epn;
    u32 l1_blocks;
    u32 real_l1_blocks;
    u32 l1_per_blk;
    u64 next_seq;
    u64 log_start;
    u64 log_end;
    u32 merged;
    u32 verify_fail;
    atomic_t nodes_held;
    atomic_t collapse_state;
    u32 forced_collapses;
    u32 partial;
    u32 syncs;
    u32 reloc_reads;
    u32 reloc_l0_moved;
    u32 reloc_hdr_moved;
    u32 last_sync_nodes;
    u64 last_sync_cycles;

    // node pool
    u32 pool_slots;
    spinlock_t pool_lock;
    wait_queue_head_t pool_wait;
    u32 pool_max_used;
    u32 pool_waits;
    u8 **chunks;
    u64 *bitmap;
    u32 nchunks;
    u32 chunk_bytes;
    u32 slots_per_chunk;
    atomic_t sys_alloc;
    atomic_t sys_free;

    qtf_callbacks p;
    u32 esize;

    qtf_aggr_buf sync_ab;
    qtf_aggr_buf reloc_ab;
    u8 *sync_hdr;
    u8 *reloc_hdr;
    u32 recs_per_hdr;

    list_head order_list;
    spinlock_t sync_lock;
    list_head sync_list;
    ncxcommon::tsr_cache *elem_cache;
    ncxcommon::tsr_mempool *elem_pool;

    u32 del_req;
    u32 del_sync;
    u32 del_ovwr;
    u32 del_done;

    // virtual nodes (sparse configuration)
    spinlock_t vlock;
    u32 vfree;
    u32 vcount;
    u32 first_lost;
    u64 *vbitmap;
    s32 vcur;
    s32 vlast_reloc;
    u32 vpos;
    u8 *vread_buf;
    u8 *vnode;
    u32 vplaced;
    s32 vbuild; // the node the one under construction becomes (-1 none)
    s32 vspare; // reserved for its overflow (-1 none)
    u64 vtaken, vfreed, vfull, vgc, vinval, vreclaimed;

    qtf_l1_entry **l1;
};

// Creation and accessors.
int qtf_init(qtf_tree **out, const qtf_callbacks *p);
void qtf_deinit(qtf_tree *t);
u32 qtf_l0_entry_size(u32 extended, u32 attribute);
u32 qtf_entries_per_node(const qtf_tree *t);
u32 qtf_max_nodes(const qtf_tree *t);
u32 qtf_get_cur_l0_nodes(qtf_tree *t);
int qtf_is_l0_node_pressure(qtf_tree *t);
u64 qtf_mem_usage(qtf_tree *t);
int qtf_get_node_info(qtf_tree *t, u32 idx, u32 *crc, u32 *node_num, u64 *seq, s32 *hdr_num,
                      u16 *entries, u16 *flags, u32 *priv);
void qtf_get_seqs(qtf_tree *t, u64 *start, u64 *last);
void qtf_init_entries(qtf_tree *t, void *entries, u32 count);
int qtf_check_init_entries(qtf_tree *t, const void *entries, u32 count);
int qtf_check_crc32(qtf_tree *t, void *buf, u32 expected, int hdr, u32 *computed);
void *alloc_l0_node(qtf_tree *t, int sys_ok);
void qtf_free_l0_node(qtf_tree *t, void *node);
void fix_node_endianess(qtf_tree *t, void *node);
void fix_hdnode_endianess(qtf_tree *t, void *hdr);

// Updates, lookups and sync.
int qtf_modify(qtf_tree *t, u32 key, u32 old_key, u32 ns, u64 lbn, u32 w2, int replay);
int __qtf_add(qtf_tree *t, u32 key, u32 old_key, u32 ns, u64 lbn, u32 w2, int replay);
// Empties a real key's entry when it still names (ns, lbn) and queues its
// node for the next sync: 0, or -12.
int qtf_drop_key(qtf_tree *t, u32 key, u32 ns, u64 lbn);
int qtf_del_node(qtf_tree *t, u32 key);
int qtf_lookup(qtf_tree *t, u32 key, u32 count, u32 *ns, u64 *lbn, u32 *attr, u32 mode,
               rmap_read_request *rq);
int qtf_complete_rmap_read(qtf_tree *t, u32 first, u32 count, u32 *ns, u64 *lbn, u32 *attr,
                           void *buf, int status);
int qtf_sync(qtf_tree *t);
void qtf_validate_cache(qtf_tree *t);
int qtf_get_dataseg_flags(qtf_tree *t, u32 pbn);
// Every live node stored in map-segment write units [first, first + count)
// read, its stale entries emptied (slot 9) and written anew through the
// layer, with its records: 0 or the first error (the nodes moved by then
// keep their new places). `use_sync`: the sync's buffers.
int qtf_relocate_wnode_range(qtf_tree *t, u32 first, u32 count, int use_sync);
// The latest record of every node written again, in log order, from the
// next sequence number on, which becomes the log's start: older header
// nodes hold nothing live afterwards. 0 or the first write error.
int qtf_gc_hdr(qtf_tree *t);
int qtf_next_cache_val(qtf_tree *t, u32 *cursor, u32 *ns, u64 *lbn, u32 *attr);
// The tree's statistics as text into `buf` (at most `size` bytes with the
// terminating NUL): the characters written.
int qtf_dump(qtf_tree *t, char *buf, size_t size);

// Start-up read (qtree_flash_read.cc): the header-node log into the L1
// table and, with read_nodes, every node's entries through process_lbn.
// 0, -EINVAL for an inconsistent log, -EIO for a log that ends short of its
// end marker or a node that cannot be read, or the layer's error.
int qtf_read_log(qtf_tree *t, int read_nodes);
int read_l0_nodes(qtf_tree *t);

// Shared by the tree's own units.
namespace qtf_detail
{
qtf_l1_entry *l1e(qtf_tree *t, u32 idx);
bool cached(const qtf_l1_entry *e);
u8 *node_ptr(const qtf_l1_entry *e);
u64 get_lbn(const qtf_tree *t, const u8 *node, u32 slot); // sign-extended
u32 get_ns(const qtf_tree *t, const u8 *node, u32 slot);
u32 get_w2(const qtf_tree *t, const u8 *node, u32 slot);
bool is_empty(const qtf_tree *t, const u8 *node, u32 slot);
void set_empty(const qtf_tree *t, u8 *node, u32 slot);
// Every node slot of an aggregation buffer emptied: a unit written with
// fewer nodes than it holds carries empty nodes in the rest, which the
// map-segment layer compacts like the others.
void empty_aggr_data(qtf_tree *t, qtf_aggr_buf *ab);
// Entries a virtual node holds when complete, and the position of its
// k-th (the lost slots of every group skipped).
u32 virt_capacity(const qtf_tree *t);
u32 virt_position(const qtf_tree *t, u32 k);
} // namespace qtf_detail
} // namespace ncxv3
