// Text dumps of one superbuffer for the log and the scheduler's registers.
#include <cstdio>
#include <cstring>

#include "plat/clock.h"
#include "tsr_malloc.h"

#include "sch_decode.h"

namespace ncxv3
{

namespace
{
// Equals the 128 pieces of 512 bytes that dump_superbuf prints; its loop has those numbers written
// out, so the two must change together.
#define SB_DUMP_BYTES 65536

// Signed, so that subtracting a later time from an earlier one prints a negative step instead of
// wrapping to a huge number.
long long us(u64 tc)
{
    return (long long)vmk_TimerTCToUS(tc);
}

// Returns the characters added, not the new position, so callers add it to their own count. The
// slot limit also ends the loop when a count runs past the command array. With first 32, count 2
// and seq_base 3, slots 32 and 33 are numbered 3 and 4; fixed_seq numbers every command 255.
int dump_group(superbuf *sb, char *buf, int size, int pos, u32 first, u32 count, int seq_base,
               bool fixed_seq)
{
    int n = 0;
    for (u32 i = first; i < first + count && i < SBE_CMD_SLOTS; i++) {
        const int seq = fixed_seq ? 255 : seq_base + (int)(i - first);
        zone_desc *zone = sb->hdr.zone;
        const u64 loff = pardix_cmd_to_off(sb->cmds, i, nullptr, zone);
        n += dump_cmd(seq, buf, size, pos + n, &sb->cmds[i], loff, 0);
    }
    return n;
}
} // namespace

// Returns 0 and leaves buf untouched when the superbuffer has no zone. A detail of 0 gives the
// header and counts, 1 adds the commands of groups 0 and 1, and more than 1 adds groups 2 and 3.
// base_us, in microseconds, is taken off the allocation time only.
int dump_sbuf(superbuf *sb, char *buf, int size, int detail, u64 base_us)
{
    const sb_hdr *h = &sb->hdr;
    zone_desc *zone = h->zone;
    if (!zone || size <= 0) return 0;
    int n =
        dump_put(buf, size, 0, "SB %d %lld %d 0x%llx 0x%llx %d %lx %lx : ", (int)sb->host.sb_num,
                 (long long)atomic_read(&h->use_count), (int)h->log_thread,
                 (unsigned long long)h->log_words[0], (unsigned long long)h->log_words[1],
                 (int)h->rd_q, (unsigned long)h->log_words[2], (unsigned long)h->log_words[3]);
    // The DU index that dw_off falls in; a zone with du_bytes still 0 prints 0 instead of dividing
    // by it.
    const unsigned long long du = zone->du_bytes ? h->dw_off / zone->du_bytes : 0;
    switch (h->sb_type_tag) {
    case SB_TYPE_READ:
        n += dump_put(buf, size, n, "READ ");
        break;
    case SB_TYPE_DW_START:
        n += dump_put(buf, size, n, "DW_START %llu %llu ", (unsigned long long)h->dw_off, du);
        break;
    case SB_TYPE_DW_COMMIT:
        n += dump_put(buf, size, n, "DW_COMMIT %llu %llu ", (unsigned long long)h->dw_off, du);
        break;
    case SB_TYPE_DW_WRITE:
        n += dump_put(buf, size, n, "DW_WRITE 0 0 ");
        break;
    case SB_TYPE_ERASE:
        n += dump_put(buf, size, n, "ERASE ");
        break;
    case SB_TYPE_NOEWT:
        n += dump_put(buf, size, n, "NON-EWT_WRITE ");
        break;
    case SB_TYPE_DMA:
        n += dump_put(buf, size, n, "SRAM_CLEAR ");
        break;
    case SB_TYPE_ALT_SET:
        n += dump_put(buf, size, n, "ALT_SET ");
        break;
    case SB_TYPE_ALT_SCAN:
        n += dump_put(buf, size, n, "ALT_SCAN ");
        break;
    default:
        n += dump_put(buf, size, n, "UNKNOWN %d ", (int)h->sb_type_tag);
        break;
    }
    // Kept in the order of the printed steps, since each figure after the first is the difference
    // of two entries.
    const u64 t[7] = {h->alloc_ts, h->gen1_ts,  h->gen2_ts,   h->submit_ts,
                      h->comp1_ts, h->comp2_ts, h->release_ts};
    // Both forms print seven figures. With comp1 at 50, comp2 at 70 and release at 100 us, a
    // commit ends in 20 30, while other types ignore comp2 and end in 0 50.
    if (h->sb_type_tag == SB_TYPE_DW_COMMIT)
        n += dump_put(buf, size, n, ": %lld %lld %lld %lld %lld %lld %lld\n",
                      us(t[0]) - (long long)base_us, us(t[1]) - us(t[0]), us(t[2]) - us(t[1]),
                      us(t[3]) - us(t[2]), us(t[4]) - us(t[3]), us(t[5]) - us(t[4]),
                      us(t[6]) - us(t[5]));
    else
        n += dump_put(buf, size, n, ": %lld %lld %lld %lld %lld %d %lld\n",
                      us(t[0]) - (long long)base_us, us(t[1]) - us(t[0]), us(t[2]) - us(t[1]),
                      us(t[3]) - us(t[2]), us(t[4]) - us(t[3]), 0, us(t[6]) - us(t[4]));

    n += dump_put(buf, size, n, "SB CG0 Cmd cnt = %d\n", (int)h->cmd_cnt[0]);
    if (detail) n += dump_group(sb, buf, size, n, sbe_group_first[0], 32, 0, false);
    n += dump_put(buf, size, n, "SB CG1 Cmd cnt = %d\n", (int)h->cmd_cnt[1]);
    if (h->done_cmds) n += dump_put(buf, size, n, "SB COMPLETED CMDS: %d\n", (int)h->done_cmds);
    // Numbering carries on from group 0: with two commands there, the first one here is number 2.
    if (detail)
        n += dump_group(sb, buf, size, n, sbe_group_first[1], h->cmd_cnt[1], h->cmd_cnt[0], false);
    if (detail > 1) {
        n += dump_put(buf, size, n, "SB CG2 Cmd cnt = %d\n", (int)h->cmd_cnt[2]);
        n += dump_group(sb, buf, size, n, sbe_group_first[2], h->cmd_cnt[2], 0, true);
        n += dump_put(buf, size, n, "SB CG3 Cmd cnt = %d\n", (int)h->cmd_cnt[3]);
        n += dump_group(sb, buf, size, n, sbe_group_first[3], h->cmd_cnt[3], 0, true);
    }
    return n;
}

void dump_superbuf(superbuf *sb)
{
    char *buf = (char *)ncxcommon::tsr_alloc_vmkp(SB_DUMP_BYTES + 1);
    if (!buf) return;
    // Pieces beyond the text must start with a zero byte, which is how the print loop skips them.
    memset(buf, 0, SB_DUMP_BYTES);
    dump_sbuf(sb, buf, SB_DUMP_BYTES, 1, 0);
    buf[SB_DUMP_BYTES - 1] = 0;
    for (int k = 0; k < 128; k++) {
        char *piece = buf + k * 512;
        const int len = k == 127 ? 511 : 512;
        // A full piece's terminator lands on the first byte of the next piece, so that byte is put
        // back before the next turn. The last piece is one shorter and ends on the buffer's final
        // zero.
        const char saved = piece[len];
        piece[len] = 0;
        if (piece[0]) printk("%s", piece);
        piece[len] = saved;
    }
    ncxcommon::tsr_free_vmkp(buf, SB_DUMP_BYTES + 1);
}

void ndm_dump_sb(superbuf *sb)
{
    dump_superbuf(sb);
}

void dump_superbuf_proc(seq_file *m, superbuf *sb)
{
    char *buf = (char *)ncxcommon::tsr_alloc_vmkp(SB_DUMP_BYTES);
    if (!buf) return;
    // The buffer is not cleared here, so it is printed only when something was written to it.
    if (dump_sbuf(sb, buf, SB_DUMP_BYTES, 1, 0) > 0) seq_printf(m, "%s\n", buf);
    ncxcommon::tsr_free_vmkp(buf, SB_DUMP_BYTES);
}

// Takes no lock, so the caller must keep the list unchanged during the walk. An object without a
// superbuffer prints type 0.
void dump_du_list_sbobj(list_head *lists, int du)
{
    list_head *head = &lists[du];
    for (list_head *p = head->next; p != head; p = p->next) {
        sbobj *o = list_entry(p, sbobj, du_link);
        printk("  sbobj %p type %d sb %p ", (void *)o, o->sb ? (int)o->sb->hdr.sb_type_tag : 0,
               (void *)o->sb);
    }
    printk("\n");
}

} // namespace ncxv3
