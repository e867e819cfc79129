// The namespace table of an FTL instance: per namespace its flags, owner,
// capacities, key ranges and counts of mapped blocks per attribute; set-up,
// drop, deletion and the rebuild of the counts at bring-up. 1024 entries
// when the instance runs the sparse map, else one (namespace 0, the whole
// device). The table hangs off the instance (fi->mod[FTL_MOD_NS]).
#pragma once

#include "key_range.h"
#include "proc_reg.h"

namespace ncxv3
{
struct ftl_instance;

#define NS_MAX_SPARSE 1024
#define NS_ATTRS 5
#define NS_RESERVED_ID 0xFFFFu

#define NS_F_VALID 0x01u
#define NS_F_QUORL 0x02u
#define NS_F_QUORL2 0x04u
#define NS_F_OWNED 0x08u
#define NS_F_DELETE 0x10u
#define NS_F_SDL 0x20u
#define NS_F_TAZO 0x40u
#define NS_F_PLENX 0x80u

struct namespace_entry {
    u32 flags;
    u32 mode;                           // 0: equal key ranges in an array, else any sizes in a tree
    u32 kr_count;                       // 0: none
    u64 size;                           // blocks
    u64 kr_size;                        // blocks per key range (array mode), all ones in tree mode
    u64 dirty_capacity, total_capacity; // blocks
    s32 dirty_cache;
    key_range *key_ranges;
    s32 attr_count[NS_ATTRS]; // mapped blocks per attribute (atomic)
    s32 valid_count;          // mapped blocks (atomic)
    u64 cap_drop;
    u32 clean_range_attr, dirty_range_attr;
};

struct namespace_table {
    namespace_entry *entries;
    u32 max_namespaces;
    u32 needs_delete;
    ncxcommon::proc_reg reg; // "ns_info"
    u32 reg_up;
};

struct ns_setup_params {
    u8 all_dirty;
    u8 mode;
    s32 nsid;
    u32 kr_count;
    ftlkr *ranges;                            // kr_count, ascending, keys in blocks
    u64 size, total_capacity, dirty_capacity; // bytes
};

typedef void (*qns_delete_cb)(ftl_instance *fi, u32 nsid);

namespace_table *btu_ns_table(ftl_instance *fi);
// The ids the table holds; before the table is made, those the sparse
// mode may hold.
u32 btu_ns_max(ftl_instance *fi);

// ---- set-up and tear-down
int btu_ns_init(ftl_instance *fi);
void btu_ns_deinit(ftl_instance *fi);
int btu_ns_setup(ftl_instance *fi, const ns_setup_params *p, int create);
int btu_ns_modify(ftl_instance *fi, const ns_setup_params *p);
int btu_ns_drop(ftl_instance *fi, u32 nsid, ftlkr *ranges_out);
int btu_ns_delete(ftl_instance *fi, u32 nsid, int now);
void btu_ns_delete_scan(ftl_instance *fi);
int btu_ns_finalize_namespaces(ftl_instance *fi);
int btu_ns_register_qns_delete_callback(qns_delete_cb cb);
void btu_ns_unregister_qns_delete_callback();

// ---- owner and defaults. Every call taking a namespace id checks it
// against the table: an id beyond it (or an instance without a table)
// changes nothing and reads as an absent namespace.
void btu_ns_owner_quorl(ftl_instance *fi, u32 nsid);
void btu_ns_owner_plenx(ftl_instance *fi, u32 nsid);
void btu_ns_owner_tazo(ftl_instance *fi, u32 nsid);
void btu_ns_sdl(ftl_instance *fi, u32 nsid, int on);
void btu_ns_def_attr(ftl_instance *fi, u32 nsid, u32 dirty_attr, u32 clean_attr);

// ---- queries
u32 btu_ns_get_kr_num(ftl_instance *fi, u32 nsid);
u64 btu_ns_get_size(ftl_instance *fi, u32 nsid);
u64 btu_ns_get_total_capacity(ftl_instance *fi, u32 nsid);
u64 btu_ns_get_dirty_capacity(ftl_instance *fi, u32 nsid);
int btu_ns_quorl_enabled(ftl_instance *fi, u32 nsid);
int btu_ns_strict_dirty_limit(ftl_instance *fi, u32 nsid);
int btu_ns_in_delete(ftl_instance *fi, u32 nsid);
int is_ns_valid(ftl_instance *fi, u32 nsid);
// 1 for namespace 0, else 1 when the namespace's dirty ranges are cached;
// 0 for a namespace not owned by the caching feature.
int btu_ns_is_dirty_cache(ftl_instance *fi, u32 nsid);
void *btu_get_kr_handle_from_nsid(ftl_instance *fi, u32 nsid);
u32 btu_ns_valid_fb_count(ftl_instance *fi, u32 nsid);
u32 btu_ns_attr_fb_get(ftl_instance *fi, u32 nsid, u32 attr);

// ---- counters the map, GC and write paths move (atomic)
void btu_ns_valid_fb_inc(ftl_instance *fi, u32 nsid);
void btu_ns_valid_fb_dec(ftl_instance *fi, u32 nsid);
void btu_ns_attr_fb_inc(ftl_instance *fi, u32 nsid, u32 attr);
void btu_ns_attr_fb_dec(ftl_instance *fi, u32 nsid, u32 attr);
void btu_ns_attr_fb_set(ftl_instance *fi, u32 nsid, u32 attr, s32 value);
void btu_ns_cap_drop_inc(ftl_instance *fi, u32 nsid);

// `v` in the largest binary unit it reaches ("3GiB"), then `end`.
void print_large_num(seq_file *m, u64 v, const char *end);

} // namespace ncxv3
