// Card bring-up of the second generation: the card steps (PCI checks, the
// newer/older classification, daughter board, power good, loader strobe,
// NOR and records, secondary controller, format record) and each
// controller's set-up, with the release of what a failure leaves. The
// shared init callback (chip_init_lock) reaches chip_init through the
// module's port_gen record.
#include <cstring>

#include "card_info.h"
#include "fmm_log.h"
#include "gen2_port.h"
#include "gen2_seams.h"
#include "gw.h"
#include "hwdef/gen2/gw_regs.h"
#include "microcode.h"
#include "osprin_regs.h"
#include "port_init.h"
#include "port_periph.h"
#include "port_regs.h"
#include "tsr_i2c.h"
#include "tsr_malloc.h"
#include "tsr_timer.h"

namespace ncxv2
{
namespace gw2 = ncx_hw::gw2;
namespace seam = gen2_seams;

u32 check_pg_cc = 1;

// chip_init tests for a revision strictly above this one, so 0xA82C itself still gets CPLD version
// 0.
#define RTL_REV_WITH_CPLD 0xA82Cu
// The version fills bits 24 to 27, just below the success bit: a status of 0x13000000 means
// version 3 with success set.
#define LDR_STATUS_CPLD(v) (((v) >> 24) & 0xF)
#define LDR_STATUS_DB_SUCCESS (1ull << 28)
#define LDR_STATUS_DB_ERROR (1ull << 30)
#define LDR_CMD_DB_STEP1 (1ull << 30)
#define LDR_CMD_DB_BOTH ((1ull << 29) | (1ull << 30))
#define LDR_CMD_STROBE (1ull << 23)
#define DB_CONFIG_TRIES 3
#define DB_CONFIG_STEP_MS 1000
#define BOARDID_PG (1ull << 63)
#define BOARDID_CC (1ull << 56)
#define BOARDID_TWO_CONTROLLERS (1ull << 16)
#define CC_WAIT_S 60
#define CC_POLL_MS 2000
#define BAR1_ALIGN (32ull * 1024 * 1024)

namespace
{
// What bring-up acquired at card level, for its release.
struct gen2_bringup_state {
    // mapped, nor_init and stats tell gen2_release_bringup what there is to undo, so each is set
    // only once its step has got that far. serials_logged merely keeps the fail path of chip_init
    // from logging the serials again.
    bool mapped = false;
    bool nor_init = false;
    bool stats = false;
    bool serials_logged = false;
    // The geometry of a controller failed: the card keeps its mapping and
    // NOR, and stays named for a later release.
    bool keep_card = false;
};

u64 gen2_card_read(port_card *card, u64 off)
{
    // Needs card->csr to be mapped, so it works only between map_port_card and the unmapping in
    // gen2_release_bringup.
    return readq(card->csr + off);
}
void gen2_card_write(port_card *card, u64 off, u64 v)
{
    // writeq takes the value first and the address second, the reverse of this wrapper's order.
    writeq(v, card->csr + off);
}

// Step 9: up to three tries of the three-step sequence.
int gen2_configure_db(port_card *card)
{
    u64 st = 0;
    for (int attempt = 1; attempt <= DB_CONFIG_TRIES; attempt++) {
        // The command is read afresh on each try and both step bits are cleared, so a retry starts
        // the sequence from the beginning. The sleeps alone make a try last 3 seconds, and three
        // tries 9.
        u64 cmd = gen2_card_read(card, gw2::flashloadercmd) & ~LDR_CMD_DB_BOTH;
        gen2_card_write(card, gw2::flashloadercmd, cmd);
        msleep(DB_CONFIG_STEP_MS);
        gen2_card_write(card, gw2::flashloadercmd, cmd | LDR_CMD_DB_STEP1);
        msleep(DB_CONFIG_STEP_MS);
        cmd |= LDR_CMD_DB_BOTH;
        gen2_card_write(card, gw2::flashloadercmd, cmd);
        msleep(DB_CONFIG_STEP_MS);
        st = gen2_card_read(card, gw2::flashloaderstatus);
        // Only the error bit leads to another try. With the error bit clear, a missing success bit
        // fails at once.
        if (!(st & LDR_STATUS_DB_ERROR)) {
            if (!(st & LDR_STATUS_DB_SUCCESS)) {
                FMM_ERR(nullptr, "DB Configure failed(Success bit not set). CMD:0x%x ST:0x%x\n",
                        (u32)cmd, (u32)st);
                return -EINVAL;
            }
            FMM_INFO(nullptr, "DB configured successfully\n");
            return 0;
        }
        if (attempt == DB_CONFIG_TRIES) {
            FMM_ERR(nullptr, "DB Configure failed (Error bit is set). CMD:0x%x ST:0x%x\n", (u32)cmd,
                    (u32)st);
            return -EINVAL;
        }
        FMM_INFO(nullptr, "DB Configure Retry Count %d ST:0x%x\n", attempt, (u32)st);
    }
    // The last pass of the loop returns in either case, so control does not get here while
    // DB_CONFIG_TRIES is at least 1.
    return -EINVAL;
}

// Step 10: power good, and the CC bit (waited for with check_pg_cc).
int gen2_check_power(port_card *card)
{
    // A clear PG bit is noted and not returned at once, so that the CC bit is still checked and
    // both problems reach the log.
    int rc = 0;
    u64 r = gen2_card_read(card, gw2::BoardId);
    if (!(r & BOARDID_PG)) {
        FMM_ERR(nullptr, "PG bit not set. r 0x%016llx\n", (unsigned long long)r);
        rc = -EINVAL;
    }
    if (!(r & BOARDID_CC)) {
        if (check_pg_cc) {
            FMM_INFO(nullptr, "Potential wait of max %u seconds for CC bit to be set\n", CC_WAIT_S);
            // The first sample was taken above, so a card that is ready does not sleep. Otherwise
            // there are at most 60000 / 2000 = 30 polls; the count adds up the requested sleeps,
            // not the time that really passed.
            for (u32 waited = 0; waited < CC_WAIT_S * 1000 && !(r & BOARDID_CC);
                 waited += CC_POLL_MS) {
                msleep(CC_POLL_MS);
                r = gen2_card_read(card, gw2::BoardId);
            }
        }
        // r holds the latest sample, so a bit that came up during the wait passes here.
        if (!(r & BOARDID_CC)) {
            FMM_ERR(nullptr, "CC bit not set. r 0x%016llx\n", (unsigned long long)r);
            rc = -EINVAL;
        }
    }
    // With check_pg_cc at 0 there is no wait, and the bits found clear are logged but do not stop
    // the bring-up.
    return check_pg_cc ? rc : 0;
}

// Per-controller step 19: the power threshold and the staggering values.
void gen2_power_threshold(port_card *card, port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    const card_info_entry *row = r->row;
    u32 thr;
    // Stays 0 except in the last branch, the only one that uses staggering.
    r->aux_power = 0; // stagger_val
    if (turbo) {
        // A nonzero turbo overrides the choices below: a value of 3 would give 0x80000013.
        thr = turbo | 0x80000010u;
    } else if (card->regs.current_family) {
        thr = (card->periph.controller_count == 1 || card->device_id == 0x42 || sim_3ch_per_slice)
                  ? 0x80000014u
                  : 0x80000013u;
    } else if (hweight64(ctl->working_slice_mask) < 13 ||
               (row && (row->dbid == 0x89000000u || row->dbid == 0x80000000u))) {
        thr = 0x80000013u;
    } else {
        thr = 0x80000012u;
        // Reached on an older gateway with at least 13 working slices and a board other than the
        // two named above.
        r->aux_power = card->gw.revision == 4 ? 0x24 : 0x4B;
        // The microcode words of instructions 1 and 11 as the first slice of
        // the first working metaslice holds them.
        u32 m = 0;
        // Stops at the first metaslice whose mask bit is set, or at meta_slices when there is
        // none; the test below then skips the read. A negative first slice of the pair skips it
        // too.
        while (m < r->meta_slices && !((r->meta_slice_mask >> m) & 1))
            m++;
        if (m < r->meta_slices && r->ms_pairs[m][0] >= 0) {
            const int instr[2] = {1, 11};
            // A pair of slices 4 and 5 gives 0x30, which goes into the read address from bit 24
            // up.
            const u64 slice_bits = (1ull << r->ms_pairs[m][0]) | (1ull << r->ms_pairs[m][1]);
            for (int k = 0; k < 2; k++) {
                // Only the low four bits of the instruction offset count: offset 0x23 with a
                // stagger_base of 5 gives 3 * 16 + 5 = 0x35, which the shift by 6 turns into 0xD40
                // in the address.
                u32 a = (imem_get_instr_offset(ctl, instr[k]) & 0xF) * 16 +
                        (row ? row->stagger_base : 0);
                u32 vals[16] = {};
                direct_read_all(ctl, (slice_bits << 24) | 0x800000 | ((a & 0xFF) << 6), 1ull << m,
                                vals);
                // Each answer is stored at the index of its bit in the mask passed to the read,
                // here m. As vals has 16 entries, m must stay below 16.
                r->saved_chan_reg[k] = vals[m];
            }
        }
    }
    r->power_threshold = thr;
    osprin_write_power_threshold(ctl, thr);
}

// The die ids of controller i kept in NOR: num_slices blocks of 512 bytes
// at i x 512 x num_slices.
int gen2_stored_dieids(port_card *card, port_controller *ctl)
{
    const u32 n = ctl_regs(ctl)->slices;
    u8 *table = ctl_periph(ctl)->dieid[1];
    // Cleared in full first, so that slices this card does not have read as zeros and not as
    // leftovers.
    memset(table, 0, DIEID_TABLE_SIZE);
    // With 16 slices a controller has 16 * 512 = 8192 bytes, so controller 1 starts at offset
    // 8192. A length beyond the table is refused before the read can overrun it.
    const u64 len = (u64)n * QF_DIEID_BYTES_PER_SLICE;
    if (len > DIEID_TABLE_SIZE) return -EINVAL;
    return enor_read(card->qf.dieid_part, table, (u64)ctl->index * len, len);
}

// Per-controller steps 1 to 24: 0, a negative errno, or 1 for fewer than two
// working slices. `geometry_failed` is set when step 7 failed.
int gen2_setup_controller(port_card *card, u32 i, bool *geometry_failed)
{
    port_controller *ctl = &card->controllers[i];
    port_ctl_regs *r = &card->regs.ctl[i];
    const int newer = card->regs.current_family;

    // 1 to 6
    int rc = start_controller(card, i);
    if (rc) return rc;

    // 7
    if (!newer) {
        fc_reg_write(ctl, CR_FLASHLOADERADDR, 0);
        fc_reg_write(ctl, CR_FLASHLOADERADDR, 0x20000000);
        fc_reg_write(ctl, CR_FLASHLOADERADDR, 0);
    }
    // The working slice mask, the board's row and the channel count come from this step, and
    // everything below depends on them.
    rc = seam::init_find_gw_geometry(ctl);
    if (!newer) {
        // Done before rc is tested, so that the loader address is set back after a failed geometry
        // step as well.
        fc_reg_write(ctl, CR_FLASHLOADERADDR, 0);
        fc_reg_write(ctl, CR_FLASHLOADERADDR, 0x50000000);
    }
    // The flag goes back to chip_init, which turns it into keep_card, so the release leaves the
    // mapping and NOR in place.
    if (rc) {
        *geometry_failed = true;
        return rc;
    }

    // 8
    for (u32 &m : ctl->cfi_masks)
        m = 0xFFFFFFFFu;
    // The masks were just set to all ones, so entries this step does not fill keep every bit set.
    rc = seam::update_info_from_cfi(ctl);
    // Tested before rc, so too few slices gives 1 even when the step itself failed. chip_init
    // treats the 1 as a failure and hands it on unchanged.
    if (hweight64(ctl->working_slice_mask) < 2) {
        FMM_ERR(ctl->dbg, "Insufficient slices to bring up the card, available slicemask 0x%llx\n",
                (unsigned long long)ctl->working_slice_mask);
        return 1;
    }
    if (rc) return rc;

    // 9, 10 (the metaslices' slice masks are the pairs of build_meta_maps)
    const u32 chans = r->channels_per_slice;
    // Without a row both values are 0, so the die id steps and the subchannel loops below do
    // nothing.
    const u32 subs = r->row ? r->row->subchannels_per_channel : 0;
    const u32 dieid_len = r->row ? r->row->dieid_len : 0;
    if (dieid_len && dieid_check) {
        rc = seam::dieid_read_all_chans_subchans(ctl, ctl->working_slice_mask, (int)chans,
                                                 (int)subs, (s32 *)ctl->cfi_masks);
        if (rc) return rc;
    }
    // Set when a subchannel in use does not answer on exactly the working slices: a mask of 0xFFFE
    // against 0xFFFF sets it. Entries past chans * subs are left out, since they may still hold
    // all ones.
    ctl->mixed_cfi = 0;
    for (u32 k = 0; k < chans * subs && k < PORT_CFI_MASKS; k++)
        if (ctl->cfi_masks[k] != (u32)ctl->working_slice_mask) ctl->mixed_cfi = 1;
    // Depends on dieid_len alone: turning dieid_check off skips the read from the flash above, but
    // not the stored ids.
    if (dieid_len) {
        rc = gen2_stored_dieids(card, ctl);
        if (rc) return rc;
    }

    // 11 to 14
    rc = start_controller_services(card, ctl, i, chans, subs);
    if (rc) return rc;

    // 15 to 17
    write_pkt_size(ctl);
    if (card->device_id != gw2::DEV_OLDER && !gw2::is_newer(card->device_id)) {
        FMM_LOG(ctl->dbg, 3, 'E', 0x20, "Invalid PCI device %d\n", card->device_id);
        return -EINVAL;
    }
    fc_reg_write(ctl, CR_GATEWAYHTDMAWRITE, fc_reg_read(ctl, CR_GATEWAYHTDMAWRITE) | (1ull << 30));
    // Rounds the address down to a 32 MB boundary: 0xD3000000 becomes 0xD2000000.
    if (!newer) fc_reg_write(ctl, CR_BAR1INBAR0, card->gw.bar2_start & ~(BAR1_ALIGN - 1));

    // 18 to 20
    rc = seam::imem_init(ctl, "rt");
    if (rc) return rc;
    seam::nand_init_ic(ctl);
    osprin_write_misc_cfg(ctl);
    seam::osprin_write_chan_misc_setup(ctl, init_get_bch_threshold(ctl));
    gen2_power_threshold(card, ctl);
    // The check returns 0 when delayed writes are supported, hence the comparison.
    ctl->delayed_write = seam::osprin_check_delayed_write_support(ctl) == 0;
    if (r->row && is_v2web_dbid(r->row->dbid) && is_v2web_odp(r->row->dbid))
        seam::init_global_wow_config(ctl);

    // 21, 22
    if (newer && i == 1 && (card->periph.controller_mask & 1))
        check_secondary_link(card, ctl, true);
    // Failure comes back as an error pointer and not as null, so it is tested with IS_ERR and
    // stored in the controller only after that.
    gwtimers *t = gwtimers_init(ctl);
    if (IS_ERR(t)) {
        FMM_ERR(ctl->dbg, "Failed to initialise GW timers(err: %lld).\n", (long long)PTR_ERR(t));
        return (int)PTR_ERR(t);
    }
    ctl_periph(ctl)->timers = t;

    // 23, 24
    time_register(ctl);
    // Set only after the last step that can fail. Controller 1 checks its link only if bit 0 is
    // already here, so the controllers must come up in index order.
    card->periph.controller_mask |= 1u << i;
    // The first controller to finish also supplies the card's clock; later ones leave both fields
    // alone.
    if (!card->regs.first_controller) {
        card->regs.first_controller = ctl;
        card->ctl_clock = (u8)r->clock;
    }
    for (u32 ch = 0; ch < chans; ch++)
        for (u32 sub = 0; sub < subs; sub++)
            seam::reset_subchan_status(ctl, sub, ch, ctl->working_slice_mask);
    return 0;
}

// The card's own acquisitions, in reverse; after a geometry failure the
// card keeps its mapping and NOR and stays named (name_to_fc) for the
// port's exit or the next bring-up of the drive to release.
void gen2_release_bringup(port_card *card, gen2_bringup_state *st)
{
    // A set card pointer marks a controller that has something to clean up. This runs first, while
    // the registers are still mapped.
    for (u32 c = 0; c < PORT_MAX_CONTROLLERS; c++)
        if (card->controllers[c].card) cleanup_one_controller_stage1(&card->controllers[c]);
    card->periph.controller_mask = 0;
    card->regs.first_controller = nullptr;
    // With a debug handle the stats go between the buffer and the handle itself; without one they
    // are removed alone. Both pointers to the handle are cleared once it is unregistered.
    if (card->dbg) {
        ncxcommon::fmmdebug_deinit_dbuf(card->dbg);
        if (st->stats) enor_cleanup_stats(card->drive_id);
        ncxcommon::fmmdebug_unregister(card->dbg);
        card->dbg = nullptr;
        card->qf.dbg = nullptr;
    } else if (st->stats) {
        enor_cleanup_stats(card->drive_id);
    }
    st->stats = false;
    if (card->qf.buf) ncxcommon::tsr_free_vmkp(card->qf.buf, card->qf.len);
    card->qf.buf = nullptr;
    // By now the controllers, debug handle, stats and format buffer are gone, even for a card that
    // is kept.
    if (st->keep_card) return;
    if (st->nor_init && cleanup_nor_info(card)) {
        // The NOR layer keeps the device: the card stays named, whole.
        FMM_ERR(nullptr, "Drive '%s' keeps its NOR after a failed bring-up\n", card->name);
        return;
    }
    if (st->mapped) iounmap(card->csr);
    card->csr = nullptr;
    // The slot is cleared only if it holds this card: a failure before the NOR was opened has not
    // claimed it, and it may belong to another one.
    if (name_to_fc[card->drive_id] == card) name_to_fc[card->drive_id] = nullptr;
    // The caller must not touch the card after this, nor the name that points into it.
    kfree(card);
}
} // namespace

int chip_init(int key, int flag)
{
    // 1 to 4
    int rc;
    port_card *card = new_port_card(key, flag, &rc);
    if (!card) return rc;
    gen2_bringup_state st;
    const char *name = card->name;
    const pci_loc l = loc_of(card);
    char option_rom[64];
    // The locals used across the steps are declared before the first goto, because C++ does not
    // allow a jump past an initialised variable in the same scope.
    bool geometry_failed = false;

    // 5, 6
    rc = map_port_card(card, gw2::WINDOW_MIN, &st.mapped);
    if (rc) goto fail;

    // 7
    rc = set_card_family(
        card, gw2::is_newer(card->device_id),
        [](port_card *c) { return gen2_card_read(c, gw2::BoardId); }, gw2::WINDOW_MIN);
    if (rc) goto fail;

    // 8, 9
    card->cpld_version = (u32)gen2_card_read(card, gw2::gatewayrtlrev) > RTL_REV_WITH_CPLD
                             ? (u8)LDR_STATUS_CPLD(gen2_card_read(card, gw2::flashloaderstatus))
                             : 0;
    if (card->device_id == gw2::DEV_V2_WEB_NODECC && card->cpld_version > 3)
        FMM_INFO(nullptr, "Drive '%s' (PCI %04x:%02x:%02x.%x) CPLD version is %u\n", name, l.domain,
                 l.bus, l.slot, l.func, card->cpld_version);
    // Only two-controller cards of this device with CPLD version exactly 3 need the sequence;
    // others are spared its delay of at least 3 seconds.
    if (card->regs.current_family && card->periph.controller_count == 2 &&
        card->device_id == gw2::DEV_V2_WEB_NODECC && card->cpld_version == 3) {
        rc = gen2_configure_db(card);
        if (rc) goto fail;
    }

    // 10, 11
    if (card->regs.current_family) {
        // Power is checked before the loader is strobed, so a card that fails the check does not
        // get the pulse.
        rc = gen2_check_power(card);
        if (rc) goto fail;
        u64 v = gen2_card_read(card, gw2::flashloadercmd);
        gen2_card_write(card, gw2::flashloadercmd, v | LDR_CMD_STROBE);
        udelay(1);
        // Clears the bit explicitly and does not write v back, so the strobe ends low even if it
        // was read as set.
        gen2_card_write(card, gw2::flashloadercmd, v & ~LDR_CMD_STROBE);
    } else {
        gen2_card_write(card, gw2::flashloaderaddr, 0);
        gen2_card_write(card, gw2::flashloaderaddr, 0x50000000);
    }

    // 12 to 14
    rc = open_card_nor(card);
    if (rc) goto fail;
    // Set only on success, so that the release does not clean up a NOR that was not opened.
    st.nor_init = true;
    card->key = (void *)(uintptr_t)key;
    // Entered before the remaining steps run; a failure takes the entry out again unless the card
    // is kept.
    name_to_fc[card->drive_id] = card;
    read_card_records(card);

    // 15, 16
    rc = prepare_card_format(card);
    if (rc) goto fail;

    // 17
    rc = format_check(&card->qf, (int)card->drive_id);
    if (rc) {
        FMM_ERR(nullptr, "Drive '%s' qformat check failed. rc=%d\n", name, rc);
        goto fail;
    }

    // 18 to 21
    rc = register_card_feature(card, &st.stats, true);
    // Set before rc is tested, so that a failure in this step does not log the serials a second
    // time.
    st.serials_logged = true;
    if (rc) goto fail;

    // 22
    card->regs.first_controller = nullptr;
    for (u32 c = 0; c < card->periph.controller_count; c++) {
        // One failing controller fails the whole card, and those already up are cleaned up with
        // it.
        rc = gen2_setup_controller(card, c, &geometry_failed);
        if (rc) goto fail;
    }

    // 23, 24
    rc = read_option_rom(card, option_rom, sizeof(option_rom));
    if (rc) goto fail;
    if (port_controller *first = card->regs.first_controller)
        FMM_EVENT(card->dbg,
                  "SN %s: INFO. Detected drive ncx%s, firmware revision %d, %x, Option ROM rev "
                  "%s.\n",
                  card->serial, card->name, (int)ctl_regs(first)->fpga_version, first->mc_rev,
                  option_rom);

    // 25, 26
    rc = fc_add_gateway(card->drive_id, card);
    if (rc) {
        FMM_ERR(card->dbg, "fc_add_gateway() failed for drive id %d\n", (int)card->drive_id);
        goto fail;
    }
    if (!card->regs.current_family && card->regs.first_controller) {
        port_controller *first = card->regs.first_controller;
        // Older gateways only; a controller without a row passes an empty part name and not a null
        // pointer.
        oem_set_default_v1(&card->oem, ctl_regs(first)->row ? ctl_regs(first)->row->part_name : "",
                           first->watermark_slice_mask);
    }
    // Compares the number of controllers that finished with the number expected: a mask of 3
    // counts as two.
    return hweight32(card->periph.controller_mask) == card->periph.controller_count ? 0 : -ENODEV;

fail:
    // Must come before the release, which may free the card.
    if (card->otp_valid && !st.serials_logged) log_otp_serials(card);
    st.keep_card = geometry_failed;
    gen2_release_bringup(card, &st);
    // rc is a local, so it is still valid after the release; the fallback keeps this path from
    // ever reporting success.
    return rc ? rc : -ENODEV;
}

} // namespace ncxv2
