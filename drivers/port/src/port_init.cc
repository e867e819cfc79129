// The init callback around each generation's bring-up, the module-wide
// state of the drives and the board queries bring-up shares.
#include "port_init.h"

#include <cctype>
#include <cstring>

#include "card_info.h"
#include "fmm_log.h"
#include "gw.h"
#include "microcode.h"
#include "osprin_regs.h"
#include "port_gen.h"
#include "port_periph.h"
#include "port_regs.h"
#include "tsr_i2c.h"
#include "tsr_malloc.h"
#include "tsr_nand_cfi.h"
#include "tsr_sensors.h"
#include "tsr_timer.h"

namespace NCX_NS
{

port_card *name_to_fc[PORT_MAX_DRIVES];
void *active_busif_priv[PORT_MAX_DRIVES];
u64 detected_gw_mask;
semaphore port_config_mutex[PORT_MAX_DRIVES];

u32 enable_V1 = 1;
u32 turbo = 0;
u32 pcie_pkt_size = 128;
u32 temp_enable = 1;
u32 dieid_check = 1;

// ---- board queries

int is_revE_board(port_card *card, const char *part_number)
{
    if (card->board_rev & 3) return 0;
    const char *const *row = get_oem_part_number(part_number, nullptr, nullptr);
    if (!row) {
        FMM_ERR(card->dbg,
                "Could not determine if it is a RevE board for drive with "
                "top-assembly-part-number %s.\n",
                part_number);
        return 0;
    }
    return row[OEM_PN_REVISION] && row[OEM_PN_REVISION][0] == 'E';
}

int get_gwtype(port_controller *ctl)
{
    port_card *card = ctl->card;
    const card_info_entry *row = ctl_regs(ctl)->row;
    ctl->gwtype_name = nullptr;
    if (card->regs.current_family) {
        if ((row && is_v2web_dbid(row->dbid)) || card->device_id == 0x41 ||
            card->device_id == 0x50) {
            ctl->gwtype_name = "ncx v2 web";
            return 5;
        }
        if (card->device_id == 0x40) {
            ctl->gwtype_name = "ncx v2";
            return 4;
        }
        if (card->device_id == 0x42) {
            ctl->gwtype_name = "ncx v2 18pkg";
            return 6;
        }
        return 7;
    }
    u16 sub = 0;
    pci_read_config_word(card->pdev, PCI_SUBSYSTEM_ID, &sub);
    if (sub == 0x35) {
        ctl->gwtype_name = "Lumenrax Pardix Turbo";
        return 0;
    }
    if (sub == 0x36) {
        switch (card->gw.revision) {
        case 2:
            ctl->gwtype_name = "Lumenrax Pardix LP";
            return 1;
        case 3:
            ctl->gwtype_name = "Lumenrax Pardix LP R3";
            return 2;
        case 4:
            ctl->gwtype_name = "Lumenrax Pardix LP R4";
            return 3;
        default:
            FMM_ERR(ctl->dbg, "Card Type is not expected. This is PARDIX driver\n");
            return 7;
        }
    }
    return 7;
}

u64 init_check_watermark(port_controller *ctl)
{
    const bool cur = ctl->card->regs.current_family;
    const u32 a0 = cur ? 0x8280u : 0xff008280u, a1 = cur ? 0x82c0u : 0xff0082c0u;
    u64 m0 = verify_got_val(ctl, a0, gw_watermark0, 0, 1, OSP_NO_MASK, nullptr);
    u64 m1 = verify_got_val(ctl, a1, gw_watermark1, 0, 1, OSP_NO_MASK, nullptr);
    ctl->watermark_slice_mask = slice_mask_of(ctl, m0 & m1);
    return ctl->watermark_slice_mask;
}

// ---- the init callback

int chip_init_lock(int key)
{
    if (key < 0 || key >= PORT_MAX_DRIVES) return -EINVAL;
    down(&port_config_mutex[key]);
    // A card left listed by an earlier partial bring-up is let go first, so
    // that this bring-up does not find it attached.
    port_card *old = find_gateway_by_id((u32)key);
    if (old && !old->completed) release_card(old, 0);
    int rc = port_gen.chip_init(key, 0);
    if (!rc) {
        port_card *card = find_gateway_by_priv((void *)(uintptr_t)key);
        if (card) {
            active_busif_priv[card->drive_id] = (void *)(uintptr_t)key;
            set_bit(key, &detected_gw_mask);
        } else {
            FMM_ERR(nullptr, "Could not find drive %p in the list of drives\n",
                    (void *)(uintptr_t)key);
            rc = -ENOENT;
        }
    }
    up(&port_config_mutex[key]);
    return rc;
}

} // namespace NCX_NS
