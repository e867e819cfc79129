// The third generation's record for the shared port code.
#include "nand_params.h"
#include "pd_hw_hal.h"
#include "port_gen.h"
#include "port_init.h"
#include "ynor.h"
#include "port_regs.h"

namespace ncxv3
{

namespace
{
// No live engine register reads all ones.
bool gen3_card_gone(port_card *card)
{
    return card->csr && pdh_read_db_aq_tail(card, 0) == ~0ull;
}
} // namespace

constinit const port_generation port_gen = {
    .chip_init = chip_init,
    .chip_complete_init = chip_complete_init,
    .chip_shutdown = chip_shutdown,
    .card_gone = gen3_card_gone,
    .ucode_ranges = gen3_ucode_ranges,
    .enor_device_ids = gen3_enor_device_ids,
    .nor = &gen3_nor,
    .nand_param_code = nand_param_code,
    .nand_controllers = nand_controllers,
    .nand_card_slice_mask = nand_card_slice_mask,
    .chip_regs = &gen3_chip_regs,
    .otp = &gen3_otp_layout,
    .oem = &gen3_oem_layout,
    .qformat = &gen3_qformat_layout,
    .sim_3ch_default = 1,
    .api = &gen3_port_api,
};

} // namespace ncxv3
