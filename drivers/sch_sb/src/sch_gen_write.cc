// Write and erase command generation: the per-column targets of DW starts,
// DW commits and non-EWT back ends (submission issues those programs), the
// data-in commands that fill a write SRAM, the commit programs and the
// erases. DW writes go through one submission object per DU.
#include <cstring>

#include "sch_gen_int.h"
#include "sch_submit.h"
#include "wbcache.h"

namespace ncxv3
{

using namespace gen;

// Submission reads the flags the generators store.
static_assert(NDM_GEN_META == GEN_F_META_BLK && NDM_GEN_TWO_PLANE == GEN_F_TWO_PLANE);

namespace
{

// Estimates how many command slots a write needs, for take_member to size the member by. A chain
// whose head is a user buffer counts in 4 KiB blocks rounded up: byte 512 with len 4096 gives
// (4608 + 4095) / 4096 = 2 blocks, so 6 slots untagged. Other buffers count in rps units.
u32 write_need(superbuf *sb, u32 rps, s32 byte, u32 len, u32 flags)
{
    superbuf *head = sb_scratch(sb)->chain_head;
    if (head && head->hdr.sb_class == SB_CLASS_USER) {
        // Mirror is tested before tagged, so a request with both flags takes the mirror figure of
        // 17.
        const u32 per = (flags & GEN_F_MIRROR) ? 17 : (flags & GEN_F_TAGGED) ? 6 : 3;
        return ((u32)byte + len + 4095) / 4096 * per;
    }
    // This division rounds down, and the floor of 1 covers a transfer shorter than one rps. With
    // rps 512, byte 0 and len 4096 it gives 8 units, hence 8 slots plain, 16 tagged, 24 mirrored
    // and 32 with both.
    const u32 pages = max_t(u32, ((u32)byte + len) / rps, 1);
    return pages * (((flags & GEN_F_MIRROR) ? 3 : 1) + ((flags & GEN_F_TAGGED) ? 1 : 0));
}

// Whether column c takes part on plane p.
bool on_plane(const u16 *skip, u32 flags, u32 c, u32 p)
{
    // A null skip table or a request without GEN_F_SKIP_MASKS leaves the column in. The table
    // holds one mask per plane, with bit c for column c.
    return !((flags & GEN_F_SKIP_MASKS) && skip && ((skip[p] >> c) & 1));
}

// Records the program targets of column c; false when it takes part on no
// plane.
bool set_target(zone_desc *zone, ndm_scratch *sc, scb_state *du, u32 c, const flash_addr *fa,
                const u16 *skip, u32 flags, bool start_or_commit)
{
    const u32 nplanes = (flags & GEN_F_TWO_PLANE) ? 2 : 1;
    u32 pm = 0;
    for (u32 p = 0; p < nplanes; p++)
        if (on_plane(skip, flags, c, p)) pm |= 1u << p;
    // Returns before the target or the column set is touched, so a column skipped on both planes
    // leaves no trace in the request.
    if (!pm) return false;
    // The lowest plane left in pm is where the program begins. If column c is skipped on plane 0
    // only, pm is 2, first is 1 and planes is 1, and the row below moves up by one erase block's
    // rows.
    const u32 first = (u32)__builtin_ctz(pm);
    ndm_col_target *t = &sc->sub.tgt[c];
    t->first_plane = (u8)first;
    t->planes = (u8)__builtin_popcount(pm);
    t->page_row = base_row(du) + (u32)fa->row + first * rows_per_eb(zone);
    t->wb = fa->wb;
    // Starts and commits name the erase block of the first plane taking part. The non-EWT back end
    // passes false and keeps the decomposed block, although its row still moves with the plane.
    t->eb = fa->eb + (start_or_commit ? (s32)first : 0);
    set_col(sc, du->du_index, c);
    return true;
}

// Common head of DW starts and commits. Neither goes through dw_obj, so the DU of the embedded
// object is set here by hand.
void mark_request(superbuf *sb, scb_state *du, u64 zone_off, u32 flags, u32 type)
{
    ndm_scratch *sc = sb_scratch(sb);
    sb->hdr.sb_type_tag = type;
    sc->gen_off = zone_off;
    sc->flags = flags;
    sc->mode = (flags & GEN_F_TWO_PLANE) ? 1 : 0;
    sc->sub.two_plane = (flags & GEN_F_TWO_PLANE) ? 1 : 0;
    sc->last_du = (u16)du->du_index;
    sc->obj.du = (u8)du->du_index;
    set_du(sc, du->du_index);
    stamp_first(sb);
}

// In two-plane mode the parity of the erase block picks the plane: block 7 is on plane 1, block 8
// on plane 0. In one-plane mode the answer is 0 whatever the block.
u32 plane_of(const flash_addr *fa, u32 flags)
{
    return (flags & GEN_F_TWO_PLANE) ? (u32)fa->eb % 2 : 0;
}

// SRAM address of a unit's data, in 4-byte words: the column's base, then the stripe, then the
// plane, then the offset within the unit. A byte offset of 512 adds 128 words.
u32 data_word(zone_desc *zone, scb_state *du, u32 c, const layout_entry *e, u32 plane, u32 byte,
              u32 flags)
{
    return wr_sram_word(zone, du, c, flags) + sector_words * e->stripe + sram_blk_words * plane +
           byte / 4;
}

u8 slot_hint(const ndm_scratch *sc, const flash_addr *fa)
{
    // The type is cut to its low eight bits before the range test, so higher bits of euc_type play
    // no part in the choice.
    const u8 t = (u8)sc->euc_type;
    return t >= 0xB0 && t <= 0xB2 ? (u8)(fa->eb % 2) : 0;
}

// Appends a command to group g (1 or 2) of the member.
u32 put_cmd_g(superbuf *m, u32 g, sb_cmd c, u64 host, u8 hint)
{
    // Group 1 is left to put_cmd. The code below does the group 2 append itself: the command, its
    // host address and its hint share one slot index and must be written together.
    if (g == 1) return put_cmd(m, c, host, hint);
    ndm_scratch *sc = sb_scratch(m);
    const u32 n = m->hdr.cmd_cnt[g];
    // Checked before the slot is written, since one command more would land beyond the group's own
    // slots.
    FMM_ASSERT(n < sbe_group_max[g]);
    const u32 slot = sbe_group_first[g] + n;
    m->cmds[slot] = c;
    sc->slot_addr[slot] = host;
    sc->slot_hint[slot] = hint;
    m->hdr.cmd_cnt[g] = (u16)(n + 1);
    return slot;
}

// The DW-write submission object of DU `du` in member m: the current one,
// or the next one opened when the DU changes.
sbobj *dw_obj(superbuf *m, u32 du, u32 first_slot)
{
    // Only the object opened last is compared, so commands for one DU share an object as long as
    // they come in a row. Pieces on DUs 3, 3, 5, 3 open three objects, the second run of DU 3
    // getting its own.
    ndm_scratch *ms = sb_scratch(m);
    if (ms->objs_open) {
        sbobj *cur = scratch_obj(ms, ms->objs_open - 1u);
        if (cur->du == du) return cur;
    }
    const u32 idx = ms->objs_open;
    FMM_ASSERT(idx < NDM_SB_OBJS);
    sbobj *o = scratch_obj(ms, idx);
    o->node.next.store(nullptr, std::memory_order_relaxed);
    // obj_col and obj_note_slot only add to what an object already holds, so the masks, counts and
    // slot ranges must start from zero here.
    memset(o->col_cmds, 0, sizeof(o->col_cmds));
    o->du = (u8)du;
    o->idx = (u8)idx;
    o->sb = m;
    o->cols = 0;
    memset(o->wb, 0, sizeof(o->wb));
    memset(o->rel, 0, sizeof(o->rel));
    memset(o->planes, 0, sizeof(o->planes));
    // Zero in a first field means that no slot of that group is noted yet. The caller passes the
    // slot its next command will take, which seeds the range of the group it falls in.
    o->r1_first = o->r1_last = o->r2_first = o->r2_last = 0;
    if (first_slot >= sbe_group_first[2])
        o->r2_first = (u16)first_slot;
    else
        o->r1_first = (u16)first_slot;
    o->state = SBOBJ_QUEUED;
    // objs_open is both the count of open objects and the index of the next one, so raising it
    // makes this object the current one for later calls.
    ms->objs_open = (u8)(idx + 1);
    return o;
}

// Widens the object's slot range, kept apart for the two groups. The first slot is set once and
// the last one follows each call, so slots must be noted in rising order.
void obj_note_slot(sbobj *o, u32 slot)
{
    if (slot >= sbe_group_first[2]) {
        if (!o->r2_first) o->r2_first = (u16)slot;
        o->r2_last = (u16)slot;
    } else {
        if (!o->r1_first) o->r1_first = (u16)slot;
        o->r1_last = (u16)slot;
    }
}

// Records the column twice, in the object for its own program and in the member's per-DU column
// set. Both must agree, so callers go through here.
void obj_col(ndm_scratch *ms, sbobj *o, u32 du, u32 c, s32 wb)
{
    o->cols |= 1ull << c;
    o->wb[c] = wb;
    set_col(ms, du, c);
}

// The two mirror commands of a piece: the column mark and the copy into
// the partner column.
void emit_mirror(zone_desc *zone, superbuf *m, u32 g, scb_state *du, u32 c, u32 pc, u32 word,
                 u32 pword, sbobj *o)
{
    const col_desc *cd = &du->cols[c], *pd = &du->cols[pc];
    // The word field is 15 bits wide from bit 24, so the sum is masked to keep a carry out of the
    // channel bits that start at 39.
    const sb_cmd mark = {0x07 | (u64)(cd->pos & 0xFF) << 16 | (u64)((word + 130) & 0x7FFF) << 24 |
                             (u64)(cd->channel & 3) << 39 | 1ull << 41 | 0x8000ull << 48,
                         1ull << c};
    obj_note_slot(o, put_cmd_g(m, g, mark, mark.q2, 0));
    // The low field is a length less one: with rps 512 it is 512 + 16 - 1 = 527. The first word
    // names the source column's position, SRAM word and channel, the second word those of the
    // partner.
    const sb_cmd copy = {(u64)(zone->rps + 16 - 1) | (u64)(cd->pos & 0xFF) << 16 |
                             (u64)(word & 0x7FFF) << 24 | (u64)(cd->channel & 3) << 39 |
                             1ull << 41 | 0x7000ull << 48,
                         (u64)(pd->pos & 0xFF) << 16 | (u64)(pword & 0x7FFF) << 24 |
                             (u64)(pd->channel & 3) << 39 | 1ull << 41};
    obj_note_slot(o, put_cmd_g(m, g, copy, 0, 0));
}

// One piece of a piece-list write at its own unit and byte: tag, data-in,
// mirror; o is the object (DW) or object 0 (non-EWT).
void write_piece(zone_desc *zone, superbuf *m, scb_state *du, sbobj *o, const ndm_pbn_piece *p,
                 const flash_addr *f, u32 plane, u32 flags)
{
    ndm_scratch *ms = sb_scratch(m);
    const layout_entry *e = unit_entry(zone, (u32)f->unit);
    const u32 c = e->col;
    const col_desc *cd = &du->cols[c];
    obj_col(ms, o, du->du_index, c, f->wb);
    const bool mirror = flags & GEN_F_MIRROR;
    const u32 pc = p->partner_col;
    if (mirror) {
        // The partner column comes from the request and indexes both the zone's columns and the
        // object's arrays, so it is checked against both bounds before use.
        FMM_ASSERT(pc < zone->ncols && pc < NDM_MAX_COLS);
        obj_col(ms, o, du->du_index, pc, f->wb);
    }
    // The tag command goes in ahead of the data-in. It needs both the request's flag and the
    // piece's own mark, while the data-in opcode below follows the request's flag alone.
    if ((flags & GEN_F_TAGGED) && p->tagged) obj_note_slot(o, put_cmd(m, tag_cmd(0xA000, cd, p->tag), tag_host));
    const u32 word = data_word(zone, du, c, e, plane, (u32)f->byte, flags);
    // A piece without close adds no data-in and no count in col_cmds, but its column is already in
    // the object and its mirror commands still follow.
    if (p->close) {
        const u32 op = (flags & GEN_F_TAGGED) ? 0x2028 : 0x2000;
        obj_note_slot(o, put_cmd(m, xfer_cmd(op, cd, word, p->len, p->bus), p->host, slot_hint(ms, f)));
        o->col_cmds[c]++;
    }
    // The partner's word is built with the same stripe, plane and byte as the source. Only the
    // column's SRAM base differs.
    if (mirror)
        emit_mirror(zone, m, 1, du, c, pc, word, data_word(zone, du, pc, e, plane, (u32)f->byte, flags), o);
}

sb_cmd program_cmd(zone_desc *zone, const col_desc *cd, u32 row)
{
    // The credit is read at generation time and travels in bits 8 to 15 of the command, so a later
    // change of wr_credit does not reach commands already built.
    u64 q1 = 0x04 | (u64)(READ_ONCE(zone->dev->wr_credit) & 0xFF) << 8 | (u64)(cd->pos & 0xFF) << 16 |
             0x8400ull << 48;
    // A channel and subchannel that are both at most 3 are coded in the command: subchannel 1 on
    // channel 2 puts 3 at bit 24 and 2 at bit 31. Otherwise ten one bits fill bits 24 to 33,
    // covering both fields.
    if (cd->subchannel <= 3 && cd->channel <= 3)
        q1 |= (u64)(cd->subchannel + 2) << 24 | (u64)cd->channel << 31;
    else
        q1 |= 0x3FFull << 24;
    return {q1, row_word(zone, row, cd->subchannel)};
}

} // namespace

// Puts no command in the buffer. It leaves per-column targets in the scratch, from which
// submission builds the programs.
int ndm_gen_cmd_dwstart(zone_desc *zone, superbuf *sb, u64 zone_off, const u16 *skip, u32 flags)
{
    flash_addr fa;
    ndm_decompose(zone, zone_off, &fa);
    scb_state *du = du_of(zone, &fa);
    ndm_scratch *sc = sb_scratch(sb);
    mark_request(sb, du, zone_off, flags, SB_TYPE_DW_START);
    sc->sub.xfer_len = (u32)zone->du_wr_page;
    sb->hdr.dw_off = zone_off;
    const u32 units = (flags & GEN_F_ONE_UNIT) ? 1 : zone->ncols;
    for (u32 i = 0; i < units; i++)
        set_target(zone, sc, du, unit_entry(zone, (u32)fa.unit + i)->col, &fa, skip, flags, true);
    // Runs after the targets are set because it checks the columns recorded for this DU. On
    // failure the request returns without its closing stamp and the targets stay recorded.
    if (int rc = wbcache_validate_wb_alloc_order(zone, du, sb, &fa, sc->sub.du_cols[fa.du].cols, 0))
        return rc;
    stamp_last(sb);
    return 0;
}

int ndm_gen_cmd_dwwrite(zone_desc *zone, void *host, u64 bus, superbuf *sb, u64 zone_off, u64 tag,
                        u32 len, u32 flags, int tagged)
{
    flash_addr fa;
    ndm_decompose(zone, zone_off, &fa);
    const u32 units = max_t(u32, ((u32)fa.byte + len) / zone->rps, 1);
    // Units past the write block would overwrite its first stripe.
    if (!du_in_zone(zone, &fa) || !units_fit(zone, (u32)fa.unit, units)) return -EINVAL;
    // Taken only after the range checks, so a refused write uses up no member. From here on
    // everything is recorded in the member returned, not in sb.
    superbuf *m = take_member(zone, sb, write_need(sb, zone->rps, fa.byte, len, flags), len, flags,
                              zone_off, SB_TYPE_DW_WRITE);
    scb_state *du = du_of(zone, &fa);
    ndm_scratch *ms = sb_scratch(m);
    sbobj *o = dw_obj(m, (u32)fa.du, cg1_first + m->hdr.cmd_cnt[1]);
    set_du(ms, (u32)fa.du);
    ms->last_du = (u16)fa.du;
    const u32 plane = plane_of(&fa, flags);
    const u32 op = (flags & GEN_F_TAGGED) ? 0x2028 : 0x2000;
    // The host address may be null. It then stays null for each unit while the bus address still
    // advances.
    u8 *h = static_cast<u8 *>(host);
    for (u32 i = 0; i < units; i++) {
        const layout_entry *e = unit_entry(zone, (u32)fa.unit + i);
        const u32 c = e->col;
        const col_desc *cd = &du->cols[c];
        obj_col(ms, o, (u32)fa.du, c, fa.wb);
        // Each unit takes the next tag, so a tagged write of 8 units starting at tag 100 uses 100
        // to 107.
        if ((flags & GEN_F_TAGGED) && tagged) obj_note_slot(o, put_cmd(m, tag_cmd(0xA000, cd, tag++), tag_host));
        // Only the first unit can start inside its rps; the ones after it start at byte 0.
        const u32 word = data_word(zone, du, c, e, plane, i ? 0 : (u32)fa.byte, flags);
        // A single unit carries len as given, which may be less than rps. Several units carry a
        // full rps each: with rps 512, 2048 bytes from byte 0 make four transfers of 512.
        const u32 n = units == 1 ? len : zone->rps;
        obj_note_slot(o, put_cmd(m, xfer_cmd(op, cd, word, n, bus), (u64)h, slot_hint(ms, &fa)));
        o->col_cmds[c]++;
        bus += zone->rps;
        if (h) h += zone->rps;
    }
    wbcache_note_wrdesc(zone, m, o, &fa, (u8)ms->euc_type, zone_off, len, (u64)host, 0);
    stamp_last(m);
    return 0;
}

int ndm_gen_cmd_dwwrite_pbn(zone_desc *zone, superbuf *sb, ndm_pbn_req *req)
{
    FMM_ASSERT(req->count >= 1 && req->count <= NDM_PBN_PIECES);
    const u32 flags = req->flags;
    flash_addr fa;
    ndm_decompose(zone, req->piece[0].zone_off, &fa);
    // One member is sized for the whole list, from the first piece's offset and the total length.
    // The DU, plane and object are then worked out anew for each piece.
    superbuf *m = take_member(zone, sb, write_need(sb, zone->rps, fa.byte, req->total_len, flags),
                              req->total_len, flags, req->piece[0].zone_off, SB_TYPE_DW_WRITE);
    ndm_scratch *ms = sb_scratch(m);
    for (u32 i = 0; i < req->count; i++) {
        const ndm_pbn_piece *p = &req->piece[i];
        flash_addr f;
        ndm_decompose(zone, p->zone_off, &f);
        scb_state *du = du_of(zone, &f);
        sbobj *o = dw_obj(m, (u32)f.du, cg1_first + m->hdr.cmd_cnt[1]);
        set_du(ms, (u32)f.du);
        ms->last_du = (u16)f.du;
        write_piece(zone, m, du, o, p, &f, plane_of(&f, flags), flags);
        wbcache_note_wrdesc(zone, m, o, &f, (u8)ms->euc_type, p->zone_off, zone->rps, p->host, 0);
    }
    stamp_last(m);
    return 0;
}

// Writes the same host data to up to four places. The commands go straight into sb, in group 1 or
// 2 by the flag, with no take_member call.
int ndm_gen_cmd_usb_dwwrite(zone_desc *zone, superbuf *sb, ndm_usb_dwwrite_req *req)
{
    FMM_ASSERT(req->copies >= 1 && req->copies <= 4);
    const u32 flags = req->flags;
    const u32 g = (flags & GEN_F_GROUP2) ? 2 : 1;
    ndm_scratch *sc = sb_scratch(sb);
    sb->hdr.sb_type_tag = SB_TYPE_DW_WRITE;
    // Added rather than set, so repeated calls on one buffer accumulate: two copies of 4096 bytes
    // add 8192.
    sc->sub.xfer_len += req->len * (u32)req->copies;
    sc->flags = flags;
    sc->mode = (flags & GEN_F_TWO_PLANE) ? 1 : 0;
    stamp_first(sb);
    const u32 op = (flags & GEN_F_TAGGED) ? 0x2028 : 0x2000;
    for (s32 k = 0; k < req->copies; k++) {
        flash_addr f;
        ndm_decompose(zone, req->zone_off[k], &f);
        scb_state *du = du_of(zone, &f);
        // The first copy opens the object and later copies reuse it, as do later calls on the same
        // buffer. That is why the assertion below demands that the copies all lie in one DU.
        sbobj *o = sc->objs_open ? &sc->obj : dw_obj(sb, (u32)f.du, g == 2 ? 416 : 32);
        FMM_ASSERT(o->du == (u32)f.du);
        set_du(sc, (u32)f.du);
        sc->last_du = (u16)f.du;
        const layout_entry *e = unit_entry(zone, (u32)f.unit);
        const u32 c = e->col;
        const col_desc *cd = &du->cols[c];
        obj_col(sc, o, (u32)f.du, c, f.wb);
        // Unlike ndm_gen_cmd_dwwrite, the tag does not advance: each copy carries the same one,
        // just as they share the host address below.
        if (flags & GEN_F_TAGGED) obj_note_slot(o, put_cmd_g(sb, g, tag_cmd(0xA000, cd, req->tag), tag_host, 0));
        const u32 word = data_word(zone, du, c, e, plane_of(&f, flags), (u32)f.byte, flags);
        obj_note_slot(o, put_cmd_g(sb, g, xfer_cmd(op, cd, word, req->len, req->bus[k]), req->host,
                                   slot_hint(sc, &f)));
        o->col_cmds[c]++;
        wbcache_note_wrdesc(zone, sb, o, &f, (u8)sc->euc_type, req->zone_off[k], req->len,
                            req->host, 0);
    }
    sc->next_slot = cg1_first + sb->hdr.cmd_cnt[1];
    stamp_last(sb);
    return 0;
}

int ndm_gen_cmd_dwcommit(zone_desc *zone, superbuf *sb, u64 zone_off, const u16 *skip, u32 flags)
{
    flash_addr fa;
    ndm_decompose(zone, zone_off, &fa);
    scb_state *du = du_of(zone, &fa);
    ndm_scratch *sc = sb_scratch(sb);
    mark_request(sb, du, zone_off, flags, SB_TYPE_DW_COMMIT);
    sc->sub.xfer_len = (u32)zone->du_wr_page;
    sb->hdr.dw_off = zone_off;
    const u32 units = (flags & GEN_F_ONE_UNIT) ? 1 : zone->ncols;
    // Starts from the commands already in group 0, so a second commit generated into the same
    // buffer appends to the first.
    u32 k = sb->hdr.cmd_cnt[0];
    for (u32 i = 0; i < units; i++) {
        const u32 c = unit_entry(zone, (u32)fa.unit + i)->col;
        // A column commits once: a second program of the same write would
        // find no open write on the card.
        const bool had = (sc->sub.du_cols[fa.du].cols >> c) & 1;
        // The old column bit is read before set_target, which records the column itself. For a
        // column already present the target is still refreshed, but no second program is queued.
        if (!set_target(zone, sc, du, c, &fa, skip, flags, true) || had) continue;
        FMM_ASSERT(k < sbe_group_max[0]);
        sb->cmds[sbe_group_first[0] + k++] = program_cmd(zone, &du->cols[c], sc->sub.tgt[c].page_row);
    }
    sc->cmd_bitmap |= sc->sub.du_cols[fa.du].cols;
    sb->hdr.cmd_cnt[0] = (u16)k;
    sc->next_slot = k;
    stamp_last(sb);
    return 0;
}

int ndm_gen_cmd_noewt_write(zone_desc *zone, void *host, u64 bus, superbuf *sb, u64 zone_off,
                            u32 len, const u16 *skip, u32 flags)
{
    flash_addr fa;
    ndm_decompose(zone, zone_off, &fa);
    if (!du_in_zone(zone, &fa)) return -EINVAL;
    const u32 plane = plane_of(&fa, flags);
    const u32 units = max_t(u32, ((u32)fa.byte + len) / zone->rps, 1);
    const u32 entries = (u32)zone->layout->tables[1]->n_entries;
    // The columns left in the write block from the first unit on, less the
    // skipped ones, must take every unit: one past the block's end would
    // overwrite its first stripe.
    u32 room = 0;
    // Counts columns that take part on the write's plane and stops once there are enough. A write
    // of 4 units starting at unit 29 of 32 entries finds at most 3 and is refused before a member
    // is taken.
    for (u32 u = (u32)fa.unit; u < entries && room < units; u++)
        if (on_plane(skip, flags, unit_entry(zone, u)->col, plane)) room++;
    if (room < units) return -EINVAL;
    superbuf *m = take_member(zone, sb, write_need(sb, zone->rps, fa.byte, len, flags), len, flags,
                              zone_off, SB_TYPE_NOEWT);
    scb_state *du = du_of(zone, &fa);
    ndm_scratch *ms = sb_scratch(m);
    ms->mode = (flags & GEN_F_TWO_PLANE) ? 1 : 0;
    // One DU per member: its back end programs one DU's columns.
    for (u32 w = 0; w < NDM_DU_MASK_WORDS; w++) {
        // Clears this DU's own bit and leaves the rest: DU 70 is bit 6 of word 1. Anything left
        // belongs to another DU already in the member.
        const u64 other = ms->sub.du_mask[w] & ~(w == (u32)fa.du / 64 ? 1ull << (fa.du % 64) : 0);
        FMM_ASSERT(other == 0);
    }
    set_du(ms, (u32)fa.du);
    ms->last_du = (u16)fa.du;
    ms->obj.du = (u8)fa.du;
    ms->sub.two_plane = (flags & GEN_F_TWO_PLANE) ? 1 : 0;
    sbobj *o = &ms->obj;
    u8 *h = static_cast<u8 *>(host);
    u32 done = 0;
    // Here u walks the layout while done counts the units really issued. The host and bus
    // addresses move only with done, so the data runs on without a gap across a skipped column.
    for (u32 u = (u32)fa.unit; done < units && u < entries; u++) {
        const layout_entry *e = unit_entry(zone, u);
        const u32 c = e->col;
        if (!on_plane(skip, flags, c, plane)) continue;
        const col_desc *cd = &du->cols[c];
        obj_col(ms, o, (u32)fa.du, c, fa.wb);
        // The byte offset belongs to the first unit issued, even if skipped columns came before
        // it.
        const u32 word = data_word(zone, du, c, e, plane, done ? 0 : (u32)fa.byte, flags);
        put_cmd(m, xfer_cmd(0x2000, cd, word, units == 1 ? len : zone->rps, bus), (u64)h,
                slot_hint(ms, &fa));
        o->col_cmds[c]++;
        bus += zone->rps;
        if (h) h += zone->rps;
        done++;
    }
    if (int rc = wbcache_validate_wb_alloc_order(zone, du, m, &fa, ms->sub.du_cols[fa.du].cols, 0))
        return rc;
    wbcache_note_wrdesc(zone, m, o, &fa, (u8)ms->euc_type, zone_off, len, (u64)host, 0);
    stamp_last(m);
    return 0;
}

int ndm_gen_cmd_noewt_pbn(zone_desc *zone, superbuf *sb, const u16 *skip, ndm_pbn_req *req)
{
    FMM_ASSERT(req->count >= 1 && req->count <= NDM_PBN_PIECES);
    const u32 flags = req->flags;
    flash_addr fa;
    ndm_decompose(zone, req->piece[0].zone_off, &fa);
    superbuf *m = take_member(zone, sb, write_need(sb, zone->rps, fa.byte, req->total_len, flags),
                              req->total_len, flags, req->piece[0].zone_off, SB_TYPE_NOEWT);
    scb_state *du = du_of(zone, &fa);
    ndm_scratch *ms = sb_scratch(m);
    ms->sub.two_plane = (flags & GEN_F_TWO_PLANE) ? 1 : 0;
    set_du(ms, (u32)fa.du);
    ms->last_du = (u16)fa.du;
    ms->obj.du = (u8)fa.du;
    for (u32 i = 0; i < req->count; i++) {
        const ndm_pbn_piece *p = &req->piece[i];
        flash_addr f;
        ndm_decompose(zone, p->zone_off, &f);
        // The object, the order check and the back end work on the first piece's DU, so a list
        // that spans DUs must not get here.
        FMM_ASSERT(f.du == fa.du);
        const u32 plane = plane_of(&f, flags);
        // A skipped piece gets no commands and no write descriptor either.
        if (!on_plane(skip, flags, unit_entry(zone, (u32)f.unit)->col, plane)) continue;
        write_piece(zone, m, du, &ms->obj, p, &f, plane, flags);
        wbcache_note_wrdesc(zone, m, &ms->obj, &f, (u8)ms->euc_type, p->zone_off, zone->rps, p->host,
                            0);
    }
    if (int rc = wbcache_validate_wb_alloc_order(zone, du, m, &fa, ms->sub.du_cols[fa.du].cols, 0))
        return rc;
    stamp_last(m);
    return 0;
}

int ndm_gen_noewt_be(zone_desc *zone, superbuf *sb, u64 zone_off, const u16 *skip, u32 flags)
{
    flash_addr fa;
    ndm_decompose(zone, zone_off, &fa);
    scb_state *du = du_of(zone, &fa);
    ndm_scratch *sc = sb_scratch(sb);
    sc->be = 1;
    sc->mode = (flags & GEN_F_TWO_PLANE) ? 1 : 0;
    sc->sub.two_plane = sc->mode;
    set_du(sc, (u32)fa.du);
    sc->obj.du = (u8)fa.du;
    // Goes by column number rather than by layout unit, as the back end covers the whole DU.
    // set_target drops the columns that the skip masks rule out on each plane.
    for (u32 c = 0; c < zone->ncols && c < NDM_MAX_COLS; c++)
        set_target(zone, sc, du, c, &fa, skip, flags, false);
    return 0;
}

int ndm_gen_cmd_for_erase(zone_desc *zone, superbuf *sb, u64 zone_off, u32 flags)
{
    flash_addr fa;
    ndm_decompose(zone, zone_off, &fa);
    scb_state *du = du_of(zone, &fa);
    ndm_scratch *sc = sb_scratch(sb);
    sc->sub.xfer_len += (u32)zone->du_eb;
    // One bit per column. Without a skip flag the mask is 0 and each column of the block is
    // erased.
    const u32 skip = (flags & (GEN_F_SKIP_BB | GEN_F_SKIP_BB5)) ? get_skip_bb_mask(zone, &fa, flags) : 0;
    sc->skip_mask = (u16)skip;
    sc->flags = flags;
    stamp_first(sb);
    sb->hdr.sb_type_tag = SB_TYPE_ERASE;
    // Must be worked out before set_du adds this DU below. Only the first erase in the buffer sets
    // obj.du; later ones leave it and update last_du.
    bool first = true;
    for (u32 w = 0; w < NDM_DU_MASK_WORDS; w++)
        if (sc->sub.du_mask[w]) first = false;
    if (first) sc->obj.du = (u8)fa.du;
    set_du(sc, (u32)fa.du);
    sc->last_du = (u16)fa.du;
    // Cached write state of this block is dropped before its erase commands are queued, so it
    // cannot outlive the data it stands for.
    wbcache_eb_wbobjs_purge(zone, du, fa.eb);
    const u32 row = base_row(du) + (u32)fa.row;
    const u32 word = regs0(zone)->op_cmd_words[0];
    for (u32 i = 0; i < zone->ncols; i++) {
        const u32 c = unit_entry(zone, i)->col;
        if ((skip >> c) & 1) continue;
        const col_desc *cd = &du->cols[c];
        const sb_cmd cmd = {0x08 | (u64)(READ_ONCE(zone->dev->er_credit) & 0xFF) << 8 | (u64)(cd->pos & 0xFF) << 16 |
                                chan_code(cd->channel) | 0x8400ull << 48,
                            (u64)word | row_word(zone, row, cd->subchannel)};
        put_cmd(sb, cmd, 0);
        // Only columns that get an erase command are recorded, so skipped ones stay out of the
        // DU's column set.
        set_col(sc, (u32)fa.du, c);
    }
    sc->next_slot = cg1_first + sb->hdr.cmd_cnt[1];
    stamp_last(sb);
    return 0;
}

} // namespace ncxv3
