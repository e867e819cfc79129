// The error simulator: chosen NAND commands of a completing superbuffer get
// a fabricated error entry, as if the controller had reported them, so the
// FTL's error handling can be exercised. Simulations are set per drive
// partition and operation class, by zone offsets and columns (logical) or
// by subchannel masks and flash blocks (physical), and fire on multiples of
// their period in seconds.
#include <cstring>

#include "fmm_log.h"
#include "port_freeze.h"
#include "sch_decode.h"
#include "sch_errq.h"
#include "sch_errsim.h"
#include "sch_zone.h"

namespace ncxv3
{

namespace
{

// Keeps the configured simulations of each drive partition and forges matching error entries.
// ndm_errsim_init claims an instance, and ndm_errsim_handle_req adds, deletes or clears its slots.
// ndm_errsim_check_and_sim_err maps the superbuffer's type to a class, looks for a due slot with a
// matching command and turns the slot's result into a status. errsim_populate_eqe_to_sb then
// writes entries into the superbuffer's error list in the layout that the error queue code reads
// back. Each class has one last-fired time, shared by its logical and physical slots.
errsim_instance instances[NDM_MAX_DRIVES][ERRSIM_PARTITIONS];

// Little-endian fields of a slot.
u32 rd32(const errsim_slot &s, u32 off)
{
    // Copied out bytewise because the slot is a plain byte array with no promised alignment.
    u32 v;
    memcpy(&v, s.b + off, 4);
    return v;
}
u64 rd64(const errsim_slot &s, u32 off)
{
    u64 v;
    memcpy(&v, s.b + off, 8);
    return v;
}

// Logical slot.
u64 l_first(const errsim_slot &s) { return rd64(s, 0); }
u64 l_last(const errsim_slot &s) { return rd64(s, 8); }
u32 l_cols(const errsim_slot &s) { return rd32(s, 16); }
// Physical slot.
u32 p_slices(const errsim_slot &s) { return rd32(s, 0); }
u32 p_channels(const errsim_slot &s) { return rd32(s, 4); }
u32 p_subs(const errsim_slot &s) { return rd32(s, 8); }
u32 p_first(const errsim_slot &s) { return rd32(s, 12); }
u32 p_last(const errsim_slot &s) { return rd32(s, 16); }
// Both.
u32 period(const errsim_slot &s) { return rd32(s, 20); }
u32 repeat(const errsim_slot &s) { return rd32(s, 24); }
const u8 *result(const errsim_slot &s) { return s.b + ERRSIM_RESULT_OFF; }
u32 read_type(const errsim_slot &s) { return rd32(s, ERRSIM_RESULT_OFF + 8); }
u64 pattern(const errsim_slot &s, u32 cls)
{
    // DW slots hold their pattern 16 bytes into the result and the other classes 8 bytes in, where
    // a read slot has its type. The class must therefore be known before these bytes are
    // interpreted.
    return rd64(s, ERRSIM_RESULT_OFF + (cls == ERRSIM_CLASS_DW ? 16 : 8));
}

u32 now_seconds()
{
    timeval tv;
    do_gettimeofday(&tv);
    return (u32)tv.tv_sec;
}

bool is_nand_op(const superbuf *sb, u32 slot)
{
    return (u32)(sb->cmds[slot].q1 >> 48) == 0x8400;
}

// Matches a command by column mask and zone offset; both ends of the offset range are included. A
// position that maps to no column cannot match, and testing for that first avoids a shift by a
// negative count.
bool lmatch(const errsim_slot &s, superbuf *sb, u32 slot, dev_instance *dev)
{
    if (!is_nand_op(sb, slot)) return false;
    const int col = get_col_index_from_dumap((u32)((sb->cmds[slot].q1 >> 16) & 0xFF), dev);
    if (col < 0 || !(l_cols(s) & (1u << col))) return false;
    const u64 off = pardix_cmd_to_off(sb->cmds, slot, nullptr, sb->hdr.zone);
    return off >= l_first(s) && off <= l_last(s);
}

// Matches a command by place: slice, channel and subchannel must each have their bit set in the
// slot's masks, and the flash block range includes both ends. A slice mask of 0x5 accepts slices 0
// and 2.
bool pmatch(const errsim_slot &s, superbuf *sb, u32 slot, dev_instance *dev)
{
    if (!is_nand_op(sb, slot)) return false;
    const sb_cmd *c = &sb->cmds[slot];
    if (!(p_slices(s) & (1u << ds_entry(c, 2))) || !(p_channels(s) & (1u << ds_entry(c, 1))) ||
        !(p_subs(s) & (1u << ds_entry(c, 0))))
        return false;
    const u32 fb = get_flash_block_from_pardix_cmd(c->q2, dev);
    return fb >= p_first(s) && fb <= p_last(s);
}

bool due(const errsim_slot &s, const errsim_class &k, u32 now)
{
    // A period of 0 turns the slot off and also avoids a modulo by zero. Period 60 is due in
    // seconds divisible by 60. Without `repeat`, the class fires once in such a second, because
    // last_time then equals now; with it, every matching superbuffer in that second is hit.
    return period(s) && now % period(s) == 0 && (repeat(s) || k.last_time != now);
}

bool no_group2_noewt(const superbuf *sb)
{
    return sb->hdr.sb_type_tag == SB_TYPE_NOEWT && sb->hdr.cmd_cnt[2] == 0;
}

// Calls fn(group, index, slot) for the filled commands, group by group, until fn returns true. The
// result tells whether fn stopped the walk, so a matcher returns true on a hit and a visitor
// returns false to go on.
template <typename F> bool each_cmd(superbuf *sb, F &&fn)
{
    for (u32 g = 0; g < SBE_CMD_GROUPS; g++) {
        const u32 n = sb->hdr.cmd_cnt[g] < sbe_group_max[g] ? sb->hdr.cmd_cnt[g] : sbe_group_max[g];
        for (u32 i = 0; i < n; i++)
            if (fn(g, i, sbe_group_first[g] + i)) return true;
    }
    return false;
}

// The first due slot of the class with a matching command: its result.
bool needed(errsim_instance *in, superbuf *sb, u32 cls, bool physical, u8 out[ERRSIM_RESULT_BYTES])
{
    // The class indexes in->cls, so it is checked before use.
    if (cls >= ERRSIM_CLASSES || no_group2_noewt(sb)) return false;
    errsim_class &k = in->cls[cls];
    dev_instance *dev = sb->hdr.zone->dev;
    const u32 now = now_seconds();
    const u32 n = physical ? k.np : k.nl;
    for (u32 i = 0; i < n; i++) {
        const errsim_slot &s = physical ? k.psim[i] : k.lsim[i];
        if (!due(s, k, now)) continue;
        if (each_cmd(sb, [&](u32, u32, u32 slot) {
                return physical ? pmatch(s, sb, slot, dev) : lmatch(s, sb, slot, dev);
            })) {
            memcpy(out, result(s), ERRSIM_RESULT_BYTES);
            return true;
        }
    }
    return false;
}

bool check(errsim_instance *in, superbuf *sb, u32 cls, u8 out[ERRSIM_RESULT_BYTES])
{
    // Logical slots take precedence; the physical ones are tried when no logical slot fires.
    return needed(in, sb, cls, false, out) || needed(in, sb, cls, true, out);
}

u32 rd_status(errsim_instance *in, u32 type)
{
    switch (type) {
    case 0: return BLK_STATUS_UE;
    case 1: return BLK_CE;
    // Type 2 mixes corrected and uncorrectable errors by the low bit of the tick counter.
    case 2: return (jiffies & 1) ? BLK_CE : BLK_STATUS_UE;
    case 3: return BLK_ERASEDB;
    case 4: return BLK_IO;
    case 6: return BLK_DIF_REFTAG_ERR;
    case 7: return BLK_DIF_CRC_ERR;
    default:
        // bad_read_type turns such types away when a slot is added, so reaching this point means
        // the slot is damaged. The 0 returned means no error is simulated.
        port_freeze(in->feature, in->frozen, "Invalid read sim type %d", (int)type);
        return 0;
    }
}

// Returns the status to simulate, or 0 for none. Reads take it from the slot's type, while the
// other classes have one fixed status each.
u32 check_and_sim_err(errsim_instance *in, superbuf *sb, u32 cls)
{
    u8 res[ERRSIM_RESULT_BYTES];
    if (!check(in, sb, cls, res)) return 0;
    switch (cls) {
    case ERRSIM_CLASS_READ: {
        u32 type;
        memcpy(&type, res + 8, 4);
        return rd_status(in, type);
    }
    case ERRSIM_CLASS_NOEWT:
    case ERRSIM_CLASS_ERASE: return BLK_BB;
    case ERRSIM_CLASS_DW: return BLK_EWT_WRITE_FAIL;
    default: return 0;
    }
}

struct eqe_form {
    u32 level, w1, w5;
};

// Gives the level and status words that get_block_status decodes again: BLK_ERASEDB becomes level
// STS with bit 24 of word 1, and BLK_STATUS_UE is level STS with neither of its bits set. A change
// to the decoding there needs the same change here.
bool form_of(u32 r, eqe_form *f)
{
    switch (r) {
    case BLK_CE: *f = {EQE_LVL_BE, 3u << 30, 0}; return true;
    case BLK_DIF_CRC_ERR: *f = {EQE_LVL_DIF, 0, 1u << 31}; return true;
    case BLK_DIF_REFTAG_ERR: *f = {EQE_LVL_DIF, 0, 1u << 29}; return true;
    case BLK_ERASEDB: *f = {EQE_LVL_STS, 1u << 24, 0}; return true;
    case BLK_STATUS_UE: *f = {EQE_LVL_STS, 0, 0}; return true;
    case BLK_BB:
    case BLK_EWT_WRITE_FAIL: *f = {EQE_LVL_BE, 0, 0}; return true;
    case BLK_IO: *f = {EQE_LVL_STS, 1u << 29, 0}; return true;
    default: return false;
    }
}

// Adds an entry for each command that matches a slot of the class, logical slots first. The period
// is not tested again, so once one slot fires, the other matching slots of the class add entries
// too, all with status r.
void errsim_populate_eqe_to_sb(dev_instance *dev, superbuf *sb, u32 r, u32 cls,
                               errsim_instance *in)
{
    eqe_form f;
    if (!form_of(r, &f)) {
        FMM_LOG(in->feature, 6, 'I', 0, "NDM SIMULATION: %s - unsupported error type %d \n",
                in->name, (int)r);
        FMM_ASSERT(false);
        return;
    }
    ndm_scratch *sc = sb_scratch(sb);
    eqe *list = sb_err_list(sb);
    if (!sc || !list) return;
    if (sc->err_count)
        printk("%s %d : num_err_ent is %u \n", "errsim_populate_eqe_to_sb", 622, sc->err_count);
    const bool write_type =
        sb->hdr.sb_type_tag == SB_TYPE_DW_COMMIT || sb->hdr.sb_type_tag == SB_TYPE_NOEWT;
    // A command hit by several slots gets one entry, from the first slot that matched.
    bool done[SBE_CMD_SLOTS] = {};
    bool announced = false;
    errsim_class &k = in->cls[cls];
    for (int physical = 0; physical < 2; physical++) {
        const u32 n = physical ? k.np : k.nl;
        for (u32 i = 0; i < n; i++) {
            const errsim_slot &s = physical ? k.psim[i] : k.lsim[i];
            each_cmd(sb, [&](u32 g, u32 idx, u32 slot) {
                if (done[slot]) return false;
                if (physical ? !pmatch(s, sb, slot, dev) : !lmatch(s, sb, slot, dev)) return false;
                // Returning true ends the walk, so the list is not written past its end.
                if (sc->err_count >= SB_ERRLIST_ENTRIES) return true;
                const u32 pos = (u32)((sb->cmds[slot].q1 >> 16) & 0xFF);
                eqe e{};
                e.w[0] = f.level << SBE_EQE_LEVEL_SHIFT | pos << SBE_EQE_POS_SHIFT;
                e.w[1] = f.w1;
                e.w[5] = f.w5;
                // Group, superbuffer number and index within the group, packed as eqe_slot and
                // eqe_slot_ok unpack them. The index is relative to the group and is not the
                // absolute slot.
                e.w[7] = SBE_EQE_VALID | g << SBE_EQE_GROUP_SHIFT |
                         (sb->host.sb_num & SBE_EQE_SB_MASK) << SBE_EQE_SB_SHIFT | idx;
                // Program failures also say which planes failed, which is taken from the slot's
                // pattern.
                if (f.level == EQE_LVL_BE && write_type) {
                    const u64 pat = pattern(s, sb->hdr.sb_type_tag == SB_TYPE_DW_COMMIT
                                                   ? ERRSIM_CLASS_DW
                                                   : ERRSIM_CLASS_NOEWT);
                    // An operator's slot without a pattern: the entry
                    // says a program failed and names no plane.
                    if (!pat)
                        FMM_LOG(in->feature, 6, 'I', 0, "NDM SIMULATION: %s - no error pattern\n",
                                in->name);
                    e.w[1] |= 1u << 29;
                    u32 p;
                    if (physical) {
                        // A physical slot names its planes in the lowest two bits. A logical one
                        // has two bits per column: pattern 0x40 on column 3 gives (0x40 >> 6) & 3
                        // = 1, the first plane.
                        p = (u32)(pat & 3);
                    } else {
                        const int col = get_col_index_from_dumap(pos, dev);
                        p = col >= 0 ? (u32)((pat >> (2 * col)) & 3) : 0;
                    }
                    // Bit 16 marks the first plane as failed. A physical pattern whose low 16 bits
                    // are all zero but which is not zero itself also counts as the first plane.
                    if ((p & 1) || (physical && pat && !(pat & 0xFFFF))) e.w[1] |= 1u << 16;
                    if ((p & 2) && sc->mode) e.w[1] |= 1u << 17; // the write programs two planes
                }
                list[sc->err_count++] = e;
                done[slot] = true;
                // One log line per superbuffer, for the first entry made, however many follow.
                if (!announced) {
                    announced = true;
                    if (physical)
                        FMM_LOG(in->feature, 6, 'I', 0,
                                "NDM PSIMULATION: %s: err %d: matched configured: "
                                "%d-%d-%d-%d-%d current: %d-%d-%d-%d \n",
                                in->name, (int)r, (int)p_slices(s), (int)p_channels(s),
                                (int)p_subs(s), (int)p_first(s), (int)p_last(s),
                                ds_entry(&sb->cmds[slot], 2), ds_entry(&sb->cmds[slot], 1),
                                ds_entry(&sb->cmds[slot], 0),
                                (int)get_flash_block_from_pardix_cmd(sb->cmds[slot].q2, dev));
                    else
                        FMM_LOG(in->feature, 6, 'I', 0,
                                "NDM SIMULATION: %s: err %d: matched configured: "
                                "start-end-col_mask %llx-%llx-%x current: loffset-col_index "
                                "%llx-%d \n",
                                in->name, (int)r, (unsigned long long)l_first(s),
                                (unsigned long long)l_last(s), l_cols(s),
                                (unsigned long long)pardix_cmd_to_off(sb->cmds, slot, nullptr,
                                                                      sb->hdr.zone),
                                get_col_index_from_dumap(pos, dev));
                }
                return false;
            });
        }
    }
}

// Read simulations must name a status (type 5 names none).
bool bad_read_type(errsim_instance *in, u32 cls, const errsim_slot &s)
{
    if (cls != ERRSIM_CLASS_READ) return false;
    const u32 t = read_type(s);
    if (t > 7 || t == 5) {
        FMM_ERR(in->feature, "Invalid read err simulation type %d(valid values %d-%d).\n", (int)t,
                0, 7);
        return true;
    }
    return false;
}

// Removes the first slot whose bytes are all equal to s. The last slot moves into the gap, so the
// order of the slots, and with it which one fires first, can change.
int del_equal(errsim_slot *slots, u32 *n, const errsim_slot &s)
{
    for (u32 i = 0; i < *n; i++)
        if (!memcmp(slots[i].b, s.b, ERRSIM_SLOT_BYTES)) {
            slots[i] = slots[--*n];
            memset(&slots[*n], 0, sizeof(slots[*n]));
            return 0;
        }
    return -EINVAL;
}

} // namespace

int ndm_errsim_init(const errsim_desc *d, errsim_instance **out)
{
    // What follows the name's prefix must be one or two lower-case letters, numbered like
    // spreadsheet columns: "c" is drive 2 and "ab" is (0 + 1) * 26 + 1 = 27.
    const char *letters = d->name + ERRSIM_NAME_LETTERS;
    int drive = -1;
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    if (lower(letters[0]) && !letters[1])
        drive = letters[0] - 'a';
    else if (lower(letters[0]) && lower(letters[1]) && !letters[2])
        drive = (letters[0] - 'a' + 1) * 26 + letters[1] - 'a';
    if (drive < 0 || drive >= NDM_MAX_DRIVES) {
        FMM_ERR(nullptr, "ncxsch errsim init failed due to invalid drive '%s'.\n", letters);
        return -EINVAL;
    }
    if (d->partition >= ERRSIM_PARTITIONS) {
        FMM_ERR(nullptr, "ncxsch errsim init failed due to invalid partition %s%d.\n", letters,
                (int)d->partition);
        return -EINVAL;
    }
    errsim_instance *in = &instances[drive][d->partition];
    snprintf(in->name, sizeof(in->name), "%s%d", letters, (int)d->partition);
    in->feature = d->feature;
    in->frozen = d->frozen;
    in->drive = (u32)drive;
    // Setting the counts to 0 is enough to forget old simulations, since slots beyond the count
    // are not looked at.
    for (errsim_class &k : in->cls) {
        k.nl = k.np = 0;
        k.last_time = 0;
    }
    in->col_pattern = 0;
    // Sets the lower bit of each column's pair, so three columns give 0x15. The limit of 32 keeps
    // the shift inside 64 bits.
    for (u32 j = 0; j < d->cols && j < 32; j++) in->col_pattern |= 1ull << (2 * j);
    *out = in;
    return 0;
}

// Instances live in a static array, so there is no memory to release.
void ndm_errsim_cleanup(void *) {}

// Operations 0, 1 and 2 add, delete and clear logical slots; 3, 4 and 5 do the same for physical
// ones. The slot is copied, so the request need not outlive the call.
int ndm_errsim_handle_req(errsim_instance *in, const errsim_req *req)
{
    if (req->cls >= ERRSIM_CLASSES) return -EINVAL;
    errsim_class &k = in->cls[req->cls];
    errsim_slot s;
    memcpy(s.b, req->slot, ERRSIM_SLOT_BYTES);
    switch (req->op) {
    case 0: {
        u32 cols = l_cols(s);
        if (cols > 255) return -EINVAL;
        // An empty column mask means all eight columns and is stored as 255. Deletion compares
        // whole slots, so a delete request has to carry 255 as well.
        if (!cols) {
            cols = 255;
            memcpy(s.b + 16, &cols, 4);
        }
        if (bad_read_type(in, req->cls, s)) return -EINVAL;
        if (k.nl >= ERRSIM_SLOTS) {
            FMM_ERR(in->feature,
                    "ncxsch errsim add_lsim request failed on %d due to insufficient slots.\n",
                    (int)req->cls);
            return -ENOSPC;
        }
        k.lsim[k.nl++] = s;
        return 0;
    }
    case 1: return del_equal(k.lsim, &k.nl, s);
    case 3:
        if (bad_read_type(in, req->cls, s)) return -EINVAL;
        if (k.np >= ERRSIM_SLOTS) {
            FMM_ERR(in->feature,
                    "ncxsch errsim add_psim request failed on %d due to insufficient slots.\n",
                    (int)req->cls);
            return -ENOSPC;
        }
        k.psim[k.np++] = s;
        printk("adding perrsim %d for slice %x ch %x sch %x st %d en %d prob %d %d\n", (int)k.np,
               p_slices(s), p_channels(s), p_subs(s), (int)p_first(s), (int)p_last(s),
               (int)period(s), (int)repeat(s));
        return 0;
    case 4: return del_equal(k.psim, &k.np, s);
    case 2:
    case 5:
        for (u32 c = req->cls; c < ERRSIM_CLASSES; c++) {
            // Clearing the DW class also clears the later classes up to 6; for the others just the
            // named class is emptied.
            if (c != req->cls && !(req->cls == ERRSIM_CLASS_DW && c <= 6)) continue;
            errsim_class &x = in->cls[c];
            if (req->op == 2) {
                x.nl = 0;
                memset(x.lsim, 0, sizeof(x.lsim));
            } else {
                x.np = 0;
                memset(x.psim, 0, sizeof(x.psim));
            }
        }
        return 0;
    default: return -EINVAL;
    }
}

// Returns the simulated status, or 0 when the zone has no simulator, the type has no class or no
// slot fires.
u32 ndm_errsim_check_and_sim_err(dev_instance *dev, superbuf *sb)
{
    zone_desc *z = sb->hdr.zone;
    auto *in = z ? static_cast<errsim_instance *>(z->errsim) : nullptr;
    if (!in) return 0;
    u32 cls;
    switch (sb->hdr.sb_type_tag) {
    case SB_TYPE_READ: cls = ERRSIM_CLASS_READ; break;
    case SB_TYPE_NOEWT: cls = ERRSIM_CLASS_NOEWT; break;
    case SB_TYPE_ERASE: cls = ERRSIM_CLASS_ERASE; break;
    case SB_TYPE_DW_COMMIT: cls = ERRSIM_CLASS_DW; break;
    default: return 0;
    }
    const u32 r = check_and_sim_err(in, sb, cls);
    if (r) {
        // Stamps the class so that `due` holds back slots without `repeat` for the rest of this
        // second.
        in->cls[cls].last_time = now_seconds();
        errsim_populate_eqe_to_sb(dev, sb, r, cls, in);
    }
    return r;
}

// Returns the column index within the DU, or -1 when the position is not mapped; callers test for
// that before shifting by it.
int get_col_index_from_dumap(u32 abs_sch, dev_instance *dev)
{
    zone_desc *z = nullptr;
    u32 du = 0, col = 0;
    return get_du_col_info_from_abs_sch(dev, abs_sch, &z, &du, &col, 1, 0) ? (int)col : -1;
}

} // namespace ncxv3
