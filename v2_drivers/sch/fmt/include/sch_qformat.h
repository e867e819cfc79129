// The scheduler's part of a second-generation card's format record
// ("qformat", from byte 53 of the port's record buffer; little-endian):
// header, device configuration, slice identities, zone entries, the FTL's
// meta areas, and the software data fields behind them. Callers hold the
// device's format-record semaphore (fmt_sem) around every operation here,
// except ndm_read_meta_area and ndm_write_meta_area, which take it.
#pragma once

#include "plat/kernel.h"

#include "fmm_debug.h"
#include "port_card.h"
#include "sdf.h"

namespace ncxv2
{

// Offsets in the scheduler part.
inline constexpr u32 QF2_ID_OFF = 0;          // u16, always 1
inline constexpr u32 QF2_VERSION_OFF = 2;     // u16
inline constexpr u32 QF2_TIME_OFF = 4;        // u32 seconds
inline constexpr u32 QF2_HDR_CRC_OFF = 40;    // over 0-39
inline constexpr u32 QF2_ZONES_OFF = 44;      // u16; the data CRC covers from here
inline constexpr u32 QF2_BI_OFF = 46;         // u16
inline constexpr u32 QF2_TEXT_OFF = 48;       // 5 bytes, "10"
inline constexpr u32 QF2_SLICE_ID_OFF = 53;   // 16 x 32 bytes
inline constexpr u32 QF2_ZONE_OFF = 565;      // 8 x 12 bytes
inline constexpr u32 QF2_META_OFF = 661;      // 8 x 128 bytes
inline constexpr u32 QF2_DATA_CRC_OFF = 1685; // over 44-1684
inline constexpr u32 QF2_SDF_OFF = 1689;
inline constexpr u32 QF2_ID = 1;
inline constexpr u32 QF2_VERSION = 9;
inline constexpr u32 QF2_HDR_CRC_SEED = 0;
inline constexpr u32 QF2_DATA_CRC_SEED = 0;
inline constexpr u32 QF2_SLICE_ID_LEN = 32;
inline constexpr u32 QF2_SLICE_IDS = 16;
inline constexpr u32 QF2_ZONE_LEN = 12;
inline constexpr u32 QF2_ZONES = 8; // physical zones the record holds
inline constexpr u32 QF2_META_LEN = 128;
inline constexpr u32 QF2_MAX_CONTROLLERS = 2;
static_assert(QF2_SLICE_ID_OFF + QF2_SLICE_IDS * QF2_SLICE_ID_LEN == QF2_ZONE_OFF);
static_assert(QF2_ZONE_OFF + QF2_ZONES * QF2_ZONE_LEN == QF2_META_OFF);
static_assert(QF2_META_OFF + QF2_ZONES * QF2_META_LEN == QF2_DATA_CRC_OFF);
static_assert(QF2_DATA_CRC_OFF + 4 == QF2_SDF_OFF);

// Zone entry, at QF2_ZONE_OFF + 12 x physical zone.
struct __attribute__((packed)) qf2_zone_entry {
    u16 bi; // twice the zone's columns
    u8 unwritten[2];
    u32 rps;
    u32 slice_mask; // the low 32 bits of the zone's mask
};
static_assert(sizeof(qf2_zone_entry) == QF2_ZONE_LEN);
static_assert(offsetof(qf2_zone_entry, rps) == 4 && offsetof(qf2_zone_entry, slice_mask) == 8);

// What the port hands the scheduler of the card (its nand_params) as far as
// the format record uses it.
#define QF2_NP_DIEID_CHECK 0x1u // compare die identities at zone set-up
#define QF2_NP_SLICE_IDS 0x2u   // slice identities kept in the record
struct qformat_nand_params {
    u32 flags;
    u32 subchans_per_chan;
    u32 chans_per_slice;
    u32 slices_per_fm; // slices per flash module
    u32 controllers;
    u8 mc_slices[64][2];                 // the two slices of each meta-channel
    u32 gen_code;                        // controller generation code
    u64 ctl_slices[QF2_MAX_CONTROLLERS]; // each controller's slices
};
// The port's answers on them.
bool tsr_nand_is_v2(const qformat_nand_params *p);
int tsr_nand_abs_slice_to_controller(const qformat_nand_params *p, u32 slice);

struct qformat_dev;

// The fields of a zone descriptor used here.
struct qformat_zone {
    u32 pzone; // physical zone number: index of its entry and meta area
    const char *name;
    qformat_dev *dev;
    u32 bi_half; // BI / 2
    u32 rps;
    u64 slice_mask;
    int format_recorded; // its entry in the record is current
    int phys_valid;
};

// The fields of a device instance used here.
struct qformat_dev {
    u32 drive;         // 0-23: drive letter 'a' + drive
    int format_valid;  // the stored part is in use
    int format_loaded; // the stored part passed its CRC and version checks
    int old_version;   // a stored part below version 9 was found
    port_card *card;
    qformat_nand_params np;
    const char *serial;
    const char *name;
    u32 def_bi_half;
    u32 def_rps;
    u32 def_slices;
    u64 free_mc;                          // free meta-channels
    u64 ctl_free_mc[QF2_MAX_CONTROLLERS]; // the same per controller
    u64 present_slices;
    u8 *part; // the scheduler part: port record buffer + 53
    u32 part_len;
    u32 zone_count;
    qformat_zone *zones[QF2_ZONES];
    u64 slice_size;
    ncxcommon::debugctrl *dbg;
    u32 frozen;
    semaphore fmt_sem; // count 1
    sdf_state sdf;
};

struct dev_format_request {
    u32 zones;
    u32 bi;
    u32 rps;
    u32 init_config;
    u64 changed_slices;
};
struct zone_config_entry {
    u32 bi;
    u32 slices;
    u32 rps;
};
// A configure request's zones: entry z for physical zone z.
struct zone_config {
    u32 count;
    const zone_config_entry *entries;
};
struct zone_format_info {
    u32 bi;
    u32 rps;
    u64 slice_mask;
    u64 missing_slices;
};
struct partition_summary_entry {
    u64 start;
    u64 size;
    u64 slice_mask;
    u64 unused;
    u64 bi;
};
struct partition_summary {
    u64 zones;
    partition_summary_entry zone[QF2_ZONES];
};
static_assert(sizeof(partition_summary) == 8 + QF2_ZONES * 40);

// The scheduler part of the port's record buffer and the semaphore; the
// rest the caller fills.
void qformat_dev_attach(qformat_dev *dev, port_card *card);

void ndm_update_dev_qformat_hdr(qformat_dev *dev);
// 0, or -22 for a zone whose physical number lies past the record's zones.
int ndm_make_dev_qformat(qformat_dev *dev);
// 0, or -22 for a position (or physical zone) out of range.
int ndm_make_zone_qformat(qformat_dev *dev, int pos);
int ndm_persist_qformat(qformat_dev *dev);
// 0 or -22 (nothing copied); a write persists and returns its result.
int ndm_qformat_read_meta_area(qformat_zone *zone, void *buf, int offset, int length);
int ndm_qformat_write_meta_area(qformat_zone *zone, const void *buf, int offset, int length);
// The same under the device's format-record semaphore: the FTL's entries.
int ndm_read_meta_area(qformat_zone *zone, void *buf, int offset, int length);
int ndm_write_meta_area(qformat_zone *zone, const void *buf, int offset, int length);
int ndm_qformat_update_sliceids(qformat_dev *dev, u64 slices);
void ndm_validate_zone_phys_config(qformat_zone *zone, int *valid);
u64 ndm_gen_default_slicemask(qformat_dev *dev, u32 pzone, u32 slices);
int validate_get_dev_format(qformat_dev *dev, dev_format_request *req, int *format_valid,
                            int *format_loaded, int *old_version);
// `config` may be null. 0, -12 without slices, -22 for a zone past the
// record's.
int validate_get_zone_format(qformat_dev *dev, u32 pzone, zone_format_info *info, int *zone_valid,
                             const zone_config *config);
void ndm_get_diags_info(qformat_dev *dev, partition_summary *sum);

// The software data fields of the card, behind the zones' meta areas.
int qformat_init_sdf(qformat_dev *dev);

// A NOR store's layout version, kept as a u16 in a software data field: 1 on
// cards whose channels are remapped (devices 0x41, 0x43), 0 elsewhere.
bool layout_remapped(const port_card *card);
struct layout_verdict {
    u32 target;    // the layout this card uses
    u32 version;   // the layout the stored tables are in
    bool convert;  // layout 0 stored on a remapped card
    bool mismatch; // a stored version other than the target: refuse
    u16 stored;
};
layout_verdict read_layout_version(qformat_dev *dev, u32 sdf_id);
// Records `version` and commits the fields.
int write_layout_version(qformat_dev *dev, u32 sdf_id, u32 version);

} // namespace ncxv2
