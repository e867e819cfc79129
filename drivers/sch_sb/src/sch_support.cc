// The superbuffer interface of the FTL's command contexts: sizing and taking
// chains, re-initialising and returning them, the DMA mappings recorded per
// superbuffer, error counts and offset helpers.
#include <cstring>

#include "fmm_log.h"
#include "plat/dma.h"
#include "plat/fault.h"

#include "sch_decode.h"
#include "sch_errq.h"
#include "sch_services.h"
#include "sch_zone.h"

namespace ncxv3
{

namespace
{
// Commands a request needs; `sector` counts 4096-byte units.
u32 sb_cmds_needed(const zone_desc *zone, u32 flags, u32 len, u32 min_units, bool sector)
{
    u32 units;
    if (sector) {
        // Sector requests round up to whole 4096-byte units: a length of 1 gives 1 unit and 4097
        // gives 2. A zero length gives no units and so no commands for a read or write.
        units = (len + 4095) / 4096;
        if (flags & NDM_REQ_READ) return units * ((flags & NDM_REQ_X3) ? 17 : 13);
        if (flags & NDM_REQ_WRITE) {
            if (flags & NDM_REQ_X4) return units * 17;
            return units * ((flags & NDM_REQ_X3) ? 6 : 3);
        }
        return zone->ncols;
    }
    // Here a unit is one `rps` of data and the division drops any remainder; min_units is the
    // floor that keeps a short request, or a zone whose `rps` is zero, from ending at nothing. The
    // read flag is tested first, so it wins if both directions are set.
    units = zone->rps ? len / zone->rps : 0;
    if (units < min_units) units = min_units;
    if (flags & NDM_REQ_READ) return units * ((flags & NDM_REQ_X3) ? 3 : 2);
    if (flags & NDM_REQ_WRITE) {
        if (flags & NDM_REQ_X4) return units * 4;
        return (flags & NDM_REQ_X3) ? units * 2 : units;
    }
    // A request that is neither read nor write takes one command per column, whatever its length.
    return zone->ncols;
}

// Rounds up as (cmds - 1) / NDM_SB_CMDS + 1, which cannot overflow for large counts. Zero is split
// off because cmds - 1 would wrap. Exactly NDM_SB_CMDS commands give 1, one more gives 2.
u32 sb_count(u32 cmds)
{
    // No commands at all still takes one superbuffer's worth of none.
    return cmds ? (cmds - 1) / NDM_SB_CMDS + 1 : 0;
}
} // namespace

// Sizes by `rps` units even when flags carry NDM_REQ_SECTOR, so for such a request the result can
// differ from what ndm_get_sb takes.
int ndm_get_num_sb(zone_desc *zone, u32 flags, u32 len, u32 min_units)
{
    return (int)sb_count(sb_cmds_needed(zone, flags, len, min_units, false));
}

// Takes the whole chain in one pool call and links it: the head's scratch lists the members and
// each member's scratch points back to the head. The caller gives the chain back through
// ndm_put_sb. On failure *out_head is null and -ENOMEM is returned.
int ndm_get_sb(zone_desc *zone, u32 flags, u32 len, u32 min_units, void *pool_arg,
               superbuf **out_head, u32 state_bits)
{
    *out_head = nullptr;
    const bool sector = flags & NDM_REQ_SECTOR;
    const u32 n = sb_count(sb_cmds_needed(zone, flags, len, min_units, sector));
    FMM_ASSERT(n != 0);
    // A sector request has to fit one superbuffer. The alert comes before the assertion so that
    // the length and flags reach the log.
    if (sector && n > 1) {
        FMM_ALERT(zone->dev->feature, "alert num_sb for user sb len %d flag %d is %d\n", (int)len,
                  (int)flags, (int)n);
        FMM_ASSERT(n <= 1);
    }
    FMM_ASSERT(n <= NDM_CHAIN_MAX);
    superbuf *got[NDM_CHAIN_MAX] = {};
    // An injected fault short-circuits the test, so nothing has been taken from the pool in that
    // case. An empty first entry counts as a failure even if the pool call reported success.
    if (plat::fault_hit("ndm_get_sb") ||
        get_early_sb(zone->dev->sb_pool, -1, sector ? SB_CLASS_USER : SB_CLASS_FTL, (int)n,
                     pool_arg ? 1 : 0, got, sector ? 0 : 1) ||
        !got[0]) {
        *out_head = nullptr;
        FMM_ERR(zone->dev->feature, "%s : Failed to allocate SB for NIO\n", "ndm_get_sb");
        return -ENOMEM;
    }
    superbuf *head = got[0];
    ndm_scratch *hs = sb_scratch(head);
    // The loop includes the head itself, so chain[0] is the head and the head's own chain_head
    // points to itself.
    for (u32 i = 0; i < n; i++) {
        sb_state_or(got[i], state_bits);
        got[i]->hdr.zone = zone;
        hs->chain[i] = got[i];
        sb_scratch(got[i])->chain_head = head;
    }
    hs->chain_len = (u8)n;
    *out_head = head;
    return 0;
}

void ndm_sb_init(zone_desc *zone, superbuf *head, int)
{
    // The member list lives in the head's scratch, and the head is the first to be re-initialised
    // below. The list is therefore copied out first and written back after the loop.
    ndm_scratch *hs = sb_scratch(head);
    // A chain_len of zero stands for a lone superbuffer, and the cap keeps the walk inside the
    // local array.
    const u32 n = min_t(u32, hs->chain_len ? hs->chain_len : 1, NDM_CHAIN_MAX);
    superbuf *chain[NDM_CHAIN_MAX] = {head};
    for (u32 i = 1; i < n; i++)
        chain[i] = hs->chain[i];
    for (u32 i = 0; i < n; i++) {
        superbuf *s = chain[i];
        ndm_scratch *sc = sb_scratch(s);
        // Mappings live until the chain goes back to the pool, whatever it
        // was used for in between: the re-initialisation resets their
        // count and leaves the entries, so the count is put back.
        const u16 nmaps = sc->dma_maps;
        // The reservation kind stays the one the member was taken with: the
        // pool counts its return against it.
        reserved_sb_init(zone->dev->sb_pool, s, s->host.sb_num, s->hdr.sb_class, 1);
        sc->dma_maps = nmaps;
        // The zone and the link to the head are set after the re-initialisation, as ndm_get_sb set
        // them when the chain was taken.
        s->hdr.zone = zone;
        sc->chain_head = head;
    }
    for (u32 i = 0; i < n; i++)
        hs->chain[i] = chain[i];
    hs->chain_len = (u8)n;
}

// Unmaps what each member recorded and returns the members to the pool; a null head is ignored.
// The caller must not touch the chain afterwards.
void ndm_put_sb(zone_desc *zone, superbuf *head)
{
    if (!head) return;
    ndm_scratch *hs = sb_scratch(head);
    const int n = min_t(int, hs->chain_len ? hs->chain_len : 1, NDM_CHAIN_MAX);
    superbuf *chain[NDM_CHAIN_MAX] = {head};
    for (int i = 1; i < n; i++)
        chain[i] = hs->chain[i];
    // Runs from the tail so that the head goes back last: its scratch holds the list that is still
    // being cleared, and once returned it may belong to someone else.
    for (int i = n - 1; i >= 0; i--) {
        superbuf *s = chain[i];
        ndm_scratch *sc = sb_scratch(s);
        FMM_ASSERT(sc->dma_maps <= NDM_DMA_MAPS_MAX);
        // The card's accesses left each mapping's record in its cache: one
        // wait for them all, not one an unmap.
        for (u32 k = 0; k < sc->dma_maps; k++)
            plat::dma_prefetch(sc->maps[k].bus);
        // Unmapping has to come before put_early_sb, because the records sit in the member's own
        // scratch.
        for (u32 k = 0; k < sc->dma_maps; k++)
            ndm_unmap_dma_addr(zone, s, sc->maps[k].bus, sc->maps[k].len, (int)sc->maps[k].dir);
        sc->dma_maps = 0;
        sb_state_clear(s, 0x8u | 0xFFFF00u);
        hs->chain[i] = nullptr;
        put_early_sb(zone->dev->sb_pool, s);
    }
}

void ndm_set_sb_euctx_type(zone_desc *, superbuf *sb, u8 type)
{
    sb_scratch(sb)->euc_type = type;
}

u8 ndm_get_sb_euctx_type(zone_desc *, superbuf *sb, u8 *out)
{
    const u8 t = (u8)sb_scratch(sb)->euc_type;
    if (out) *out = t;
    return t;
}

u32 ndm_sb_type(superbuf *sb, u32 *out)
{
    if (out) *out = sb->hdr.sb_type_tag;
    return sb->hdr.sb_type_tag;
}

namespace
{
// A member's errors: its stored entries, and one more when the host
// failed it for a card that stopped answering.
u32 member_errors(superbuf *m)
{
    const ndm_scratch *sc = sb_scratch(m);
    // The extra error takes the index just past the stored entries, so a local index equal to
    // err_count identifies the lost card in the lookups below.
    return sc->err_count + (sc->card_lost ? 1 : 0);
}
} // namespace

u32 ndm_get_num_errors(superbuf *sb)
{
    ndm_scratch *hs = sb_scratch(sb);
    u32 total = 0;
    // The walk is bounded by chain_idx, inclusive, not by chain_len: members beyond chain_idx are
    // not counted. err_member walks the same way, so valid indexes run from 0 to this total minus
    // 1.
    for (u32 i = 0; i <= hs->chain_idx && i < NDM_CHAIN_MAX; i++) {
        superbuf *m = i ? hs->chain[i] : sb;
        if (m) total += member_errors(m);
    }
    return total;
}

namespace
{
// The chain member that holds error `index` of the chain, and the index
// within it; null past the chain's errors.
superbuf *err_member(superbuf *sb, u32 index, u32 *local)
{
    ndm_scratch *hs = sb_scratch(sb);
    for (u32 i = 0; i <= hs->chain_idx && i < NDM_CHAIN_MAX; i++) {
        superbuf *m = i ? hs->chain[i] : sb;
        if (!m) continue;
        const u32 n = member_errors(m);
        // With 2 errors in the head and 3 in the next member, index 3 fails the head's test, drops
        // to 1 and selects the second member's entry 1.
        if (index < n) {
            *local = index;
            return m;
        }
        index -= n;
    }
    return nullptr;
}

bool is_nand_read(const superbuf *sb, u32 i)
{
    // The opcode is the top 16 bits of the command's first quadword.
    const u32 op = (u32)(sb->cmds[i].q1 >> 48);
    return op == 0x8400 || op == 0x8C00;
}
bool is_data_out(const superbuf *sb, u32 i)
{
    const u32 op = (u32)(sb->cmds[i].q1 >> 48);
    return op == 0x3400 || op == 0x3428;
}
} // namespace

int ndm_get_einfo(zone_desc *, superbuf *sb, u32 index, u64 *off, u32 *abs_sch, u32 *planes,
                  u32 *status, u32 *extra)
{
    u32 local = 0;
    superbuf *m = err_member(sb, index, &local);
    // Past the last error only the offset is written, as -2; the other outputs keep their old
    // values. Each output pointer may be null.
    if (!m) {
        if (off) *off = (u64)-2;
        return -EINVAL;
    }
    if (local == sb_scratch(m)->err_count) {
        // The card stopped answering: the member failed as a whole.
        if (off) *off = 0;
        if (abs_sch) *abs_sch = 0;
        if (planes) *planes = 1;
        if (status) *status = BLK_IO;
        if (extra) *extra = 0;
        return 0;
    }
    return sb_eqe_parse(m, local, off, abs_sch, nullptr, planes, status, nullptr, extra);
}

int ndm_get_failed_off_addr(zone_desc *, superbuf *sb, u32 index, ndm_failed_addr *rec)
{
    u32 local = 0;
    superbuf *m = err_member(sb, index, &local);
    // A lost card has no stored entry, hence no command slot to trace back to a buffer, so it is
    // refused like an index past the end.
    if (!m || local == sb_scratch(m)->err_count) return -EINVAL;
    u64 off = 0;
    u32 slot = 0;
    const int rc = sb_eqe_parse(m, local, &off, nullptr, nullptr, nullptr, nullptr, &slot, nullptr);
    if (rc) return rc;
    rec->zone_off = off;
    rec->sector_size = 512;
    u32 begin = slot, end = slot, cmd = slot;
    constexpr u32 last_slot = 415;
    // The data of a run of adjacent NAND reads is moved by a later data-out command, so the run is
    // widened both ways and the search starts at its end. For a run in slots 4 to 7 with the error
    // in 6, begin is 4 and the search starts from 7.
    if (is_nand_read(m, slot)) {
        while (begin > 0 && is_nand_read(m, begin - 1)) begin--;
        while (end + 1 < SBE_CMD_SLOTS && is_nand_read(m, end + 1)) end++;
        cmd = end;
    }
    while (cmd <= last_slot && !is_data_out(m, cmd)) cmd++;
    ndm_scratch *sc = sb_scratch(m);
    if (cmd > last_slot) {
        FMM_ERR(nullptr, "sb %d flags %x idx %d/%d/%d begin_cmd_idx %u err_cmd_idx %u cmd_idx %u\n",
                (int)m->host.sb_num, sc->flags, (int)local, (int)index,
                (int)ndm_get_num_errors(sb), begin, slot, cmd);
        dump_superbuf(m);
        return -EINVAL;
    }
    // Each read in the run accounts for 512 bytes, so slot 6 in a run beginning at 4 lies 1024
    // bytes into the buffer. Outside a run begin equals slot and the step is zero.
    const u64 step = 512ull * (slot - begin);
    rec->bus = m->cmds[cmd].q2 + step;
    rec->host = sc->slot_addr[cmd] + step;
    // The low 16 bits hold the length minus one. 0x1FF gives 512, while 0xFFF gives 4096 and is
    // capped to one sector. A shorter result is logged and dumped, but the record is still filled
    // and 0 returned.
    u32 len = (((u32)(m->cmds[cmd].q1 & 0xFFFF)) + 1) & ~3u;
    if (len > 512) len = 512;
    rec->len = len;
    if (len != 512) {
        printk("invalid command found op %x len %u %u err_cmd_idx %d begin %d end %d cmd_idx %d\n",
               (u32)(m->cmds[cmd].q1 >> 48), len, 512u, (int)slot, (int)begin, (int)end,
               (int)cmd);
        dump_superbuf(m);
    }
    rec->resv0 = 0;
    rec->resv1 = nullptr;
    rec->resv2 = 0;
    return 0;
}

int ndm_get_offset_info(zone_desc *zone, u64 offset, u32 du, u32 *slice, u32 *channel,
                        u32 *subchannel, u32 *col_offset)
{
    // The offset must not lie below the start of `du`, or the unsigned subtraction wraps.
    const u64 r = offset - (u64)du * zone->du_bytes;
    const u64 q = r / zone->du_wr_page;
    const u64 w = r % zone->du_wr_page;
    *col_offset = (u32)((w / zone->du_rd_page) * zone->rps + q * zone->dev->params.wb_size);
    // With du_wr_page 65536, du_rd_page 16384, `rps` 4096 and r = 86016, q is 1 and w is 20480.
    // That is the second read page, so col_offset is 4096 + wb_size, and the remaining 4096
    // selects column 1.
    const u32 col = (u32)((w % zone->du_rd_page) / zone->rps);
    const col_desc *c = &zone->scbs[du].cols[col];
    *slice = c->slice;
    *channel = c->channel;
    *subchannel = c->subchannel;
    return (int)c->subchannel;
}

// ---- DMA mappings

u64 ndm_map_dma_addr(zone_desc *zone, superbuf *sb, void *host, u32 len, int dir)
{
    // A full list refuses the mapping like any failed one: callers handle
    // "none", and a request with too many buffers must not stop the host.
    if (sb && sb_scratch(sb)->dma_maps >= NDM_DMA_MAPS_MAX) {
        FMM_ERR(zone->dev->feature, "%s: sb %p already holds %d mappings\n", __func__, (void *)sb,
                NDM_DMA_MAPS_MAX);
        return 0;
    }
    u64 bus = 0;
    if (pdh_get_dma_addr(zone->dev->card, host, len, dir, &bus)) return 0;
    // Recording the mapping hands its release to ndm_put_sb. Without a superbuffer the caller has
    // to unmap it.
    if (sb) {
        ndm_scratch *sc = sb_scratch(sb);
        sc->maps[sc->dma_maps++] = {bus, len, (u32)dir};
    }
    return bus;
}

u64 ndm_get_wr_dma_addr(zone_desc *zone, superbuf *sb, void *host, u32, u32 len)
{
    return ndm_map_dma_addr(zone, sb, host, len, 1);
}

u64 ndm_get_rd_dma_addr(zone_desc *zone, superbuf *sb, void *host, u32 len)
{
    return ndm_map_dma_addr(zone, sb, host, len, 0);
}

// Leaves the superbuffer's list alone. A recorded mapping should be left to ndm_put_sb, which
// would otherwise unmap it a second time.
void ndm_unmap_dma_addr(zone_desc *zone, superbuf *, u64 bus, u32 len, int dir)
{
    pdh_put_dma_addr(zone->dev->card, bus, len, dir);
}

int ndm_alloc_pci_map(zone_desc *zone, u32 len, ndm_pci_map *rec)
{
    // Cleared up front, and again on failure, so that host stays null and ndm_free_pci_unmap has
    // nothing to release.
    memset(rec, 0, sizeof(*rec));
    if (plat::fault_hit("ndm_alloc_pci_map")) return -ENOMEM;
    const nand_params *p = &zone->dev->params;
    const u32 align = max_t(u32, p->pcie_pkt_size, p->dma_align);
    // Whole pages, so that the mapping starts on a page.
    const u32 bytes = (len + 4095) & ~4095u;
    // The rounded size is what gets stored, since the release passes it back: a request for 5000
    // bytes records 8192.
    rec->len = bytes;
    int rc = pdh_alloc_pci_map(zone->dev->card, bytes, align, &rec->host, &rec->bus, &rec->align);
    if (rc) {
        memset(rec, 0, sizeof(*rec));
        return rc;
    }
    return 0;
}

void ndm_free_pci_unmap(zone_desc *zone, int, ndm_pci_map *rec)
{
    if (rec->host) pdh_free_pci_map(zone->dev->card, rec->len, rec->host, rec->bus, rec->align);
    // Clearing host makes a second call on the same record do nothing.
    rec->host = nullptr;
}

ncx_dma_pool *sch_get_dma_pool_handle(zone_desc *zone)
{
    return zone->dma_pool;
}

// ---- command contexts

void inc_cmd_ctx_count(zone_desc *zone)
{
    spin_lock(&zone->cmd_ctx_lock);
    zone->cmd_ctx_count++;
    spin_unlock(&zone->cmd_ctx_lock);
}

void dec_cmd_ctx_count(superbuf *sb)
{
    // The zone comes from the superbuffer's header, so this must run while the header still names
    // the zone whose count was raised.
    zone_desc *zone = sb->hdr.zone;
    spin_lock(&zone->cmd_ctx_lock);
    zone->cmd_ctx_count--;
    spin_unlock(&zone->cmd_ctx_lock);
}

} // namespace ncxv3
