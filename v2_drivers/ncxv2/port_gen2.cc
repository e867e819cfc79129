// The second generation's record for the shared port code. Its card
// sequences are in v2_drivers/port/src (gen2_init.cc, gen2_complete.cc).
#include "port_gen.h"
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
    // None until this generation's NOR access lands: E then claims
    // gen2_enor_device_ids.
    .enor_device_ids = {},
    .nand_param_code = zero_of,
    .nand_controllers = zero_of,
    .nand_card_slice_mask = no_slices,
    .chip_regs = &gen2_chip_regs,
    .otp = &gen2_otp_layout,
    .oem = &gen2_oem_layout,
    .qformat = &gen2_qformat_layout,
    .sim_3ch_default = 0,
};

} // namespace ncxv2
