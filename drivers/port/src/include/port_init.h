// Card bring-up, completion and shut-down: the three card callbacks the port
// submodule hands to the common module, the controller geometry they run,
// the default interrupt handling, and the module-wide state of the drives.
#pragma once

#include "plat/kernel.h"
#include "plat/seq_file.h"

#include "hwdef/gw_watermark.h"
#include "port_card.h"

namespace NCX_NS
{
using namespace ncx_hw;

// ---- module-wide state (indexed by drive id = gateway index)
extern port_card *name_to_fc[PORT_MAX_DRIVES];   // from NOR open to shut-down
extern void *active_busif_priv[PORT_MAX_DRIVES]; // key of each detected drive
extern u64 detected_gw_mask;                     // atomic bit set
// Serialises bring-up, completion, shut-down and management of one drive.
// The port submodule's start initialises them (count 1).
extern semaphore port_config_mutex[PORT_MAX_DRIVES];

// ---- tunables (build-time values, not module parameters)
extern u32 enable_V1;         // 1
extern u32 turbo;             // 0; at most 4
extern u32 pcie_pkt_size;     // 128; 64, 128 or 256 (anything else is reset to 128)
extern u32 temp_enable;       // 1
extern u32 dieid_check;       // 1
extern u64 user_slice_mask;   // 0: every working slice
extern u32 sim_3ch_per_slice; // by generation (port_gen.sim_3ch_default)
extern u32 read_retry_type;   // 1
extern u32 enable_cram;       // 1

// ---- upper-layer callback slots (kept and written by the registration of
// the port services, read here at card start and stop without a lock)
typedef int (*sch_init_callback_fn)(u32 drive_id, port_card *card, void *data);
typedef int (*sch_cleanup_callback_fn)(u32 drive_id);
struct sch_port_callbacks {
    sch_init_callback_fn init_callback;
    void *init_callback_data;
    sch_cleanup_callback_fn cleanup_callback;
};
extern sch_port_callbacks sch_callbacks;

// ---- the card callbacks (gw_ops of the generation's device ids)
int chip_init_lock(int key);          // init
int chip_complete_init_lock(int key); // start
int chip_shutdown_lock(int key);      // stop

// Each generation's own sequences (the third's in port/gen3), which the
// wrappers reach through port_gen. Bring-up proper: 0, a negative errno, or
// 1 when a controller has fewer than two working slices. `flag` is the lock
// argument of gw_get_params: 0 inside the common module's callbacks, 1 when
// the port restarts a drive itself.
int chip_init(int key, int flag);
int chip_complete_init(int key, int lock);
// Teardown of a listed card: 0, or the NOR layer's error with the card kept
// whole and still listed.
int chip_shutdown(port_card *card, int lock);

// Handler of the card's default interrupt table {default_isr, card}.
void default_isr(void *card);
// 0, or -EINTR when a controller reports a CRAM error after enabling.
int image_scrub_intr_control(port_card *card, int enable);

// Releases a listed card that never completed, or whose stop could not
// finish, as shut-down does (the upper layer is not asked). `lock` as for
// chip_shutdown. 0 or the NOR layer's error.
int release_card(port_card *card, int lock);
// Releases every card still listed: for the port submodule's exit, after
// gw_unregister_cb, so that nothing of the driver stays registered in the
// common module (cards whose bring-up stopped half way, cards whose stop
// failed).
void port_release_cards(void);
// The port's module state at load (callback and config locks, microcode
// tables, the NOR layer's registry) and its release at unload (the cards
// left listed, the NOR registry): the same on every generation.
void port_module_state_init(void);
void port_module_state_release(void);

// The interrupt callback of the card callbacks: `priv` is the card's
// port_card. 1 when taken, 0 without a card (an interrupt before start).
int chip_handle_interrupt_pardix20(void *priv, ncxcommon::gw_entry *entry);
// ---- bring-up steps both generations take (port_init.cc)
// The gateway parameters, the drive id (0-23) and name, the PCI device, and
// the zero-filled card holding them; null with *rc on failure (nothing
// allocated).
port_card *new_port_card(int key, int flag, int *rc);
// BAR 0 mapped (at least `span` bytes; *mapped set once it is), memory
// space enabled, the PCI device id read. 0, -ENODEV or -EINVAL.
int map_port_card(port_card *card, u64 span, bool *mapped);
// The card's family: the newer one's slices, controllers (from the board
// id `read_board_id` gives) and each controller's share of BAR 0, at least
// `span`; the older one's only while enable_V1 allows it. 0, -ENODEV or
// -ENOSYS, each logged.
int set_card_family(port_card *card, bool newer, u64 (*read_board_id)(port_card *), u64 span);
// The card's debug feature, its serial lines, the NOR listing registers
// (*stats set once they are; `stats_msg`: their failure is logged), the
// 16 KB ring and the turbo check. 0 or the failing step's code.
int register_card_feature(port_card *card, bool *stats, bool stats_msg);
// The card's NOR: enor_init, partitions 7 (its usable length to qf.len), 4
// and 6. 0, or the failing call's code with nothing of the NOR left.
int open_card_nor(port_card *card);
// The OEM record (current family), the serial record and its CRC, the OEM
// information (the defaults when there is no usable record), the card's
// serial number linked to it, and the revision-E flag. Reports only.
void read_card_records(port_card *card);
// The serial numbers of a valid serial record, and the temperature
// calibration it gives (0 when out of range or before version 3).
void log_otp_serials(port_card *card);
// The secondary PCIe endpoint of a two-controller card: 0 or -EINVAL.
int start_secondary_endpoint(port_card *card);
// Option ROM: its revision (the format record's when partition 11 holds
// the signature) and its text; 0 or the read's error.
int read_option_rom(port_card *card, char *text, size_t len);
// The first steps of controller i: its window, slices and meta-slice maps,
// its feature, its register table, the saved error state of a current-
// family controller (0xBEEF: the card's hw_unrecovered, -ENOSYS) and its
// 32 KB ring. 0 or the failing step's code, the controller left for
// cleanup_one_controller_stage1.
int start_controller(port_card *card, u32 i);
// A controller's steps once its geometry and die ids are known: the older
// gateway's performance register (controller 1 of a newer one: its source
// tags), the capacity of its working slices, the card's sensors (at
// controller 0 of a newer gateway) and the flash loader's status (CPLD
// version, secondary image). 0 or the sensors' error.
int start_controller_services(port_card *card, port_controller *ctl, u32 i, u32 chans, u32 subs);
// The meta-slice maps of controller c, its own and the card's.
void build_meta_maps(port_card *card, port_controller *ctl, u32 c);
// The cost of 16384 reads and writes of one register.
void time_register(port_controller *ctl);
// The PCIe packet size word (the tunable reset to 128 when invalid).
void write_pkt_size(port_controller *ctl);
// Controller 1's secondary link; reports only. `hex_prefix`: the values
// of the width message printed with "0x".
void check_secondary_link(port_card *card, port_controller *ctl, bool hex_prefix);

// The secondary endpoint of a two-controller card, then the format
// record's buffer and the card's fields it is read with. 0, or the
// endpoint's error or -ENODEV (no buffer).
int prepare_card_format(port_card *card);

// ---- completion and shut-down steps both generations take (port_complete.cc)
// The card of a gateway at complete-init, its interrupt pointed at it and
// no first controller yet; null (logged) when the gateway has no card.
port_card *begin_card_completion(int key, int lock);
// Each controller still in the card's mask completed by the generation's
// `complete`; one that fails leaves the mask and is cleaned up (stage 1).
// The first working controller becomes the card's first. 0 when one is
// left, else the last failure's code (`none` when no controller was tried).
int complete_card_controllers(port_card *card, int (*complete)(port_card *, port_controller *),
                              int none);
// The controller's pseudo registers: 0, -ENOMEM or -EINVAL (logged).
int add_fc_pseudo_regs(port_controller *ctl);
// The card's pseudo registers, its readiness (every controller up, no
// unrecovered error), the upper layer's init callback for a ready card,
// the start time: 0, or -ENOMEM / -EINVAL when the registers fail.
int finish_card_start(port_card *card);
// The card raises no more queue interrupts and its interrupt entry finds
// no card; an interrupt already running has returned.
void quiesce_card_interrupts(port_card *card, int lock);
// Everything of a card, the controllers first; `loader_addr` is the CSR
// offset of flashloaderaddr, which an older-gateway card gets 0,
// 0x20000000, 0. 0, or the NOR layer's error with the card kept named and
// listed, its NOR handles and mapping whole.
int teardown_card(port_card *card, u64 loader_addr);

// ---- teardown steps shared by bring-up and shut-down
void cleanup_one_controller_stage1(port_controller *ctl);
void cleanup_one_controller_stage2(port_controller *ctl);
int cleanup_nor_info(port_card *card);

// ---- queue areas
#define PORT_QAREA_SIZE 0x40000
#define PORT_QUEUE_ALIGN 0x10000
#define PORT_RESPQ_OFF 0x10000
#define PORT_ERRQ_OFF 0x20000
#define PORT_REQ_ENTRY 16
#define PORT_ERR_ENTRY 32
int init_queue_alloc_pool(port_controller *ctl);
void init_queue_free_pool(port_controller *ctl);
void cleanup_queue_config(port_controller *ctl);
void init_req_queue_dump(seq_file *m, port_controller *ctl, u64 entry);
void init_resp_queue_dump(seq_file *m, port_controller *ctl, u64 entry);
void init_err_queue_dump(seq_file *m, port_controller *ctl, u64 entry);

// ---- board queries
int is_revE_board(port_card *card, const char *part_number);
int get_gwtype(port_controller *ctl);
u64 init_check_watermark(port_controller *ctl);

// ---- geometry and flash configuration
int init_find_gw_geometry(port_controller *ctl);
int update_info_from_cfi(port_controller *ctl);
void init_write_device_configs(port_controller *ctl);
u32 init_compute_flash_config(port_controller *ctl, u32 page_size, u32 channel_gbit, u32 planes,
                              u32 ecc_code, u32 slice_page_size);
void fill_eb_config_in_flash_config(port_controller *ctl);
void init_modif_osprin_ctrl(port_controller *ctl, u64 mask, u32 bits, int set);
u32 init_compute_ecc_bits(port_controller *ctl);
void init_compute_ecc_rows(port_controller *ctl);
u32 init_get_bch_threshold(port_controller *ctl);
int get_default_decc_flag(port_card *card, u8 *flag);
void set_capability_mask(port_card *card, port_controller *ctl);
u64 get_eraseblocks_per_subchannel(port_controller *ctl);
u8 tsr_nand_get_lba_bits(port_controller *ctl, int slice, int field);
int compute_lba_bits(u64 page_size, u64 size);
void init_reset_all_subchannels(port_controller *ctl, u64 *mask);
int get_link_width_gen(port_controller *ctl, u16 *w1, u16 *w2);

// The management request's configuration fields.
struct port_config_req {
    u32 option_rom; // 0 keeps the card's
    u32 boot;       // 0 keep, 1 on, 2 off
    u32 decc;       // 0 keep, 1 default, 2 on, 3 off
};
int do_configure(const port_config_req *req, port_card *card);

// ---- write SRAM
u32 sram_size(port_controller *ctl);
int sram_verify(port_controller *ctl, u32 patterns, u32 start);

// Direct-access positions are meta-slice ports (a port answers for the two
// slices it drives); the masks of the geometry are slice masks (bit = local
// slice). These convert between the two.
u64 port_mask_of(port_controller *ctl, u64 slice_mask);
u64 slice_mask_of(port_controller *ctl, u64 port_mask);
// Turns the controller's CFI masks, kept by port during identification,
// into slice masks.
void cfi_masks_to_slices(port_controller *ctl);

} // namespace NCX_NS
