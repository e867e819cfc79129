// The second generation's record for the shared port code. Its card
// sequences are in v2_drivers/port/src (gen2_init.cc, gen2_complete.cc).
#include "nand_params.h"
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
} // namespace

constinit const port_generation port_gen = {
    .chip_init = chip_init,
    .chip_complete_init = chip_complete_init,
    .chip_shutdown = chip_shutdown,
    .card_gone = card_gone_standin,
    .ucode_ranges = gen2_ucode_ranges,
    .enor_device_ids = gen2_enor_device_ids,
    .nor = &gen2_nor,
    .nand_param_code = [](const nand_params *p) { return p->flash_type; },
    .nand_controllers = [](const nand_params *p) { return p->num_controllers; },
    .nand_card_slice_mask = [](const nand_params *p, u32 c) -> u64 {
        return c < PORT_MAX_CONTROLLERS ? p->ctrl_params[c].card_slice_mask : 0;
    },
    .imem_images = mc_imem_images_gen2,
    .cardinfo = cardinfo_gen2,
    .chip_regs = &gen2_chip_regs,
    .otp = &gen2_otp_layout,
    .oem = &gen2_oem_layout,
    .qformat = &gen2_qformat_layout,
    .sim_3ch_default = 0,
    .api = &gen2_port_api,
};

} // namespace ncxv2
