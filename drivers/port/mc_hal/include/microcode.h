// Built-in microcode: the tables of gateway register images and
// instruction-memory images, the choice of images for a controller, the
// instruction-memory load with read-back, and the logical instruction
// offsets it leaves in the controller.
#pragma once

#include <span>

#include "plat/kernel.h"

#include "hwdef/mc_tables.h"
#include "port_card.h"

namespace NCX_NS
{
using namespace ncx_hw;

struct gw_ucode_desc {
    const u8 *image;
    u32 version;
    u32 length;
    const char *family; // null ends the table
};

struct gw_ucode_range {
    const char *family;
    u32 rev_lo;
    u32 rev_hi;
    u32 version;
};

// Slots chosen for a controller.
struct imem_indices {
    s32 rt;
    s32 rt_remap;
    s32 init;
    s32 init_remap;
};

struct ucode_image_ref {
    u64 length; // all ones for instruction-memory images
    const u8 *image;
};

extern gw_ucode_desc gw_ucodes[GW_UCODE_ROWS];
// The first port_gen.imem_images.size() slots are filled.
extern const u8 *imem_ucodes[IMEM_UCODE_SLOTS_GEN2];

// Build switches of the image choice.
extern int bch_24;            // on
extern int enable_randomiser; // off

int ncx_gwucode_init();
int ncxfw_init();
// 0, or -ENOENT when no built-in image fits the family and revision. The
// version comes from the module's range table (port_gen.ucode_ranges).
int ncx_gwucode_request(ucode_image_ref *out, const char *family, u32 rtl_rev);
// The same with a given range table.
int gwucode_request_in(std::span<const gw_ucode_range> ranges, ucode_image_ref *out,
                       const char *family, u32 rtl_rev);
// Stores a gateway register image into the controller's CSR space.
int load_ucode_from_buf(port_controller *ctl, const u8 *image, u64 len);
int ncxfw_request_imem_firmware(ucode_image_ref *out, int slot);
// 0, or -EINVAL when the second generation's row offers no images at the
// controller's ECC level (a slot of -1).
int imem_set_indices(port_controller *ctl, imem_indices *out, int init_phase);
// Phase "init" or anything else for run-time. 0 or -EINVAL.
int imem_init(port_controller *ctl, const char *phase);
// 0xFFFFFFFF when the last remap image left n undefined; a number outside
// 0 to 19 freezes the card.
u32 imem_get_instr_offset(port_controller *ctl, int n);

} // namespace NCX_NS
