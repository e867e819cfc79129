// What a driver generation plugs into the shared port code. The shared
// folders (src, enor, mc_hal) are compiled into every driver module; each
// module defines one `port_gen` record of its own, in its own folder (the
// third generation: port/gen3/port_gen3.cc). A record rather than functions
// of fixed names: the whole contract is this one declaration, and a module
// that forgets a member fails at its definition, not at link time.
#pragma once

#include <span>

#include "plat/kernel.h"

#include "hwdef/card_info.h"
#include "microcode.h"
#include "ncx_ids.h"
#include "port_card.h"

namespace NCX_NS
{

struct nand_params;
struct ynor_generation;
struct chip_reg_set;
struct nand_op;

// ---- what the shared geometry and SRAM code reads of a generation

// Recommended firmware of a daughter board (the version tables, by gateway
// type): a key of 0xFFFFFFFF ends a table.
struct fw_version_row {
    u32 dbid;
    u32 rtl;         // controller RTL revision
    u32 ucode;       // gateway microcode revision (0: not checked)
    u32 module_rtl;  // module-controller RTL revision
    u32 controllers; // FW_ANY_CONTROLLERS: any count
};
inline constexpr u32 FW_ANY_CONTROLLERS = 0xFFFFFFFFu;
inline constexpr fw_version_row FW_TABLE_END = {0xFFFFFFFFu, 0, 0, 0, 0};

// A limit register of the I2C monitor written at set-up: its bytes on a
// revision-E board and on the others.
struct i2c_limit_row {
    u8 reg;
    u8 rev_e[2];
    u8 other[2];
};

// A newer-gateway card's gateway type by PCI device id.
struct gw_type_row {
    u16 device;
    int type;
    const char *name;
};

// One transfer between host memory and a metaslice's write SRAM (the
// calibration and the SRAM zeroing): what the generation's entry carries.
struct sram_xfer {
    u32 metaslice; // controller-local
    bool to_sram;  // host memory to SRAM
    u32 channel;
    u32 offset; // bytes into the channel's SRAM
    u32 len;    // bytes; 0 for the calibration's chunk
    u64 bus;    // host bus address
    u32 tag;    // group x 8 + position
    u32 count;  // entries of the group, on its first entry; else 0
};

// Where the port API's decoders and sensor readers differ by generation
// (port_services.cc, ferand_status.cc, tsr_sensors.cc). Entries [0] are
// for other boards, [1] for revision-E boards.
struct port_api_generation {
    // Error queue: what a final status (bit 31) with bit 28 alone gives,
    // and whether bit 28 beside bit 30 or 24 there freezes the card.
    u32 final_extra_code;
    bool final_extra_freezes;
    // The entry's per-slice levels and counts, the five-bit detail of a
    // final failed status taken from the status word (else from the
    // controller's current-operation register) and the raw copy.
    bool slice_levels;
    // A collision's discarded-operation word: the entry's own (words 3
    // and 6), else the controller's copy; and the count its line shows.
    bool discarded_op_in_entry;
    u32 collision_count;

    // Sensors: the lowest plausible temperature (C); whether a first
    // sample that is not taken at once joins the median.
    int temp_low_c;
    bool first_sample_in_median;
    // The monitor's power unit (mW; also of the power limit) and its
    // current unit in tenths of mA (numerator / denominator).
    u8 power_unit_mw[2];
    u8 current_num[2], current_den[2];
    // Whether a sampling factor below 1 reads as no power and no current
    // (else as one sample).
    bool low_factor_reads_zero;
    // The secondary endpoint's configuration read: only with working
    // sensors (else it reads nothing and answers 0).
    bool secondary_read_needs_sensors;
    // What its time-out line puts before the latch register's value.
    const char *latch_status_prefix;
    // tsr_dump_module_params: whether dp_mask is a tunable, and the
    // letter of its lines.
    bool has_dp_mask;
    char params_letter;
};

// Where management module 0 and the card and controller views differ by
// generation (port_mgmt.cc, port_geometry.cc, port_display.cc,
// port_regs.cc); the defaults are the third generation's.
struct port_view_generation {
    // The beacon register's offset in the card's window.
    u32 beacon_reg = 0x1c40;
    // The capability bit that lets a tool change the DECC setting.
    u32 decc_capability = 1u << 11;
    // Probed cards that did not come up whose beacon is still served
    // (through a temporary mapping); empty: the third generation's id.
    std::span<const u32> beacon_devices;
    // The information reply also carries the PCI revision, a word 1 and,
    // in place of the microcode flags, the controllers' frozen flag.
    bool info_health = false;
    // The controller and card views: the controller's name in the hardware
    // lines, the prefix of the sensor lines in "diags", and what only one
    // generation shows.
    const char *hw_name = "Lumenrax";
    const char *sensor_prefix = "v3";
    bool dpp_shown = false;      // "DPP Enabled" shows the controller's state (else 0)
    bool hw_state_shown = false; // the controller view's "HW state:" (queues, freeze)
    // The rows' endurance goes by ECC level: the views and the information
    // reply show it at the controller's level, with an "ECC level" line and
    // without the read-disturb limit; "diags" also shows the failed and raw
    // sensor readings.
    bool by_ecc_level = false;
    bool oem_oui24_shown = false;
    bool otp_v6_shown = true; // manufacturing record version 6 listed as 5
    bool dbghwregs = true;    // the card's "dbghwregs" register
};

struct port_generation {
    // Bodies of the card callbacks: the shared wrappers (chip_init_lock,
    // chip_complete_init_lock, chip_shutdown_lock) check the index, take
    // the drive's port_config_mutex and call these.
    int (*chip_init)(int key, int flag);
    int (*chip_complete_init)(int key, int lock);
    int (*chip_shutdown)(port_card *card, int lock);
    // True when a listed card no longer answers (its power gone): its stop
    // then leaves the NOR alone.
    bool (*card_gone)(port_card *card);

    // Microcode version by controller family and FPGA revision.
    std::span<const gw_ucode_range> ucode_ranges;
    // Device ids submodule `E` claims, in the order it registers them (it
    // unregisters in the reverse order).
    std::span<const u32> enor_device_ids;
    // How the NOR chip driver speaks to this generation's cards (ynor.h).
    const ynor_generation *nor;

    // Readers of the generation's own NAND parameters record.
    u32 (*nand_param_code)(const nand_params *p);
    u32 (*nand_controllers)(const nand_params *p);
    u64 (*nand_card_slice_mask)(const nand_params *p, u32 controller);

    // The built-in IMEM images by slot (68 on the third generation, 72 on
    // the second) and the card-information rows (row 0 the default).
    std::span<const u8 *const> imem_images = mc_imem_images;
    std::span<const card_info_entry> cardinfo = ncx_hw::cardinfo;
    // Where the generations differ in what the shared code reads and
    // writes: the controller register table (port_regs.h) and the NOR
    // records (tsr_otp.h, oem_info.h, port_qformat.h).
    const chip_reg_set *chip_regs;
    const otp_layout *otp;
    const oem_layout *oem;
    const qformat_layout *qformat;
    // Default of the tunable sim_3ch_per_slice.
    u32 sim_3ch_default;

    // The port API's per-generation rules.
    const port_api_generation *api;

    // ---- geometry and the write SRAM (port_geometry.cc, pcie_calib.cc,
    // port_display.cc); the defaults are the third generation's.
    // The direct-access calls take slice masks (else meta-slice masks), so
    // the geometry's masks stay slice masks.
    bool masks_by_slice = false;
    // Capability bit of slices in groups of three sharing their registers.
    u32 groups_of_3_bit = 1u << 9;
    // The working slices are only those that report the golden DBID.
    bool dbid_limits_slices = false;
    // The geometry's step after the FPGA version and the module controller's
    // reset: gateway microcode and capability bits. 0 or a negative errno.
    int (*gw_params)(port_controller *ctl) = nullptr;
    // After the card-information row: the ECC level's row (null: none).
    int (*select_ecc_row)(port_controller *ctl) = nullptr;
    // After the NAND settings: the channels per slice the card really has.
    void (*channel_config)(port_controller *ctl) = nullptr;
    // Gateway types of newer-gateway cards by device id (empty: the third
    // generation's rule) and the version table of each type; a type past
    // the last table is unexpected.
    std::span<const gw_type_row> gw_types;
    std::span<const fw_version_row *const> fw_versions;
    // Web timing register 0x8440: DBID 0x07000000, other web DBIDs.
    u32 web_timing[2] = {122, 10};
    // Bits every newer gateway's flash configuration word carries.
    u32 flash_config_base = 0x21000000u;
    // The flash column offset register is written only with bch_24.
    bool column_offset_by_bch24 = true;
    // Default DECC flag of device 0x40: its value, or -1 for bch_24.
    int decc_default_40 = 0;
    // SRAM bytes per channel of a slice: older gateway, newer.
    u32 sram_bytes[2] = {25344, 95040};
    // Direct-access address of SRAM word `word` of channel `ch`.
    u32 (*sram_word_addr)(const port_card *card, u32 ch, u32 word) = nullptr;
    // The SRAM transfer entry; null: the third generation's legacy entry.
    void (*sram_xfer_entry)(port_controller *ctl, nand_op *op, const sram_xfer &x) = nullptr;
    // Entries per response while zeroing; each entry then carries both
    // slices of its metaslice from its own part of the buffer.
    u32 sram_zero_group = 1;
    // Result of a calibration whose checksums differ.
    int calib_sum_rc = -EINVAL;
    // The I2C monitor's set-up: its limits (empty: the third generation's)
    // and whether the second protocol also resets it first.
    std::span<const i2c_limit_row> i2c_limits;
    bool i2c_reset_v2 = true;

    // Management module 0 and the views.
    port_view_generation views = {};
};

extern const port_generation port_gen;

// ---- the tables of each generation, for their modules' records (and tests)

// The third generation's: zidizev maps to 56994, which no built-in image
// has, so that family gets no microcode.
inline constexpr gw_ucode_range gen3_ucode_ranges[] = {
    {"veltof", 0, 99999, 21328},
    {"zidizev", 37643, 99999, 56994},
};
inline constexpr gw_ucode_range gen2_ucode_ranges[] = {
    {"veltof", 0, 99999, 21328},
    {"zidizev", 37643, 99999, 37923},
};

inline constexpr port_api_generation gen3_port_api = {
    .final_extra_code = 8,
    .final_extra_freezes = false,
    .slice_levels = false,
    .discarded_op_in_entry = false,
    .collision_count = 0,
    .temp_low_c = 0,
    .first_sample_in_median = true,
    .power_unit_mw = {3, 3},
    .current_num = {7, 3},
    .current_den = {5, 2},
    .low_factor_reads_zero = false,
    .secondary_read_needs_sensors = true,
    .latch_status_prefix = "",
    .has_dp_mask = true,
    .params_letter = 'I',
};
inline constexpr port_api_generation gen2_port_api = {
    .final_extra_code = 0x8002,
    .final_extra_freezes = true,
    .slice_levels = true,
    .discarded_op_in_entry = true,
    .collision_count = 0xFFFFFFFFu,
    .temp_low_c = 10,
    .first_sample_in_median = false,
    .power_unit_mw = {2, 3},
    .current_num = {1, 3},
    .current_den = {1, 2},
    .low_factor_reads_zero = true,
    .secondary_read_needs_sensors = false,
    .latch_status_prefix = "0x",
    .has_dp_mask = false,
    .params_letter = 'E',
};

inline constexpr u32 gen3_enor_device_ids[] = {NCX_PCI_DEVICE_GEN3};
inline constexpr u32 gen2_enor_device_ids[] = {NCX_PCI_DEVICE_GEN2_40, NCX_PCI_DEVICE_GEN2_41,
                                               NCX_PCI_DEVICE_GEN2_43, NCX_PCI_DEVICE_GEN2_42};

} // namespace NCX_NS
