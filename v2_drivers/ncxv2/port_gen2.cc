// The second generation's record for the shared port code. Its card
// sequences are in v2_drivers/port/src (gen2_init.cc, gen2_complete.cc).
#include "port_gen.h"
#include "ynor.h"
#include "port_init.h"
#include "port_regs.h"

namespace ncxv2
{

namespace
{
bool card_gone_standin(port_card *)
{
    return false;
}
u32 zero_of(const nand_params *)
{
    return 0;
}
u64 no_slices(const nand_params *, u32)
{
    return 0;
}
} // namespace

constinit const port_generation port_gen = {
    .chip_init = chip_init,
    .chip_complete_init = chip_complete_init,
    .chip_shutdown = chip_shutdown,
    .card_gone = card_gone_standin,
    .ucode_ranges = gen2_ucode_ranges,
    .enor_device_ids = gen2_enor_device_ids,
    .nor = &gen2_nor,
    .nand_param_code = zero_of,
    .nand_controllers = zero_of,
    .nand_card_slice_mask = no_slices,
    .imem_images = mc_imem_images_gen2,
    .cardinfo = cardinfo_gen2,
    .chip_regs = &gen2_chip_regs,
    .otp = &gen2_otp_layout,
    .oem = &gen2_oem_layout,
    .qformat = &gen2_qformat_layout,
    .sim_3ch_default = 0,
};

} // namespace ncxv2
