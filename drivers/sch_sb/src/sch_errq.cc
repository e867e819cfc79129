// The controller's error queue on the host. The completion thread drains
// it for every completion entry that flags errors, before the superbuffer
// is completed: each entry is counted, remembered as its subchannel's last
// error, reported to the operator and copied into the failing
// superbuffer's error list, from which the FTL and the bad-block hand-off
// read it back. Card replies are not trusted: an entry naming a
// superbuffer, command or subchannel the host did not send is refused
// before anything of it is dereferenced.
#include <cstring>

#include "b2mu.h"
#include "ferand_status.h"
#include "fmm_log.h"
#include "sch_ctrs.h"
#include "ndm_api.h"
#include "port_freeze.h"
#include "sch_decode.h"
#include "wbcache.h"
#include "sch_errq.h"
#include "sch_zone.h"


namespace ncxv3
{

// Takes error entries off the card's ring and turns them into counters, log lines and
// per-superbuffer error lists. process_pardix_errs copies an entry, gives its ring slot back,
// finds the superbuffer and command it names, classifies it with get_block_status and appends it
// to the list. Later sb_eqe_parse translates a list entry into offset, columns and status, and
// do_b2mu_processing uses that to mark blocks as bad. The list and its count live in the
// superbuffer's scratch area, and the pool's frozen flag stops the drain.
int enable_sb_log = 0;

namespace
{

constexpr u32 NUM_SB_TYPES = 9;

u32 type_index(const superbuf *sb)
{
    // The subtraction is unsigned, so a tag below SB_TYPE_READ wraps to a huge index, which
    // count_kind drops by its range check.
    return sb->hdr.sb_type_tag - SB_TYPE_READ;
}

bool is_transfer(const superbuf *sb, u32 slot)
{
    // The opcode is the top 16 bits of q1. sb_eqe_parse compares against the same two values
    // directly, so a change here has to be made there too.
    const u32 op = (u32)(sb->cmds[slot].q1 >> 48);
    return op == 0x8C00 || op == 0x8400;
}

// The nearest transfer command at or before `slot`, or slot 0.
u32 back_to_transfer(const superbuf *sb, u32 slot)
{
    while (slot > 0 && !is_transfer(sb, slot)) slot--;
    return slot;
}

// The stored entry's command lies inside its group's filled part.
bool eqe_slot_ok(const superbuf *sb, const eqe *e)
{
    // The count is capped at the group's capacity, so an oversized count cannot let an index reach
    // into the next group's slots.
    const u32 g = (e->w[7] >> SBE_EQE_GROUP_SHIFT) & SBE_EQE_GROUP_MASK;
    const u32 n = sb->hdr.cmd_cnt[g] < sbe_group_max[g] ? sb->hdr.cmd_cnt[g] : sbe_group_max[g];
    return (e->w[7] & SBE_EQE_IDX_MASK) < n;
}

// Statuses that process_pardix_errs and sb_eqe_parse attribute to the preceding transfer command
// instead of the command the entry names.
bool dif_status(u32 b)
{
    return b == BLK_DIF_CRC_ERR || b == BLK_DIF_APPTAG_ERR || b == BLK_DIF_REFTAG_ERR;
}

// Gives null when the counters are absent or the record number is out of range. count_kind accepts
// that null, so callers pass the result on unchecked.
schan_ctr_rec *schan_rec(dev_instance *dev, u32 rec)
{
    schan_ctrs *s = dev->schan_ctrs;
    return s && s->recs && rec < s->count ? &s->recs[rec] : nullptr;
}

void count_kind(schan_ctr_rec *r, u32 kind, u32 type)
{
    if (r && type < SC_OP_TYPES) mp_ctr_add(schan_ctr(r, kind, type), 1);
}

// The counter record of subchannel `pos` for the die of its first column.
schan_ctr_rec *first_col_rec(dev_instance *dev, u32 pos)
{
    zone_desc *z = nullptr;
    u32 du = 0, col = 0;
    if (!get_du_col_info_from_abs_sch(dev, pos, &z, &du, &col, 1, 0)) return nullptr;
    // There are two records per position, one for each die: position 0x25 on die 1 uses record 2 *
    // 37 + 1 = 75.
    return schan_rec(dev, 2 * (pos & 0x7F) + z->scbs[du].cols[col].die);
}

// An entry the host cannot act on. When it names a superbuffer at the
// engine, that superbuffer learns it had an error it cannot read.
void refuse(dev_instance *dev, common_sb *pool, const eqe *e)
{
    dump_eqe(e);
    const u32 n = (e->w[7] >> SBE_EQE_SB_SHIFT) & SBE_EQE_SB_MASK;
    superbuf *s = sb_by_num(pool, n);
    // The number comes from the card, so it is believed only for the superbuffer being completed
    // or one still submitted. Otherwise an idle superbuffer would be flagged with an error that is
    // not its own.
    if (!s || (s != pool->completing && !(sb_state(s) & SB_STATE_SUBMITTED))) return;
    sb_state_or(s, SB_STATE_ERROR);
    count_kind(first_col_rec(dev, eqe_pos(e)), SCHAN_UNKNOWN_ERRS, type_index(s));
}

// Where a superbuffer's entries are kept: a split submission's copy keeps
// them in the superbuffer it was split from.
superbuf *target_of(superbuf *f)
{
    ndm_scratch *sc = sb_scratch(f);
    return f->hdr.sb_type_tag == SB_TYPE_DW_WRITE && sc && sc->split_from ? sc->split_from : f;
}

// The list never takes more than it holds.
void store_entry(common_sb *pool, superbuf *t, const eqe *e)
{
    ndm_scratch *sc = sb_scratch(t);
    if (!sc || !sb_err_list(t)) return;
    if (sc->err_count >= SB_ERRLIST_ENTRIES) {
        // The completion turns what the list could not say into UNEXPECTED.
        atomic_inc(&pool->errlist_overflows);
        sc->err_excess++;
        return;
    }
    // The copy still has its valid bit, because the drain clears it in the ring and not in its
    // local copy. sb_eqe_parse clears it here once the entry has been read.
    sb_err_list(t)[sc->err_count++] = *e;
}

void count_entry(dev_instance *dev, zone_desc *zone, superbuf *f, u32 slot, const eqe *e)
{
    const u32 pos = eqe_pos(e);
    const u32 type = type_index(f);
    const u32 row = get_flash_block_from_pardix_cmd(f->cmds[slot].q2, dev);
    u32 du = 0, col = 0;
    schan_ctr_rec *r = nullptr;
    // Zero means found here, while get_du_col_info_from_abs_sch returns nonzero when it finds the
    // column. If the lookup fails, r stays null and the per-subchannel counts are skipped.
    if (!get_du_col_from_flash_params(zone, pos, row, &du, &col))
        r = schan_rec(dev, 2 * (pos & 0x7F) + zone->scbs[du].cols[col].die);
    // A forced entry is counted as forced alone; its status words are not parsed as a hardware
    // failure.
    if (eqe_level(e) == EQE_LVL_FORCED) {
        count_kind(r, SCHAN_FORCED_ERRS, type);
        return;
    }
    ndm_scratch *sc = sb_scratch(f);
    switch (tsr_nand_parse_subchn_status(e->w, nullptr)) {
    case BE_TOUT_SRC1:
        count_kind(r, SCHAN_NORMAL_TIMEOUT, type);
        break;
    case BE_TOUT_SRC2:
        count_kind(r, SCHAN_BUSY_TIMEOUT, type);
        break;
    case BE_FAILURE:
        count_kind(r, SCHAN_BCH_UE, type);
        // Uncorrectable errors hit during a fixup go to their own counter, so they do not inflate
        // the ordinary one.
        update_eul_err_stats(zone, f, e,
                             sc && (sc->flags & NDM_SCRATCH_EU_FIXUP) ? DS_EU_FIXUP_UE : DS_EU_UE);
        break;
    case BE_CORRECTED:
        count_kind(r, SCHAN_BCH_CE, type);
        update_eul_err_stats(zone, f, e, DS_EU_CE);
        break;
    case BE_ERASED:
        count_kind(r, SCHAN_FFCHECK, type);
        break;
    case BE_FINAL_EXTRA:
        count_kind(r, SCHAN_SRAM_ECC, type);
        break;
    default:
        count_kind(r, SCHAN_UNKNOWN_ERRS, type);
        break;
    }
}

void report(dev_instance *dev, zone_desc *zone, superbuf *f, superbuf *t, u32 slot, const eqe *e,
            u32 b)
{
    const u32 pos = eqe_pos(e);
    const u32 lvl = eqe_level(e);
    const u32 fb = get_flash_block_from_pardix_cmd(f->cmds[slot].q2, dev);
    const u32 P = dev->params.wb_size;
    const u32 E = dev->params.eb_size;
    const u32 eb_off = P ? fb / P : 0;
    const u32 page = P && E ? (u32)(fb * 512u) % E / P : 0;
    // The status word worth logging depends on the level: word 5 for DIF, word 1 for BE, and 0 for
    // the rest.
    const u32 hw = lvl == EQE_LVL_DIF ? e->w[5] : lvl == EQE_LVL_BE ? e->w[1] : 0;
    ndm_scratch *tsc = sb_scratch(t);
    FMM_LOG(dev->feature, 3, 'E', 0x10,
            "Drive '%s' SB blk_status=%s sb_no=%d sb_gen=%lld sb_type=%d, sb_state=0x%x slice=%d "
            "channel=%d sub-channel=%d offset=%llu flash_blk=%u EB offset=%d page_no=%d "
            "err_lvl=0x%x hw_status=0x%x ndm_scratch_flag=0x%x euc_type=0x%hx\n",
            dev->name, b < BLK_STATUS_CODES ? blk_status_str[b] : "?", (int)t->host.sb_num,
            (long long)f->hdr.generation, (int)type_index(f), sb_state(f), (int)((pos >> 4) & 7),
            (int)((pos >> 2) & 3), (int)(pos & 3),
            (unsigned long long)pardix_cmd_to_off(t->cmds, slot, nullptr, zone), fb, (int)eb_off,
            (int)page, lvl, hw, tsc ? tsc->flags : 0u, (unsigned short)(tsc ? tsc->euc_type : 0));
}

} // namespace


void dump_eqe(const eqe *e)
{
    printk("eqe word 1-2: 0x%08x 0x%08x\n", e->w[0], e->w[1]);
    printk("eqe word 3-4: 0x%08x 0x%08x\n", e->w[2], e->w[3]);
    printk("eqe word 5-6: 0x%08x 0x%08x\n", e->w[4], e->w[5]);
    printk("eqe word 7-8: 0x%08x 0x%08x\n", e->w[6], e->w[7]);
}

int pardix_err_handling_init(void)
{
    return 0;
}

void pardix_err_handling_deinit(void) {}

int pard_err_simulate(void)
{
    return 0;
}

u32 supbuf_prev_cmd_grps_cmd_cnt(const sb_hdr *hdr, u32 group)
{
    return group == 1 ? hdr->cmd_cnt[0] : 0;
}

u32 eqe_level(const eqe *e)
{
    return (e->w[0] >> SBE_EQE_LEVEL_SHIFT) & SBE_EQE_LEVEL_MASK;
}
u32 eqe_pos(const eqe *e)
{
    // The position packs subchannel in bits 0 and 1, channel in bits 2 and 3 and slice from bit 4
    // up: 0x25 is slice 2, channel 1, subchannel 1.
    return e->w[0] >> SBE_EQE_POS_SHIFT;
}
u32 eqe_slot(const eqe *e)
{
    const u32 g = (e->w[7] >> SBE_EQE_GROUP_SHIFT) & SBE_EQE_GROUP_MASK;
    // The index is not range-checked here. eqe_in_group tests it against the group's capacity and
    // eqe_slot_ok against its filled part.
    return sbe_group_first[g] + (e->w[7] & SBE_EQE_IDX_MASK);
}
bool eqe_in_group(const eqe *e)
{
    const u32 g = (e->w[7] >> SBE_EQE_GROUP_SHIFT) & SBE_EQE_GROUP_MASK;
    return (e->w[7] & SBE_EQE_IDX_MASK) < sbe_group_max[g];
}

// Translates an entry into a block status. At the BE level it also settles which planes failed,
// through plane_mask; the other levels leave the mask as the caller set it.
u32 get_block_status(superbuf *sb, u32 level, const eqe *e, u32 *plane_mask)
{
    switch (level) {
    case EQE_LVL_FORCED:
    case EQE_LVL_DIF:
        // The order of the tests is a priority when several bits are set: word 5 of 0xA0000000 has
        // bits 31 and 29 and is reported as a CRC error.
        if (e->w[5] & (1u << 31)) return BLK_DIF_CRC_ERR;
        if (e->w[5] & (1u << 30)) return BLK_DIF_APPTAG_ERR;
        if (e->w[5] & (1u << 29)) return BLK_DIF_REFTAG_ERR;
        return BLK_STATUS_UE;
    case EQE_LVL_STS:
        if (e->w[1] & (1u << 29)) return BLK_IO;
        if (e->w[1] & (1u << 24)) return BLK_ERASEDB;
        return BLK_STATUS_UE;
    case EQE_LVL_BE: {
        u32 local = 0;
        // A caller that passes null still needs a mask for the decisions below, so a local one
        // stands in.
        u32 *pm = plane_mask ? plane_mask : &local;
        const u32 s = tsr_nand_parse_subchn_status(e->w, pm);
        zone_desc *zone = sb->hdr.zone;
        zone_desc *z = nullptr;
        u32 du = 0, col = 0;
        ndm_scratch *sc = sb_scratch(sb);
        const u32 pos = eqe_pos(e);
        u32 ncmds = 0;
        // Counts the commands this superbuffer issued on the failing column. It stays 0 when the
        // column cannot be found or there is no scratch area, and then the mask changes only for a
        // read's busy timeout that names no plane.
        if (zone && get_du_col_info_from_abs_sch(zone->dev, pos, &z, &du, &col, 1, 0) && sc)
            ncmds = sc->obj.col_cmds[col];
        // With a single command on the column only plane 0 can have failed, so the mask becomes 1
        // whatever the status says, and a differing mask is logged first. With two commands, a
        // BE_TOUT_SRC2 timeout is charged to both planes.
        if (ncmds == 1) {
            if (*pm != 1) {
                FMM_LOG(nullptr, 3, 'E', 0x08, "%s :: abs_sch %d - col %d - plane_mask %u \n",
                        "get_block_status", (int)pos, (int)col, *pm);
                printk("%s - abs_sch %d - col %d - plane_mask %u \n", "get_block_status", (int)pos,
                       (int)col, *pm);
            }
            *pm = 1;
        } else if (ncmds == 2 && s == BE_TOUT_SRC2) {
            *pm = 3;
        } else if (s == BE_TOUT_SRC2 && sb->hdr.sb_type_tag == SB_TYPE_READ && *pm == 0) {
            *pm = 1;
        }
        return ndm_be_to_blk_status(sb, s);
    }
    default: {
        FMM_ERR(nullptr, "%s: Pardix Err %x INVALID\n", "get_block_status", level);
        dump_superbuf(sb);
        dump_eqe(e);
        zone_desc *zone = sb->hdr.zone;
        dev_instance *dev = zone ? zone->dev : nullptr;
        // The pool is frozen before the return so that process_pardix_errs, which tests the flag
        // straight after this call, stops without counting or storing the entry.
        if (dev && dev->sb_pool) WRITE_ONCE(dev->sb_pool->frozen, 1u);
        port_freeze(dev ? dev->feature : nullptr, dev ? &dev->frozen : nullptr, "invalid EQE");
        return BLK_INVALID;
    }
    }
}

void update_eul_err_stats(zone_desc *zone, superbuf *sb, const eqe *e, int ctr)
{
    dev_instance *dev = zone->dev;
    const u32 rb = zone->rps, wb = dev->params.wb_size, ebs = dev->params.eb_size;
    // These checks keep both divisors below at 1 or more: wb / rb needs wb >= rb, and ebs / wb
    // needs ebs >= wb.
    if (!rb || !wb || wb < rb || ebs < wb || !dev->ctrs) return;
    const u32 fb = get_flash_block_from_pardix_cmd(sb->cmds[eqe_slot(e)].q2, dev);
    // Turns the flash block into a page within its erase block. With rb 4096, wb 16384 and ebs 4
    // MiB, block 1030 gives 1030 / 4 = 257, and 257 % 256 = page 1.
    const u32 p = (fb / (wb / rb)) % (ebs / wb);
    if (wb_is_eul_page(p)) mp_ctr_grp_add(dev->ctrs, ctr, 1);
}

void process_pardix_errs(dev_instance *dev, common_sb *pool, int q)
{
    // Queue 0 is the one drained; a call for another queue, or before the ring exists, does
    // nothing.
    if (q != 0 || !pool->errq[0]) return;
    for (;;) {
        if (READ_ONCE(pool->frozen)) return;
        // The entry's valid word, not the tail register, says it is there:
        // the card writes it last, and a queue it filled to the last slot
        // has its tail on the head, as an empty one has.
        eqe *qe = &pool->errq[0][pool->errq_head[0]];
        // The acquire load keeps the copy below from picking up the other words as they were
        // before the valid word was written.
        if ((__atomic_load_n(&qe->w[7], __ATOMIC_ACQUIRE) & SBE_EQE_VALID) != SBE_EQE_VALID)
            return;
        eqe e;
        // All later work uses this copy, because the card may reuse the slot once the head has
        // been written back.
        memcpy(&e, qe, sizeof(e));
        const u32 pos = eqe_pos(&e);
        const u32 li = pos & 0x7F;
        // Recorded before the entry is checked, so refused entries show up here too. The offset
        // and block stay 0 until the command has been resolved further down.
        ndm_last_err *last = &dev->last_err[li];
        memcpy(last->eqe, &e, sizeof(e));
        last->zone_off = 0;
        last->flash_block = 0;
        WRITE_ONCE(last->valid, 1u);

        // Valid is cleared before the head is handed back. In the other order the card could write
        // a new entry into the slot and have its valid bit wiped, and an uncleared bit would make
        // the old entry look new after a wrap.
        WRITE_ONCE(qe->w[7], e.w[7] & ~SBE_EQE_VALID);
        pool->errq_head[0] = (pool->errq_head[0] + 1) % SB_ERRQ_ENTRIES;
        pdh_write_eq_head(pool->card, 0, pool->errq_head[0]);

        superbuf *f = nullptr;
        u32 c = 0;
        // A nonzero result means the entry names nothing the host can act on, so f and c must not
        // be used.
        if (sb_eqe_target(pool, &e, &f, &c)) {
            refuse(dev, pool, &e);
            continue;
        }
        zone_desc *zone = f->hdr.zone;
        if (!zone) {
            // Not sent for a zone (the bring-up's own transfers): nothing
            // to attribute, but its holder still learns of the error.
            store_entry(pool, target_of(f), &e);
            continue;
        }
        zone_desc *cz = nullptr;
        u32 du = 0, col = 0;
        // The position must belong to the zone the superbuffer was sent for; otherwise the
        // counters and offsets below would be charged to the wrong columns.
        if (!get_du_col_info_from_abs_sch(dev, pos, &cz, &du, &col, 1, 0) || cz != zone) {
            atomic_inc(&pool->bad_entries);
            FMM_ERR(dev->feature, "Drive card entry dropped: %s (0x%x 0x%x)\n",
                    "error entry for a subchannel outside the zone", e.w[7], e.w[0]);
            refuse(dev, pool, &e);
            continue;
        }
        FMM_ASSERT(type_index(f) < NUM_SB_TYPES);

        const u32 lvl = eqe_level(&e);
        u32 planes = 0;
        const u32 b = get_block_status(f, lvl, &e, &planes);
        // get_block_status freezes the pool on an unknown level, and its BLK_INVALID must not be
        // counted or stored.
        if (READ_ONCE(pool->frozen)) return;
        // From here on c is the transfer command, so the counters, the zone offset and the flash
        // block describe the same place.
        if (dif_status(b) || b == BLK_RETRY) c = back_to_transfer(f, c);

        count_entry(dev, zone, f, c, &e);
        last->zone_off = pardix_cmd_to_off(f->cmds, c, nullptr, zone);
        last->flash_block = get_flash_block_from_pardix_cmd(f->cmds[c].q2, dev);

        superbuf *t = target_of(f);
        ndm_scratch *tsc = sb_scratch(t);
        const bool fixup = tsc && (tsc->flags & NDM_SCRATCH_EU_FIXUP);
        // Erased pages are not logged but are still stored. Other errors of a read under fixup are
        // counted and then dropped, so its list does not show them.
        if (b != BLK_ERASEDB) {
            if (lvl != EQE_LVL_FORCED && !fixup) {
                report(dev, zone, f, t, c, &e, b);
                if (b == BLK_DIF_CRC_ERR) dump_superbuf(t);
            }
            if (f->hdr.sb_type_tag == SB_TYPE_READ && fixup) continue;
        }
        // With this log bit set, forced errors are counted but kept out of the list, so the
        // superbuffer does not appear to have failed.
        if (lvl == EQE_LVL_FORCED && (READ_ONCE(enable_sb_log) & SB_LOG_FORCE_ERR)) continue;
        store_entry(pool, t, &e);
    }
}

// Looks for an error already listed for the transfers that belong to the command in `slot`.
// BLK_SUCCESS means no such entry was found, which includes a missing list or a slot out of range.
u32 check_read_be_status(superbuf *sb, u32 entry, u32 slot, u32 abs_sch, u32 *plane_mask)
{
    u32 first, last;
    if (slot >= SBE_CMD_SLOTS) return BLK_SUCCESS;
    if (is_transfer(sb, slot)) {
        first = last = slot;
    } else {
        // Walks back to the nearest run of transfers and takes all of it. With transfers in slots
        // 0 and 1 and other commands in 2 and 3, slot 3 gives first 0 and last 1.
        u32 k = slot;
        while (k > 0 && !is_transfer(sb, k - 1)) k--;
        if (k == 0) return BLK_SUCCESS;
        last = k - 1;
        first = last;
        while (first > 0 && is_transfer(sb, first - 1)) first--;
    }
    ndm_scratch *sc = sb_scratch(sb);
    const eqe *list = sb_err_list(sb);
    if (!sc || !list) return BLK_SUCCESS;
    const u32 n = sc->err_count < SB_ERRLIST_ENTRIES ? sc->err_count : SB_ERRLIST_ENTRIES;
    // Searches from `entry` back to 0, so the latest match wins. With an empty list n - 1 wraps
    // and the + 1 brings it back to 0, so the loop does not run.
    for (u32 i = (entry < n ? entry : n - 1) + 1; i-- > 0;) {
        const eqe *e = &list[i];
        const u32 s = eqe_slot(e);
        if (s < first || s > last) continue;
        // A transfer of this command on another subchannel means the list and the commands
        // disagree, so no status is taken from the entry.
        if (eqe_pos(e) != abs_sch) {
            FMM_ERR(nullptr, "sb %d, read entry %u for subchannel 0x%x, expected 0x%x\n",
                    (int)sb->host.sb_num, i, eqe_pos(e), abs_sch);
            return BLK_UNEXPECTED;
        }
        return get_block_status(sb, eqe_level(e), e, plane_mask);
    }
    return BLK_SUCCESS;
}

// Translates list entry `entry`; each output pointer may be null. It returns 0 with all results
// set, -EINVAL with *off at (u64)-2 for a missing or inconsistent entry, and -EAGAIN when the
// read's transfers already carry an erased or uncorrectable error. In the -EAGAIN case *off and
// *col_mask are not written, so callers must test the result first.
int sb_eqe_parse(superbuf *sb, u32 entry, u64 *off, u32 *abs_sch, u32 *slice, u32 *plane_mask,
                 u32 *status, u32 *slot, u32 *col_mask)
{
    ndm_scratch *sc = sb_scratch(sb);
    eqe *list = sb_err_list(sb);
    const u32 n = sc ? (sc->err_count < SB_ERRLIST_ENTRIES ? sc->err_count : SB_ERRLIST_ENTRIES) : 0;
    if (!list || entry >= n) {
        if (off) *off = (u64)-2;
        return -EINVAL;
    }
    eqe *e = &list[entry];
    if (plane_mask) *plane_mask = 1;
    const u32 b = get_block_status(sb, eqe_level(e), e, plane_mask);
    if (status) *status = b;
    const u32 pos = eqe_pos(e);
    if (abs_sch) *abs_sch = pos;
    if (slice) *slice = pos >> 4;
    u32 c = eqe_slot(e);
    if (slot) *slot = c;
    int rc = 0;
    // An entry stored here was checked on its way in; one that still names
    // a command outside its group is refused, never followed.
    const u32 g = (e->w[7] >> SBE_EQE_GROUP_SHIFT) & SBE_EQE_GROUP_MASK;
    // The slot test comes first because cmds[c] may be indexed only once c is known to be in
    // range. The command's own subchannel, bits 16 to 23 of q1, must then match the entry.
    if (!eqe_slot_ok(sb, e) || (u32)((sb->cmds[c].q1 >> 16) & 0xFF) != pos) {
        dump_eqe(e);
        printk("sb %d, type %d cgrp %d err_cmd_idx %u/%u cg_cmd_cnt %u\n",
               (int)((e->w[7] >> SBE_EQE_SB_SHIFT) & SBE_EQE_SB_MASK), (int)sb->hdr.sb_type_tag,
               (int)g, c, e->w[7] & SBE_EQE_IDX_MASK, (u32)sb->hdr.cmd_cnt[g]);
        if (off) *off = (u64)-2;
        rc = -EINVAL;
    } else {
        const u32 op = (u32)(sb->cmds[c].q1 >> 48);
        const u32 r = check_read_be_status(sb, entry, c, pos, plane_mask);
        if ((op == 0x3400 || op == 0x3428 || op == 0xB400) &&
            (r == BLK_ERASEDB || r == BLK_STATUS_UE)) {
            rc = -EAGAIN;
        } else {
            // The offset is worked out from the transfer command, so *slot is moved along with it
            // and both outputs name the same command.
            if (dif_status(b) && op != 0x8400 && op != 0x8C00) {
                c = back_to_transfer(sb, c);
                if (slot) *slot = c;
            }
            zone_desc *zone = sb->hdr.zone;
            const u64 o = zone ? pardix_cmd_to_off(sb->cmds, c, col_mask, zone) : 0;
            if (off) *off = o;
        }
    }
    // Marks the entry as read, for refused entries as well as for good ones.
    e->w[7] &= ~SBE_EQE_VALID;
    return rc;
}

// Reports the blocks behind a superbuffer's errors to b2mu as about to go bad. An entry that
// cannot be used is skipped and the loop goes on with the next. With no stored errors it returns 0
// even when the drive has no b2mu.
int do_b2mu_processing(zone_desc *zone, superbuf *sb)
{
    ndm_scratch *sc = sb_scratch(sb);
    if (!sc || !sc->err_count) return 0;
    dev_instance *dev = zone->dev;
    if (!dev->b2mu) return -EINVAL;
    const u32 n = sc->err_count < SB_ERRLIST_ENTRIES ? sc->err_count : SB_ERRLIST_ENTRIES;
    const u32 rows_per_eb = zone->rps ? dev->params.eb_size / zone->rps : 0;
    int ret = 0;
    for (u32 e = 0; e < n; e++) {
        u64 off = 0;
        u32 abs = 0, slice = 0, planes = 0, b = 0, slot = 0, cols = 0;
        int rc = sb_eqe_parse(sb, e, &off, &abs, &slice, &planes, &b, &slot, &cols);
        if (rc) {
            ret = rc;
            continue;
        }
        int reason;
        switch (sb->hdr.sb_type_tag) {
        case SB_TYPE_DW_COMMIT:
        case SB_TYPE_NOEWT: reason = BT_WRITE_ERR; break;
        case SB_TYPE_ERASE: reason = BT_ERASE_ERR; break;
        // For reads, just corrected and uncorrectable errors count against the block; other
        // statuses say nothing about its wear and are passed over.
        case SB_TYPE_READ:
            if (b == BLK_CE)
                reason = BT_CE_LIMIT;
            else if (b == BLK_STATUS_UE)
                reason = BT_UE;
            else
                continue;
            break;
        default:
            printk("encountered unknown error typ %d \n", (int)sb->hdr.sb_type_tag);
            ret = -EINVAL;
            continue;
        }
        // Guards the divisions below against a zone whose geometry is still zero.
        if (!zone->du_eb || !zone->du_bytes || !rows_per_eb) {
            ret = -EINVAL;
            continue;
        }
        // Rounds down to the start of the erase unit: with du_eb 0x1000, offset 0x5234 becomes
        // 0x5000. The DU number and block are then taken from that start.
        const u64 aligned = off - off % zone->du_eb;
        const u64 du = aligned / zone->du_bytes;
        if (du >= zone->num_dus) {
            ret = -EINVAL;
            continue;
        }
        const scb_state *scb = &zone->scbs[du];
        const u32 block = ndm_du_block(zone, (u32)du, aligned % zone->du_bytes);
        ret = 0;
        // Bit j of cols selects column j, so 0x5 marks the same block on columns 0 and 2. The
        // first failure ends this entry and leaves its later columns unmarked.
        for (u32 j = 0; j < zone->ncols && j < NDM_MAX_COLS; j++) {
            if (!(cols & (1u << j))) continue;
            const col_desc &cd = scb->cols[j];
            rc = b2mu_mark_tobe_bad(dev->b2mu, cd.slice, cd.channel, cd.subchannel, block, reason, 0);
            if (rc) {
                printk("off %llu (%u/%u/%u/%u) mark-tobe-bad failed, err %d\n",
                       (unsigned long long)aligned, cd.slice, cd.channel, cd.subchannel, block, rc);
                ret = rc;
                break;
            }
        }
    }
    return ret;
}

} // namespace ncxv3
