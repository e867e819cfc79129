// The NOR partition layer: at most twelve numbered partitions per card,
// opened by (device, partition) and read, written and erased by byte offset.
// A normal partition is a plain window onto its NOR range; an enhanced one
// keeps each logical erase block (LEB) in a physical one (PEB) with a 40-byte
// trailer and rewrites it onto a spare PEB, so an interrupted update never
// destroys the previous copy. Also the per-card statistics registers and one
// registry slot for the upper layer that hears of every partition.
//
// Devices are gateway indexes 0 to 23. All calls may sleep.
#pragma once

#include <span>

#include "fmm_debug.h"
#include "plat/kernel.h"
#include "ynor.h"

namespace NCX_NS
{

#define ENOR_MAX_DEVICES 24
#define ENOR_MAX_PARTS 12
#define ENOR_TRAILER_SIZE 40
#define ENOR_TRAILER_FORMAT 3
#define ENOR_TRAILER_MAGIC 0x12345ABCu

#define ENOR_CAP_ENHANCED 0x1ull
#define ENOR_OPT_WRITE_ENABLED 0x1ull
#define ENOR_IOCTL_SET_OPTIONS 1
#define ENOR_IOCTL_VERSION 1

// Partition numbers of the records the driver keeps in NOR.
#define ENOR_PART_V2_IMAGE 0
#define ENOR_PART_V2_SECONDARY_IMAGE 1
#define ENOR_PART_PECOUNTS 2
#define ENOR_PART_BB 3
#define ENOR_PART_DIEID 4
#define ENOR_PART_SERIAL_INFO 6
#define ENOR_PART_QFORMAT 7
#define ENOR_PART_DIAGS 8
#define ENOR_PART_OEM_INFO 10
#define ENOR_PART_OPTION_ROM 11

// The trailer at the end of every PEB of an enhanced partition.
struct __attribute__((packed)) enor_trailer {
    u32 format;
    u32 data_crc; // tsr_crc32_le(0, the LEB's data)
    u32 leb;
    u32 sequence;
    u8 zero[16];
    u32 trailer_crc; // tsr_crc32_le(0, bytes 0 to 31)
    u32 magic;
};
static_assert(sizeof(enor_trailer) == ENOR_TRAILER_SIZE);
static_assert(offsetof(enor_trailer, leb) == 8 && offsetof(enor_trailer, trailer_crc) == 32 &&
              offsetof(enor_trailer, magic) == 36);

struct enor_device;
struct enor_partition;
typedef enor_partition *enor_handle;

struct enor_part_fns {
    int (*read)(enor_partition *p, void *buf, u64 off, u64 len);
    int (*write)(enor_partition *p, const void *buf, u64 off, u64 len);
    int (*erase)(enor_partition *p, u64 off, u64 len);
    int (*nonbuf_write)(enor_partition *p, const void *buf, u64 off, u64 len);
};

struct enor_leb_map {
    s32 peb; // -1: never written
    u32 sequence;
};

struct enor_part_stats {
    u32 read_ops, write_ops, erase_ops;
    u64 read_bytes, write_bytes, erase_bytes;
    u32 read_errs, write_errs, erase_errs;
    u32 enh_erases;
    u32 rmw;
};

struct enor_partition {
    enor_device *dev;
    u32 num;
    u32 present;
    u64 options; // ENOR_OPT_*
    u64 capmask; // ENOR_CAP_*
    nor_partition_desc *chip_part;
    char name[21];
    semaphore lock; // serialises the partition's operations
    const enor_part_fns *fns;
    const nor_chip_fns *chip_fns;
    u64 usable;
    u64 peb_size;
    u64 leb_size;
    u64 read_unit, write_unit;
    u32 peb_count, leb_count;
    // Enhanced only.
    enor_leb_map *map;
    u32 *spare;     // per PEB, nonzero: spare
    u32 next_spare; // where the search for a spare PEB starts
    u8 *block_buf;  // one PEB, page pool
    enor_part_stats stats;
};

struct enor_device {
    u32 num;
    u32 ready;
    char name[8];
    enor_partition parts[ENOR_MAX_PARTS];
    ncxcommon::debugctrl *dbg;
    ncxcommon::proc_reg regs[3]; // "enor_info", "enor_stats", "enor_map"
    u32 optimes; // the chip driver's "enor_optimes" is registered too
};

struct enor_part_params {
    u64 capmask;
    u64 leb_size;
    u64 read_unit;
    u64 write_unit;
    u64 usable;
    char name[30]; // "<device>-<partition>", e.g. a-qformat
};

struct enor_ioctl_req {
    u32 op;      // ENOR_IOCTL_SET_OPTIONS
    u32 version; // ENOR_IOCTL_VERSION
    u64 value;
};

// Callbacks of the upper layer: init per present partition when a device
// becomes ready (or at registration), cleanup once per device with
// partition -1 when it goes. Init runs with the registry mutex held: it must
// not register or unregister.
typedef int (*enor_cb_fn)(u32 dev, u32 part, void *data);

void enor_module_global_init(void);
void enor_module_global_cleanup(void);

int enor_init(u32 dev, u8 __iomem *csr, pci_dev *pdev);
int enor_cleanup(u32 dev, pci_dev *pdev);
// The card of `dev` is known gone: its partitions answer -ENODEV at once.
void enor_card_gone(u32 dev);

int enor_open(u32 dev, u32 part, enor_handle *out);
void enor_close(enor_handle h);
int enor_getparams(enor_handle h, enor_part_params *out);
int enor_read(enor_handle h, void *buf, u64 off, u64 len);
int enor_write(enor_handle h, const void *buf, u64 off, u64 len);
int enor_nonbuf_write(enor_handle h, const void *buf, u64 off, u64 len);
int enor_erase(enor_handle h, u64 off, u64 len);
int enor_ioctl(enor_handle h, enor_ioctl_req *req);

int enor_register_cb(enor_cb_fn init, enor_cb_fn cleanup, void *data);
int enor_unregister_cb(enor_cb_fn init, enor_cb_fn cleanup);

int enor_init_stats(u32 dev, ncxcommon::debugctrl *feature);
void enor_cleanup_stats(u32 dev);

// Card callbacks of the NOR-only submodule E (init and stop of gw_ops). The
// stop returns the NOR layer's refusal, with the card's registers left
// mapped for its NOR device; the submodule's exit tries once more.
int enor_init_cb(int index);
int enor_cleanup_cb(int index);

// Submodule E's start and exit: they claim and release the device ids of
// the module's port_gen record.
int enor_module_init(void);
void enor_module_shutdown(void);
// Claims `ids` for the NOR-only callbacks, in order. On a refusal the ids
// claimed so far are released in reverse order and the refusal returned.
int enor_register_ids(std::span<const u32> ids);
// Releases `ids` in reverse order; every id is tried.
void enor_unregister_ids(std::span<const u32> ids);

} // namespace NCX_NS
