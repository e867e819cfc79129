// Running one superbuffer's commands against the SRAM and the NAND array.
#include <algorithm>
#include <cstring>
#include <thread>

#include "gen3_engine_impl.h"

namespace ncxcard
{
using impl = gen3_engine::impl;

namespace
{
constexpr u32 OPF_SKIP = 0x0200;
constexpr u32 OPF_ALT_SET = 0x0034;
u64 le64(const u8 *p)
{
    u64 v;
    memcpy(&v, p, 8);
    return v;
}
} // namespace

// Under in_mu, in doorbell order: fetches the commands of batch entry k,
// notes the SRAM areas they touch and takes its turn in each.
void impl::intake(exec_ctx &x, u32 k)
{
    taken &t = x.batch[k];
    job *j = t.j;
    const u64 db = j->doorbell;
    using namespace ncx_hw;
    j->sb = (u32)(db >> SBE_DB_SB_SHIFT) & SBE_DB_SB_MASK;
    t.cnt[0] = (u32)(db >> SBE_DB_CG0_SHIFT) & 0xFF;
    t.cnt[1] = (u32)(db >> SBE_DB_CG1_SHIFT) & 0x1FF;
    t.cnt[2] = (u32)(db >> SBE_DB_CG2_SHIFT) & 0x7FFF;
    t.run = false;
    t.areas[0] = t.areas[1] = 0;
    // Refused at intake: its reports are due at once (execute sets the
    // times of one that runs).
    j->done_ns = j->early_ns = 0;
    j->early = (db & (SBE_DB_EARLY_COMMIT | SBE_DB_EARLY_PROGRAM)) != 0;
    x.cur = &t;
    memset(t.slots, -2, sizeof(t.slots));

    for (u32 g = 0; g < GROUPS; g++) {
        if (t.cnt[g] > group_max[g]) {
            refuse(j, g, group_max[g], 0, ME_COUNT);
            return;
        }
    }
    u8 *cmds = x.cmdbuf.data() + (size_t)k * CMD_BYTES;
    const u64 rec =
        group_base[j->sb / 16].load(std::memory_order_relaxed) + (u64)(j->sb % 16) * SB_BYTES;
    // The groups lie in one record: one look-up of its mapping serves them.
    plat::dma_window w;
    for (u32 g = 0; g < GROUPS; g++) {
        if (!t.cnt[g]) continue;
        const u64 at = rec + 16ull * group_first[g];
        const size_t n = 16 * (size_t)t.cnt[g];
        if (!w.holds(at, n)) {
            plat::dma_release(&w);
            if (card.dma_hold(at, n, false, &w)) {
                refuse(j, g, 0, 0, ME_DMA);
                return;
            }
        }
        memcpy(cmds + 16 * group_first[g], w.host + (at - w.bus), n);
    }
    plat::dma_release(&w);
    t.run = true;

    // The SRAM areas the commands touch are held for the whole superbuffer,
    // so a NAND read and its data out are never split by another one.
    t.nfetch = 0;
    auto note = [&](u32 pos, bool nand_op, u64 q2, bool read) {
        column c;
        if (!resolve(pos, c)) return;
        u32 a = c.card_slice * L.channels + c.channel;
        if (a < AREAS) t.areas[a / 64] |= 1ull << (a % 64);
        // The program slot is looked up now: the ports' lock comes before
        // the SRAM locks, never inside them. (The rows to read are not
        // looked up ahead: that cost a second look-up of every page.)
        if (!nand_op) return;
        const int instr = instr_of(x, c, (u32)q2);
        if (read && (instr == 2 || instr == 5)) note_fetch(t, c, q2);
    };
    for (u32 g = 0; g < GROUPS; g++) {
        for (u32 i = 0; i < t.cnt[g]; i++) {
            const u8 *cmd = cmds + 16 * (group_first[g] + i);
            u64 q1 = le64(cmd);
            if ((q1 >> 48) & OPF_SKIP) continue;
            const u32 op = (u32)(q1 >> 48);
            const u64 q2 = le64(cmd + 8);
            const bool nand_rw = op == 0x8400 || op == 0x8C00;
            note((u32)(q1 >> 16) & 0xFF, nand_rw || op == 0x8000, q2,
                 nand_rw && (q2 >> 63) && (u32)q2);
            if (op == 0x7000) note((u32)(q2 >> 16) & 0xFF, false, 0, false);
        }
    }
    for (u32 w = 0; w < 2; w++)
        for (u64 m = t.areas[w]; m; m &= m - 1) {
            const u32 a = 64 * w + (u32)__builtin_ctzll(m);
            t.turn[a] = area_next[a]++;
        }
}

// An earlier superbuffer on the area is still running on another executor.
void impl::wait_turn(u32 area, u32 turn)
{
    for (int spin = 0; spin < 64; spin++)
        if (area_turn[area].load() == turn) return;
    turn_waiters.fetch_add(1);
    while (area_turn[area].load() != turn) {
        if (kthread_should_stop())
            std::this_thread::yield(); // the other one ends its batch first
        else
            wait_until_ns(
                &turn_wq, [&] { return area_turn[area].load() == turn; }, 0);
    }
    turn_waiters.fetch_sub(1);
}

// Runs batch entry k once every earlier superbuffer on its areas is done;
// a refused or cut one still passes its turns on.
void impl::execute(exec_ctx &x, u32 k)
{
    taken &t = x.batch[k];
    job *j = t.j;
    for (u32 w = 0; w < 2; w++)
        for (u64 m = t.areas[w]; m; m &= m - 1) {
            const u32 a = 64 * w + (u32)__builtin_ctzll(m);
            wait_turn(a, t.turn[a]);
        }
    if (t.run && !cut.load()) {
        x.cmds = x.cmdbuf.data() + (size_t)k * CMD_BYTES;
        x.now = plat::clock_now_ns();
        j->done_ns = std::max(j->done_ns, x.now);
        j->early_ns = std::max(j->early_ns, x.now);
        x.cached = false;
        x.cur = &t;
        for (u32 w = 0; w < 2; w++)
            for (u64 m = t.areas[w]; m; m &= m - 1) {
                const u32 a = 64 * w + (u32)__builtin_ctzll(m);
                sram.lock(a / L.channels, a % L.channels).lock();
            }
        held_areas = t.areas;

        // The rows to be read are fetched ahead, so that their copies do
        // not each wait for memory in turn (decoded at intake).
        for (u32 f = 0; f < t.nfetch; f++)
            nand.prefetch(t.fetch[f].die, t.fetch[f].block, t.fetch[f].page, t.fetch[f].offset,
                          SECTOR);
        for (u32 g = 0; g < GROUPS && !cut.load(); g++)
            for (u32 i = 0; i < t.cnt[g] && !cut.load() && !j->hung; i++)
                run_command(x, j, g, i);
        plat::dma_release(&x.win);

        held_areas = nullptr;
        for (u32 w = 2; w-- > 0;)
            for (u64 m = t.areas[w]; m; m &= ~(1ull << (63 - __builtin_clzll(m)))) {
                const u32 a = 64 * w + 63 - (u32)__builtin_clzll(m);
                sram.lock(a / L.channels, a % L.channels).unlock();
            }
    }
    for (u32 w = 0; w < 2; w++)
        for (u64 m = t.areas[w]; m; m &= m - 1) {
            const u32 a = 64 * w + (u32)__builtin_ctzll(m);
            area_turn[a].store(t.turn[a] + 1);
        }
    if (t.areas[0] | t.areas[1])
        if (turn_waiters.load()) wake_up(&turn_wq);
}

bool impl::resolve(u32 pos, column &c) const
{
    u32 s = pos >> 4;
    if (s >= L.slices.size()) return false;
    c.channel = (pos >> 2) & 3;
    c.sub = pos & 3;
    if (c.channel >= L.channels || c.sub >= L.subchannels) return false;
    c.pos = pos;
    c.ctl = L.slices[s].controller;
    c.local = L.slices[s].local_slice;
    c.card_slice = L.slices[s].card_slice;
    return true;
}

// The logical instruction of an operation word (0x80000000 | offset << 16),
// through the remap table of the program loaded for the column.
int impl::instr_of(exec_ctx &x, const column &c, u32 word)
{
    if (!(word & 0x80000000u)) return -1;
    s8 &slot = x.cur->slots[c.ctl & 1][c.local & 15][c.channel & 3];
    if (slot == -2) {
        int s = L.imem_slot ? L.imem_slot(c.ctl, c.local, c.channel) : -1;
        slot = (s8)(s >= 0 && s < 68 ? s : -1);
    }
    if (slot < 0) return -1;
    return decode[slot][(word >> 16) & 0xFF];
}

void impl::run_command(exec_ctx &x, job *j, u32 g, u32 i)
{
    const u8 *cmd = x.cmds + 16 * (group_first[g] + i);
    const u64 q1 = le64(cmd), q2 = le64(cmd + 8);
    const u32 opf = (u32)(q1 >> 48);
    const u32 pos = (u32)(q1 >> 16) & 0xFF;
    if (opf & OPF_SKIP) {
        count(C_SKIPPED);
        return;
    }
    if ((opf >> 12) == 0 && opf != OPF_ALT_SET) { // NOP
        count(C_NOPS);
        return;
    }
    column c;
    if (!resolve(pos, c)) {
        refuse(j, g, i, pos, ME_SLICE);
        return;
    }
    switch (opf) {
    case OPF_ALT_SET:
        alt_set(j, g, i, q1, q2, c);
        return;
    case 0x8400:
    case 0x8C00:
        nand_op(x, j, g, i, q1, q2, c);
        return;
    case 0x8000:
        if (q2 >> 63) {
            dw_start(x, j, g, i, q1, q2, c);
        } else {
            // Immediate: up to eight bytes of word 1 into SRAM.
            u32 n = (u32)(q1 & 0xF) + 1;
            u64 off = 4 * ((q1 >> 24) & 0x7FFF);
            if (n > 8) return refuse(j, g, i, pos, ME_FORMAT);
            if (off + n > gen3_sram::bytes) return refuse(j, g, i, pos, ME_SRAM);
            memcpy(sram.at(c.card_slice, c.channel).data() + off, &q2, n);
            count(C_IMMEDIATES);
        }
        return;
    case 0x2000:
    case 0x2028:
        host_transfer(x, j, g, i, q1, q2, c, false);
        return;
    case 0x3400:
    case 0x3428:
        host_transfer(x, j, g, i, q1, q2, c, true);
        return;
    case 0x7000: {
        column d;
        u32 dpos = (u32)(q2 >> 16) & 0xFF;
        if (!resolve(dpos, d)) return refuse(j, g, i, pos, ME_SLICE);
        if (((q1 >> 39) & 3) != c.channel || ((q2 >> 39) & 3) != d.channel)
            return refuse(j, g, i, pos, ME_FORMAT);
        u64 len = (q1 & 0xFFFF) + 1;
        u64 src = 4 * ((q1 >> 24) & 0x7FFF), dst = 4 * ((q2 >> 24) & 0x7FFF);
        if (src + len > gen3_sram::bytes || dst + len > gen3_sram::bytes)
            return refuse(j, g, i, pos, ME_SRAM);
        // The XOR engine folds the piece (data and column mark) into its
        // row's parity cell. A cell's first fold since its block was last
        // programmed (or started, or powered on) starts from zero: the
        // block may hold what an earlier write without folds put there.
        u8 *base = sram.at(d.card_slice, d.channel).data();
        u8 *to = base + dst;
        const u8 *from = sram.at(c.card_slice, c.channel).data() + src;
        const u32 area = d.card_slice * L.channels + d.channel;
        if (area < AREAS) {
            for (u64 s = dst / SECTOR; s <= (dst + len - 1) / SECTOR; s++) {
                u64 &w = folded[area * FOLD_WORDS + s / 64];
                if (w >> (s % 64) & 1) continue;
                w |= 1ull << (s % 64);
                memset(base + s * SECTOR, 0, SECTOR);
            }
            shadow_fold(area, dst, from, len);
        }
        for (u64 b = 0; b < len; b++)
            to[b] ^= from[b];
        count(C_COPIES);
        return;
    }
    case 0xA000:
    case 0xB400:
        count(C_TAGS);
        return;
    default:
        refuse(j, g, i, pos, ME_OPCODE);
    }
}

// Host <-> SRAM. Whole sectors, more than one, from a sector slot: 512
// data bytes per 528-byte slot.
void impl::host_transfer(exec_ctx &x, job *j, u32 g, u32 i, u64 q1, u64 q2, const column &c,
                         bool to_host)
{
    const u32 pos = (u32)(q1 >> 16) & 0xFF;
    if (((q1 >> 39) & 3) != c.channel) return refuse(j, g, i, pos, ME_FORMAT);
    const u64 len = (q1 & 0xFFFF) + 1;
    const u64 off = 4 * ((q1 >> 24) & 0x7FFF);
    const bool strided = len > 512 && len % 512 == 0 && off % SECTOR == 0;
    const u64 end = strided ? off + (len / 512) * SECTOR + len % 512 : off + len;
    if (end > gen3_sram::bytes) return refuse(j, g, i, pos, ME_SRAM);
    if (!to_host) {
        // Data for an open write stays inside that write's SRAM block.
        for (u32 d = 0; d < L.dies; d++) {
            const dw_state &w = dw[flat_column(c, d)];
            if (w.epoch != dw_epoch().load(std::memory_order_relaxed)) continue;
            u64 b0 = (u64)w.sector * SECTOR, b1 = b0 + (u64)w.planes * BLOCK_SECTORS * SECTOR;
            if (off >= b0 && off < b1 && end > b1) return refuse(j, g, i, pos, ME_DATAIN);
        }
    }
    u8 *area = sram.at(c.card_slice, c.channel).data();
    // The mapping is looked up again only for a sector the one held does
    // not hold, or for the other direction.
    plat::dma_window &w = x.win;
    int rc = 0;
    const u64 step = strided ? 512 : len;
    for (u64 done = 0; done < len && !rc; done += step) {
        const u64 n = std::min<u64>(step, len - done);
        if (w.device_writes != to_host || !w.holds(q2 + done, n)) {
            plat::dma_release(&w);
            if ((rc = card.dma_hold(q2 + done, n, to_host, &w))) break;
        }
        u8 *sram_at = area + off + (done / 512) * SECTOR;
        char *host = w.host + (q2 + done - w.bus);
        if (to_host)
            memcpy(host, sram_at, n);
        else
            memcpy(sram_at, host, n);
    }
    if (rc) return refuse(j, g, i, pos, ME_DMA);
    count(to_host ? C_DATA_OUT : C_DATA_IN);
}

void impl::nand_op(exec_ctx &x, job *j, u32 g, u32 i, u64 q1, u64 q2, const column &c)
{
    const u32 pos = (u32)(q1 >> 16) & 0xFF;
    if (!(q2 >> 63)) return refuse(j, g, i, pos, ME_FORMAT);
    const u32 hi = (u32)(q2 >> 32) & 0x7FFFFFFF;
    if (((hi >> row_shift) & 3) != c.sub) return refuse(j, g, i, pos, ME_FORMAT);
    if (hi >> (row_shift + 2)) return refuse(j, g, i, pos, ME_ROW);
    const u32 row = hi & ((1u << row_shift) - 1);
    const u32 d = row / rows_per_die, rid = row % rows_per_die;
    if (d >= L.dies) return refuse(j, g, i, pos, ME_ROW);
    const u32 die = L.die_index(c.card_slice, c.channel, c.sub, d);
    const u32 lo = (u32)q2;

    if (lo == 0 && (q1 & 0xFF) == 0x04) {
        // DW commit: the write its DW start opened on this column.
        dw_state &w = dw[flat_column(c, d)];
        if (w.epoch != dw_epoch().load(std::memory_order_relaxed) || w.row != row)
            return refuse(j, g, i, pos, ME_COMMIT);
        count(C_DW_COMMITS);
        // Closed once programmed: a kill before leaves it to the next power-on.
        committing = &w;
        program(x, j, g, i, c, die, rid, w.sector, w.planes, &alts[flat_column(c, d)]);
        committing = nullptr;
        w.epoch = 0;
        return;
    }
    const int instr = instr_of(x, c, lo);
    const u32 sector = lo & 0xFFFF;
    switch (instr) {
    case 2: // read
    case 5: // alternate-location scan: a read of the row
        return read_row(x, j, g, i, c, die, rid, sector);
    case 0:
        return erase(x, j, g, i, c, die, rid);
    case 6:
    case 7:
        return program(x, j, g, i, c, die, rid, sector, instr == 7 ? 2 : 1);
    default:
        return refuse(j, g, i, pos, ME_INSTR);
    }
}

// The decoding of nand_op for a read, without its checks' reports: where
// its row lies, for the fetch ahead.
void impl::note_fetch(taken &t, const column &c, u64 q2)
{
    if (t.nfetch >= FETCH_AHEAD) return;
    const u32 hi = (u32)(q2 >> 32) & 0x7FFFFFFF;
    if (((hi >> row_shift) & 3) != c.sub || hi >> (row_shift + 2)) return;
    const u32 row = hi & ((1u << row_shift) - 1);
    const u32 d = row / rows_per_die, rid = row % rows_per_die;
    if (d >= L.dies) return;
    const u32 ppb = rows_per_block / spp, page_lin = rid / spp;
    t.fetch[t.nfetch++] = {L.die_index(c.card_slice, c.channel, c.sub, d), page_lin / ppb,
                           page_lin % ppb, rid % spp * SECTOR};
}

// The folds of the XOR engine, done again into a block of their own that
// starts from zero, so a program can tell whether its cells hold the XOR
// of what went into them and nothing else.
void impl::shadow_fold(u32 area, u64 dst, const u8 *from, u64 len)
{
    constexpr u64 blk = (u64)BLOCK_SECTORS * SECTOR;
    while (len) {
        const u32 b = (u32)(dst / blk);
        const u32 off = (u32)(dst % blk);
        const u32 n = (u32)std::min<u64>(len, blk - off);
        par_shadow &sh = shadows[area * (SRAM_SECTORS / BLOCK_SECTORS + 1) + b];
        if (!sh.live) {
            sh.want.assign(blk, 0);
            sh.cells.clear();
            sh.live = true;
        }
        for (u32 k = 0; k < n; k++)
            sh.want[off + k] ^= from[k];
        sh.cells.push_back({off, n});
        dst += n, from += n, len -= n;
    }
}

// A block with folds is programmed (or started again: `dropped`, its
// folds are gone with it); a cell that differs from its folds is a parity
// the card would write wrong.
void impl::shadow_check(const column &c, u32 block, bool dropped)
{
    const u32 a = c.card_slice * L.channels + c.channel;
    par_shadow &sh = shadows[a * (SRAM_SECTORS / BLOCK_SECTORS + 1) + block];
    if (!sh.live) return;
    sh.live = false;
    const u8 *base =
        sram.at(c.card_slice, c.channel).data() + (size_t)block * BLOCK_SECTORS * SECTOR;
    u32 bad = 0, first = 0;
    if (!dropped)
        for (const auto &[off, n] : sh.cells)
            if (memcmp(base + off, sh.want.data() + off, n) && !bad++) first = off;
    sh.cells.clear();
    if (!bad) return;
    count(C_PARITY_BAD);
    if (parity_logged.fetch_add(1) < 8)
        printk(KERN_ERR "gen3 engine: slice %u channel %u SRAM block %u programmed with %u of "
                        "its parity cells not the XOR of their data (first at byte %u)\n",
               c.card_slice, c.channel, block, bad, first);
}

// A program (or a DW start, `always`) ends the folds into the blocks it
// takes; a DW start also zeroes them, so the blocks its write never
// reaches hold zeroes.
void impl::clear_parity(const column &c, u32 sector, u32 planes, bool always)
{
    u8 *area = sram.at(c.card_slice, c.channel).data();
    const u32 a = c.card_slice * L.channels + c.channel;
    for (u32 p = 0; p < planes; p++) {
        const u32 s = sector + p * BLOCK_SECTORS, b = s / BLOCK_SECTORS;
        if (a < AREAS && s < SRAM_SECTORS) {
            shadow_check(c, b, always);
            for (u32 k = b * BLOCK_SECTORS; k < (b + 1) * BLOCK_SECTORS && k < SRAM_SECTORS; k++)
                folded[a * FOLD_WORDS + k / 64] &= ~(1ull << (k % 64));
        }
        if (always) memset(area + (size_t)s * SECTOR, 0, page_bytes);
    }
}

void impl::dw_start(exec_ctx &x, job *j, u32 g, u32 i, u64 q1, u64 q2, const column &c)
{
    const u32 pos = (u32)(q1 >> 16) & 0xFF;
    const u32 hi = (u32)(q2 >> 32) & 0x7FFFFFFF;
    if (((hi >> row_shift) & 3) != c.sub) return refuse(j, g, i, pos, ME_FORMAT);
    if (hi >> (row_shift + 2)) return refuse(j, g, i, pos, ME_ROW);
    const u32 row = hi & ((1u << row_shift) - 1);
    const u32 d = row / rows_per_die, rid = row % rows_per_die;
    if (d >= L.dies || rid % spp) return refuse(j, g, i, pos, ME_ROW);
    const u32 lo = (u32)q2 & ~0x40000000u;
    const int instr = instr_of(x, c, lo);
    if (instr != 6 && instr != 7) return refuse(j, g, i, pos, ME_INSTR);
    const u32 planes = instr == 7 ? 2 : 1, sector = lo & 0xFFFF;
    if (planes == 2 && (rid / rows_per_block) % 2) return refuse(j, g, i, pos, ME_ROW);
    if (sector + (planes - 1) * BLOCK_SECTORS + spp > SRAM_SECTORS)
        return refuse(j, g, i, pos, ME_SRAM);
    dw_state &w = dw[flat_column(c, d)];
    const u64 epoch = dw_epoch().load(std::memory_order_relaxed);
    if (w.epoch == epoch) return refuse(j, g, i, pos, ME_DWSTART);
    w = {epoch, row, sector, planes};
    clear_parity(c, sector, planes, true);
    count(C_DW_STARTS);
}

thread_local const u64 *impl::held_areas = nullptr;
thread_local const impl::dw_state *impl::committing = nullptr;

u64 impl::hold_up()
{
    cut_card();
    u64 end = plat::clock_now_ns();
    const u64 epoch = dw_epoch().load(std::memory_order_relaxed);
    const u32 ppb = rows_per_block / spp;
    std::vector<u8> buf(2 * (size_t)page_bytes);
    const u32 areas = L.card_slices * L.channels;
    // An engine thread that cut holds its own areas: it gives them back and
    // takes them again in order afterwards, so that every area is taken one
    // at a time here and no executor, taking its areas in ascending order,
    // can wait on this thread while it waits on that executor.
    const u64 *held = held_areas;
    auto holds = [&](u32 a) { return held && a < AREAS && (held[a / 64] >> (a % 64) & 1); };
    for (u32 a = 0; a < areas; a++)
        if (holds(a)) sram.lock(a / L.channels, a % L.channels).unlock();
    for (u32 a = 0; a < areas; a++) {
        const u32 slice = a / L.channels, ch = a % L.channels;
        std::lock_guard<std::mutex> lk(sram.lock(slice, ch));
        const u8 *area = sram.at(slice, ch).data();
        for (u32 sub = 0; sub < L.subchannels; sub++)
            for (u32 d = 0; d < L.dies; d++) {
                dw_state &w = dw[((a * L.subchannels) + sub) * L.dies + d];
                if (w.epoch != epoch || &w == committing) continue;
                w.epoch = 0;
                const u32 die = L.die_index(slice, ch, sub, d), rid = w.row % rows_per_die;
                for (u32 p = 0; p < w.planes; p++)
                    memcpy(buf.data() + (size_t)p * page_bytes,
                           area + (size_t)(w.sector + p * BLOCK_SECTORS) * SECTOR, page_bytes);
                const u64 xfer = nand.transfer(die, w.planes * page_bytes, plat::clock_now_ns());
                nand_done r = nand.program(die, rid / rows_per_block, w.planes, (rid / spp) % ppb,
                                           {buf.data(), (size_t)w.planes * page_bytes}, xfer);
                count(C_PROGRAMS);
                if (r.done_ns != ~0ull) end = std::max(end, r.done_ns);
            }
    }
    for (u32 a = 0; a < areas; a++)
        if (holds(a)) sram.lock(a / L.channels, a % L.channels).lock();
    return end;
}

// Word 0 bits 24-33: subchannel (+ 4 for copy 2) in 24-26, bit 29 set,
// channel in 31-32; all ones when the column has none. Word 1: the
// alternate's page row with the subchannel at bit (row width - 2).
void impl::alt_set(job *j, u32 g, u32 i, u64 q1, u64 q2, const column &c)
{
    const u32 pos = c.pos;
    const u32 code = (u32)(q1 >> 24) & 0x3FF;
    if (code == 0x3FF) return refuse(j, g, i, pos, ME_ALTSET);
    if ((code & 3) != c.sub || ((code >> 7) & 3) != c.channel || !(code & 0x20) || (code & 0x258) ||
        (q2 >> 32))
        return refuse(j, g, i, pos, ME_FORMAT);
    const u32 v = (u32)q2;
    if (((v >> row_shift) & 3) != c.sub) return refuse(j, g, i, pos, ME_FORMAT);
    if (v >> (row_shift + 2)) return refuse(j, g, i, pos, ME_ROW);
    const u32 row = v & ((1u << row_shift) - 1);
    const u32 d = row / rows_per_die, rid = row % rows_per_die;
    if (d >= L.dies || rid % spp) return refuse(j, g, i, pos, ME_ROW);
    const u32 copy = (code >> 2) & 1;
    alt_state &a = alts[flat_column(c, d)];
    a.row[copy] = rid;
    a.epoch[copy] = alt_epoch.load(std::memory_order_relaxed);
    count(C_ALT_SETS);
}

void impl::read_row(exec_ctx &x, job *j, u32 g, u32 i, const column &c, u32 die, u32 rid,
                    u32 sector)
{
    const u32 pos = c.pos;
    if (sector >= SRAM_SECTORS) return refuse(j, g, i, pos, ME_SRAM);
    const u32 ppb = rows_per_block / spp;
    const u32 page_lin = rid / spp, sec = rid % spp;
    const u32 block = page_lin / ppb, page = page_lin % ppb;
    count(C_READS);
    // The die reads the whole page into its register, but only the row
    // asked for leaves it, straight into its SRAM sector; further rows of
    // the same page in this superbuffer cost only their transfer.
    u8 *row = sram.at(c.card_slice, c.channel).data() + (size_t)sector * SECTOR;
    if (!x.cached || x.c_die != die || x.c_block != block || x.c_page != page) {
        nand_done d = nand.read_part(die, block, page, sec * SECTOR, {row, SECTOR}, x.now);
        x.cached = true;
        x.c_die = die, x.c_block = block, x.c_page = page;
        x.c_res = d.result;
        x.c_xfer = d.done_ns;
    } else if (x.c_res == nand_result::ok || x.c_res == nand_result::corrected) {
        nand.peek(die, block, page, sec * SECTOR, {row, SECTOR});
    } else {
        const bool erased = x.c_res == nand_result::erased || x.c_res == nand_result::partly_erased;
        memset(row, erased ? 0xFF : 0, SECTOR);
    }
    const nand_result r = x.c_res;
    if (r == nand_result::hang || r == nand_result::dead)
        return nand_result_error(j, g, i, pos, r, 1, true);
    x.c_xfer = nand.transfer(die, SECTOR, x.c_xfer);
    j->done_ns = std::max(j->done_ns, x.c_xfer);
    if (r != nand_result::ok) nand_result_error(j, g, i, pos, r, 1, true);
}

void impl::program(exec_ctx &x, job *j, u32 g, u32 i, const column &c, u32 die, u32 rid, u32 sector,
                   u32 planes, alt_state *alt)
{
    const u32 pos = c.pos;
    const u32 ppb = rows_per_block / spp;
    const u32 block = rid / rows_per_block, page = (rid / spp) % ppb;
    if (rid % spp || block % planes) return refuse(j, g, i, pos, ME_ROW);
    if (sector + (planes - 1) * BLOCK_SECTORS + spp > SRAM_SECTORS)
        return refuse(j, g, i, pos, ME_SRAM);
    count(C_PROGRAMS);
    const u8 *area = sram.at(c.card_slice, c.channel).data();
    for (u32 p = 0; p < planes; p++)
        memcpy(x.prog.data() + (size_t)p * page_bytes,
               area + (size_t)(sector + p * BLOCK_SECTORS) * SECTOR, page_bytes);
    clear_parity(c, sector, planes, false);
    if (x.cached && x.c_die == die) x.cached = false;
    // The data leaves the SRAM over the channel, then the die programs it.
    const u64 xfer = nand.transfer(die, planes * page_bytes, x.now);
    j->early_ns = std::max(j->early_ns, xfer);
    nand_result per[2] = {nand_result::ok, nand_result::ok};
    // A commit's data is still in the SRAM: the hold-up finishes its program.
    nand_finish_at_cut(alt != nullptr);
    nand_done d = nand.program(die, block, planes, page,
                               {x.prog.data(), (size_t)planes * page_bytes}, xfer, {per, planes});
    nand_finish_at_cut(false);
    j->done_ns = std::max(j->done_ns, d.done_ns);
    if (d.result != nand_result::ok) {
        u32 failed = 0;
        for (u32 p = 0; p < planes; p++)
            if (per[p] != nand_result::ok) failed |= 1u << p;
        if (!failed) failed = (1u << planes) - 1;
        if (alt &&
            (d.result == nand_result::program_failed || d.result == nand_result::bad_block) &&
            land_on_alternate(x, j, g, i, c, die, planes, failed, d.done_ns, *alt))
            return;
        nand_result_error(j, g, i, pos, d.result, failed, false);
    }
}

// A failed commit goes on to the armed alternates in turn. Each alternate
// takes one program: it is disarmed once tried, so a later failure never
// programs its page twice. True when the program is reported here.
bool impl::land_on_alternate(exec_ctx &x, job *j, u32 g, u32 i, const column &c, u32 die,
                             u32 planes, u32 failed, u64 start_ns, alt_state &alt)
{
    const u64 epoch = alt_epoch.load(std::memory_order_relaxed);
    const u32 ppb = rows_per_block / spp;
    for (u32 k = 0; k < 2; k++) {
        if (alt.epoch[k] != epoch) continue;
        alt.epoch[k] = 0;
        const u32 block = alt.row[k] / rows_per_block, page = (alt.row[k] / spp) % ppb;
        if (block % planes) continue;
        nand_result per[2] = {nand_result::ok, nand_result::ok};
        nand_done d =
            nand.program(die, block, planes, page, {x.prog.data(), (size_t)planes * page_bytes},
                         start_ns, {per, planes});
        j->done_ns = std::max(j->done_ns, d.done_ns);
        start_ns = d.done_ns;
        if (d.result == nand_result::ok) {
            count(C_ALT_USED);
            add_error(j, g, i, c.pos, 3,
                      ST_ALT_USED | (failed & 3) << 16 | (k + 1) << ncx_hw::SBE_ST_ALT_SHIFT);
            return true;
        }
        if (d.result == nand_result::hang || d.result == nand_result::dead) {
            nand_result_error(j, g, i, c.pos, d.result, failed, false);
            return true;
        }
    }
    return false;
}

void impl::erase(exec_ctx &x, job *j, u32 g, u32 i, const column &c, u32 die, u32 rid)
{
    const u32 block = rid / rows_per_block;
    count(C_ERASES);
    if (x.cached && x.c_die == die) x.cached = false;
    nand_result per[1] = {nand_result::ok};
    nand_done d = nand.erase(die, block, 1, x.now, {per, 1});
    j->done_ns = std::max(j->done_ns, d.done_ns);
    if (d.result != nand_result::ok) nand_result_error(j, g, i, c.pos, d.result, 1, false);
}

// The subchannel status word the port's decoder reads for each outcome.
void impl::nand_result_error(job *j, u32 g, u32 i, u32 pos, nand_result r, u32 planes, bool read)
{
    u32 st;
    switch (r) {
    case nand_result::ok:
        return;
    case nand_result::hang:
        j->hung = true;
        return;
    case nand_result::dead:
        cut_card();
        return;
    case nand_result::corrected:
        st = ST_CORRECTED;
        break;
    case nand_result::erased:
        st = ST_ERASED;
        break;
    case nand_result::timeout:
        st = ST_TIMEOUT;
        break;
    case nand_result::program_failed:
    case nand_result::erase_failed:
        st = ST_OP_FAILED | (planes & 3) << 16;
        break;
    case nand_result::bad_block:
        st = read ? ST_UNCORRECTABLE : ST_OP_FAILED | (planes & 3) << 16;
        break;
    default: // uncorrectable, partly erased
        st = ST_UNCORRECTABLE;
        break;
    }
    add_error(j, g, i, pos, 3, st);
}

void impl::refuse(job *j, u32 g, u32 i, u32 pos, int kind)
{
    model_error_log(kind);
    add_error(j, g, i, pos, 5, ST_REFUSED);
}

void impl::add_error(job *j, u32 g, u32 i, u32 pos, u32 level, u32 status)
{
    eqe e = {};
    using namespace ncx_hw;
    e.w[0] = (pos & 0xFF) << SBE_EQE_POS_SHIFT | (level & SBE_EQE_LEVEL_MASK)
                                                     << SBE_EQE_LEVEL_SHIFT;
    e.w[1] = status;
    e.w[7] = SBE_EQE_VALID | (g & SBE_EQE_GROUP_MASK) << SBE_EQE_GROUP_SHIFT |
             (j->sb & SBE_EQE_SB_MASK) << SBE_EQE_SB_SHIFT | (i & SBE_EQE_IDX_MASK);
    j->errors.push_back(e);
    j->err_groups |= (u8)(1u << g);
}

} // namespace ncxcard
