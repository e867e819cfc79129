// Management module 0: what a tool asks of a drive by its letter.
#include <cstring>

#include "plat/io.h"
#include "plat/uaccess.h"

#include "card_info.h"
#include "fmm_log.h"
#include "gw.h"
#include "ncx_ids.h"
#include "port_display.h"
#include "port_gen.h"
#include "port_init.h"
#include "port_mgmt.h"
#include "port_mgmt_req.h"
#include "port_periph.h"
#include "port_regs.h"
#include "port_services.h"
#include "tsr_otp.h"
#include "tsr_sensors.h"

namespace NCX_NS
{
namespace
{
// "a" to "x"; -1 for anything else (two letters always name an index
// above 23).
int drive_index(const char *name)
{
    // An empty name fails the first comparison, so name[1] is read only after a valid first
    // letter. "c" gives 2, while "ab" gives -1. The caller uses the result as an index into
    // port_config_mutex, so the upper bound here also guards that array.
    if (name[0] < 'a' || name[0] >= 'a' + PORT_MAX_DRIVES || name[1]) return -1;
    return name[0] - 'a';
}

// At most cap - 1 characters of `src`, the rest of the field zeroed.
template <size_t N> void put_text(char (&dst)[N], const char *src)
{
    // Clearing the whole field first guarantees a terminator and replaces what the caller had sent
    // there. A null `src` therefore yields an empty string, and strnlen stops at N - 1 even when
    // the source has no terminator.
    memset(dst, 0, N);
    if (src) memcpy(dst, src, strnlen(src, N - 1));
}

u32 bits(u64 v)
{
    return (u32)__builtin_popcountll(v);
}

// A probed card of this driver that did not come up: its beacon is still
// served.
bool beacon_device(const struct pci_dev *pdev)
{
    if (!pdev) return false;
    // With no list of beacon devices configured, a single device id decides; otherwise only the
    // list counts.
    if (port_gen.views.beacon_devices.empty()) return pdev->device == NCX_PCI_DEVICE_GEN3;
    for (u32 id : port_gen.views.beacon_devices)
        if (pdev->device == id) return true;
    return false;
}

// The layout of the texts depends on the OTP version: versions 1 to 4 carry three of them, while
// version 5 has its text2 reported in the request's otp_text1. For other versions only the version
// number is stored and the text fields stay as they were.
void fill_otp(port_mgmt_request *r, port_card *card)
{
    otp_mfg_info mfg;
    otp_get_mfg_info(&mfg, &card->otp);
    r->otp_version = mfg.version;
    switch (mfg.version) {
    case 1:
    case 2:
    case 3:
    case 4:
        put_text(r->otp_text1, mfg.text1);
        put_text(r->otp_text3, mfg.text3);
        put_text(r->otp_text2, mfg.text2);
        break;
    case 5:
        put_text(r->otp_text1, mfg.text2);
        break;
    default:
        break;
    }
}

// Fills the record for a full information request. It cannot fail: a card without a usable
// controller gets a zeroed information range plus its OTP data, and the caller still copies the
// record back.
void fill_info(port_mgmt_request *r, port_card *card)
{
    u32 mask = card_controller_mask(card);
    port_controller *ctl = mask ? card_first_controller(card) : nullptr;
    // This has to come before fill_otp, which writes into the same record and must not have its
    // results cleared.
    if (!ctl) memset((u8 *)r + PORT_MGMT_INFO_FIRST, 0, PORT_MGMT_INFO_END - PORT_MGMT_INFO_FIRST);
    fill_otp(r, card);
    if (!ctl) return;

    port_ctl_regs *cr = ctl_regs(ctl);
    const card_info_entry *row = cr->row;
    r->option_rom = 0;
    put_text(r->serial, card->serial);
    put_text(r->oem_serial, card->oem.serial); // its first 15 characters
    put_text(r->oem_vendor, card->oem.vendor);
    put_text(r->oem_product, card->oem.product);
    put_text(r->oem_revision, card->oem.revision);
    put_text(r->oem_vendor_spec, card->oem.vendor_specific);
    put_text(r->oem_text, card->oem.text);
    put_text(r->oem_mktng_name, card->oem.marketing_name);
    put_text(r->gw_type, ctl->gwtype_name);

    r->fpga_version = cr->fpga_version;
    r->mc_rev = ctl->mc_rev;
    r->ucode_rev = cr->imem_version;
    r->clock_mhz = cr->clock;
    if (struct pci_dev *pdev = card->pdev) {
        r->pci_domain = (u16)pci_domain_nr(pdev->bus);
        r->pci_bus = (u8)pdev->bus->number;
        // devfn packs both numbers: 0x0a is slot 1, function 2.
        r->pci_slot = (u8)PCI_SLOT(pdev->devfn);
        r->pci_func = (u8)PCI_FUNC(pdev->devfn);
        r->pci_vendor = pdev->vendor;
        r->pci_device = pdev->device;
        r->pci_subvendor = pdev->subsystem_vendor;
        r->pci_subdevice = pdev->subsystem_device;
        // Fields that depend on info_health are skipped when it is off, and then keep the bytes
        // that came in with the request.
        if (port_gen.views.info_health) r->pci_revision = pdev->revision;
    }
    r->capacity = card->capacity;

    // `row` may be null, so each value taken from it falls back to zero or an empty text.
    u32 spdb = row ? row->slices_per_db : 0;
    put_text(r->part_name, row ? row->part_name : nullptr);
    u32 code = row ? row->param_code : 0;
    // The code is copied as raw bytes out of a u32, so param_code must not grow beyond four bytes.
    memcpy(r->param_code, &code, sizeof(r->param_code));
    r->pe_endurance = shown_endurance(ctl);
    memcpy(r->master_id, ctl_periph(ctl)->master_cfi, sizeof(r->master_id));

    u32 boards = 0;
    // Starts from the first controller's mask; for the current family the loop adds each present
    // controller's mask, shifted by half of PORT_SLICES_CURRENT per controller index.
    u64 watermark = ctl->watermark_slice_mask;
    for (u32 c = 0; c < card_controller_count(card) && c < PORT_MAX_CONTROLLERS; c++) {
        if (!(mask & (1u << c))) continue;
        port_controller *o = &card->controllers[c];
        // The spdb test avoids a division by zero. The division rounds down for each controller
        // separately: with 4 slices per board, 10 working slices count as 2 boards.
        if (spdb) boards += bits(o->working_slice_mask) / spdb;
        if (card_current_family(card))
            watermark |= o->watermark_slice_mask << (PORT_SLICES_CURRENT / 2 * c);
    }
    r->daughter_boards = boards;
    r->slice_mask = (u32)card->slice_mask;
    r->watermark_mask = (u32)watermark;
    u32 subch = row ? row->subchannels_per_channel : 0;
    // The cast comes first so that the whole product is computed in 64 bits. Two subchannels, 4
    // channels and a die_size of 2^32 give 2^35, which shifts down to 32; a fraction is dropped.
    r->slice_size_gb = ((u64)subch * cr->channels_per_slice * ctl->die_size) >> 30;
    r->eb_size = ctl->eb_size;
    r->write_page_size = ctl->wb_size;
    r->slices_per_db = spdb;
    r->channels_per_slice = cr->channels_per_slice;
    r->subchannels_per_channel = subch;
    r->decker_type = row ? row->decker_type : 0;
    r->bch_threshold = row ? init_get_bch_threshold(ctl) : 0;
    if (port_gen.views.info_health) r->info_one = 1;
    r->decc_supported = (card_regs(card)->capability_mask & port_gen.views.decc_capability) ? 1 : 0;
    r->temperature = (u32)gw_temperature_read(card);
    r->temp_threshold = (u32)tsr_nand_get_temperature_threshold(card);
    r->ucode_flags = 0; // the built-in microcode keeps no flags word
    if (port_gen.views.info_health) {
        u32 frozen = 0;
        // The result is the union of the flags of the controllers present in `mask`; READ_ONCE
        // makes each a single fresh load.
        for (u32 c = 0; c < card_controller_count(card) && c < PORT_MAX_CONTROLLERS; c++)
            if (mask & (1u << c)) frozen |= READ_ONCE(card->regs.ctl[c].frozen);
        r->frozen = frozen;
    }
    r->recommended_fpga = ctl->recommended_fpga;
    memset(r->oob_msg, 0, sizeof(r->oob_msg));
}

// The beacon register through `csr`; a request without a card maps BAR 0
// of the gateway parameters for the access.
int beacon(port_mgmt_request *r, port_card *card, const ncxcommon::gw_params *params, int params_rc)
{
    ncxcommon::debugctrl *dbg = card ? card->dbg : nullptr;
    if (r->sub_version != PORT_MGMT_SUBVERSION) {
        FMM_ERR(dbg, "Beacon - Invalid version number - %lld\n", (long long)r->sub_version);
        return -EINVAL;
    }
    u8 __iomem *csr = card ? card->csr : nullptr;
    // A card whose csr is null is treated like no card at all and also needs the gateway
    // parameters.
    bool temporary = !csr;
    if (temporary) {
        if (params_rc) {
            FMM_ERR(dbg, "Beacon - GW Params failed\n");
            return -ENODEV;
        }
        csr = (u8 __iomem *)ioremap_nocache(params->bar0_start, params->bar0_len);
        if (!csr) {
            FMM_ERR(dbg, "Beacon - Ioremap failed\n");
            return -ENOMEM;
        }
    }
    // Any other value in word32 touches no register and still returns 0.
    if (r->word32 == PORT_BEACON_READ)
        r->word36 = readl(csr + port_gen.views.beacon_reg);
    else if (r->word32 == PORT_BEACON_WRITE)
        writel(r->word36, csr + port_gen.views.beacon_reg);
    // Only the mapping made here is undone; the card's own csr stays in use after the call.
    if (temporary) iounmap(csr);
    return 0;
}

// Short information; `copy` says whether the record goes back.
int mininfo(port_mgmt_request *r, port_card *card, bool *copy)
{
    int rc = 0;
    // A wrong sub-version does not end the function: the record is still filled, but the error
    // keeps `copy` false, so none of it reaches the caller.
    if (r->sub_version != PORT_MGMT_SUBVERSION) {
        FMM_ERR(card->dbg, "PORT MININFO - Invalid version number - %lld\n",
                (long long)r->sub_version);
        rc = -EINVAL;
    }
    if (!card_controller_mask(card)) {
        memset((u8 *)r + PORT_MGMT_INFO_FIRST, 0, PORT_MGMT_MININFO_END - PORT_MGMT_INFO_FIRST);
        rc = -EINVAL;
    } else {
        r->word32 = card_controller_count(card);
    }
    r->word36 = card->rom_revision;
    r->boot_flag = card_boot_flag(card);
    *copy = rc == 0;
    return rc;
}
} // namespace

// Entry point for a management request. It checks the length, answers a version query at once,
// then copies and validates the record, takes the drive's semaphore and dispatches on the
// operation. The record belongs to this function, and every exit after the allocation has to free
// it.
int osprin_mgmt_fn(u64 addr, u64 len, int)
{
    void __user *ubuf = (void __user *)(uintptr_t)addr;
    if (len != PORT_MGMT_REQ_LEN) {
        FMM_ERR(nullptr, "Length mismatch in ncxport mgmt request, expected %llu, found %llu\n",
                (unsigned long long)PORT_MGMT_REQ_LEN, (unsigned long long)len);
        return -EINVAL;
    }
    u32 op;
    // The operation is fetched alone so that a version query works without a valid drive or
    // version field. Its answer is just a u32 at the start of the buffer.
    if (copy_from_user(&op, (u8 __user *)ubuf + offsetof(port_mgmt_request, op), sizeof(op)))
        return -EFAULT;
    if (op == PORT_MGMT_VERSION_OP) {
        u32 version = PORT_MGMT_VERSION;
        return copy_to_user(ubuf, &version, sizeof(version)) ? -EFAULT : 0;
    }

    auto *r = (port_mgmt_request *)kmalloc(sizeof(port_mgmt_request), GFP_KERNEL);
    if (!r) {
        FMM_ERR(nullptr, "Ncxport mgmt: Could not allocate %llu bytes.\n",
                (unsigned long long)sizeof(*r));
        return -ENOMEM;
    }
    // This reads the operation a second time, and user memory may have changed in between.
    // Everything below relies on r->op, the copy that gets validated.
    if (copy_from_user(r, ubuf, sizeof(*r))) {
        FMM_ERR(nullptr, "Invalid user buffer provided for ncxport mgmt request\n");
        kfree(r);
        return -EFAULT;
    }
    // The name comes from user space and may lack a terminator, which drive_index and the %s log
    // messages need.
    r->drive[sizeof(r->drive) - 1] = 0;
    int idx = drive_index(r->drive);
    int rc = 0;
    if (idx < 0) {
        FMM_ERR(nullptr, "Invalid drive '%s' provided for ncxport mgmt request\n", r->drive);
        rc = -EINVAL;
    } else if (r->version != PORT_MGMT_VERSION) {
        FMM_ERR(nullptr,
                "Version mismatch in ncxport mgmt request, expected %d, found %d for drive '%s'\n",
                PORT_MGMT_VERSION, r->version, r->drive);
        rc = -EINVAL;
    } else if (r->op != PORT_MGMT_INFO && r->op != PORT_MGMT_BEACON && r->op != PORT_MGMT_MININFO &&
               r->op != PORT_MGMT_CONFIGURE) {
        FMM_ERR(nullptr, "Unknown ncxport mgmt op, expected %d, found %d, for drive '%s'\n", 0,
                r->op, r->drive);
        rc = -EINVAL;
    }
    if (rc) {
        kfree(r);
        return rc;
    }

    // The gateway parameters a beacon without a card needs are fetched
    // before the drive's semaphore: the common module's table lock is taken
    // before the semaphore everywhere else.
    ncxcommon::gw_params params;
    // Stays 0 for other operations, for which `params` is never filled; only the beacon paths may
    // read it.
    int params_rc = 0;
    if (r->op == PORT_MGMT_BEACON) params_rc = ncxcommon::gw_get_params((u32)idx, &params, 1);

    rc = down_interruptible(&port_config_mutex[idx]);
    // An interrupted wait has not taken the semaphore, so this exit must not call up().
    if (rc) {
        kfree(r);
        return rc;
    }
    // The lookup is done with the semaphore held, and the card is used only until up() below.
    port_card *card = find_gateway_by_name(r->drive);
    bool copy = false;
    if (!card) {
        if (r->op != PORT_MGMT_BEACON) {
            rc = -ENODEV;
        } else if (params_rc) {
            FMM_ERR(nullptr, "Beacon - GW Params failed\n");
            // The fetch error is passed on here, so the beacon call further down always gets a
            // params_rc of 0.
            rc = params_rc;
        } else if (!beacon_device(params.pdev)) {
            rc = -ENODEV;
        } else {
            FMM_ERR(nullptr, "Beacon - Firmware Mismacth for GW - %s\n", r->drive);
            rc = beacon(r, nullptr, &params, params_rc);
            copy = rc == 0;
        }
    } else {
        switch (r->op) {
        case PORT_MGMT_INFO:
            fill_info(r, card);
            copy = true;
            break;
        case PORT_MGMT_BEACON:
            rc = beacon(r, card, &params, params_rc);
            copy = rc == 0;
            break;
        case PORT_MGMT_MININFO:
            rc = mininfo(r, card, &copy);
            break;
        case PORT_MGMT_CONFIGURE: {
            // Configure reuses option_rom, boot and word32 of the record as its arguments. `copy`
            // stays false, so the caller gets only the return code.
            port_config_req req = {r->option_rom, r->boot, r->word32};
            rc = do_configure(&req, card);
            break;
        }
        }
    }
    // A failed copy replaces the result with -EFAULT, although a beacon write has already taken
    // effect by then.
    if (copy && copy_to_user(ubuf, r, sizeof(*r))) {
        FMM_ERR(nullptr, "Ncxport mgmt: Copy to user failed for drive '%s'\n", r->drive);
        rc = -EFAULT;
    }
    up(&port_config_mutex[idx]);
    kfree(r);
    // Callers see 0 or a negative error; a positive code from a helper becomes -EINVAL.
    return rc > 0 ? -EINVAL : rc;
}

} // namespace NCX_NS
