// A tap on the metadata-log writer for instances built by hand (no card):
// every batch the writer would write is taken here instead, with the ring
// slots its records carry, and may be failed on demand.
#pragma once

#include <vector>

#include "btu_mtseg.h"

namespace ncx_test
{
using namespace ncxv3;

// One slot as the writer took it.
struct map_ring_slot {
    map_update_entry e;
    map_update_cb cb;
    u32 old_pbn, caller_class;
};
struct mtlog_applied {
    map_ring_slot slot;
    int status; // what the write gave the slot
};
struct mtlog_tap_counts {
    u64 durable;            // slots taken by the tap
    u64 reserved, returned; // credits taken, given back
    u64 served;             // retention and commit requests served
    u32 reserved_slots;     // handed out, not yet taken by the writer
};

// Routes the writer's batches to the tap (on) or to the card (off).
void mtlog_tap_install(bool on);
std::vector<mtlog_applied> mtlog_tap_applied(ftl_instance *fi);
// The record bytes of every batch the tap took, in order.
std::vector<std::vector<u8>> mtlog_tap_batches(ftl_instance *fi);
mtlog_tap_counts mtlog_tap_counts_of(ftl_instance *fi);
// What the tap answers for the batches from now on (0: written).
void mtlog_tap_set_write_status(ftl_instance *fi, int status);
// -EAGAIN: btu_mtlog_reserve_entries refuses; 0: it takes credits again.
void mtlog_tap_set_reserve_result(int result);

} // namespace ncx_test
