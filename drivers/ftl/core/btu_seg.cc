// Segment header records, erase-block headers and the end marker: their
// CRCs, the check of a record read from flash, the segment-header filler
// record, the end-marker image and the registers over the descriptors.
#include <cstring>

#include "fmm_log.h"
#include "qftl_btu.h"
#include "tsr_crc32.h"

namespace ncxv3
{
namespace
{
struct type_name {
    u32 type;
    const char *counter;
};
constexpr type_name seg_types[] = {
    {SEG_TYPE_FREE, "fseg"},
    {SEG_TYPE_ACTIVE, "aseg"},
    {SEG_TYPE_ALT, "altseg"},
    {SEG_TYPE_MTLOG_ACTIVE, "mtsega"},
    {SEG_TYPE_RMAPL0_ACTIVE, "rmapl0aseg"},
    {SEG_TYPE_DIRTY, "dseg"},
    {SEG_TYPE_USB_ACTIVE, "usbaseg"},
    {SEG_TYPE_RMAPL1_ACTIVE, "rmapl1aseg"},
    {SEG_TYPE_DUMP, nullptr},
    {SEG_TYPE_ZOMBIE, nullptr},
    {SEG_TYPE_PASSIVE, "pseg"},
    {SEG_TYPE_MTLOG_PASSIVE, "mtsegp"},
    {SEG_TYPE_RMAPL0_PASSIVE, "rmapl0pseg"},
    {SEG_TYPE_USB_PASSIVE, "usbpseg"},
    {SEG_TYPE_RMAPL1_PASSIVE, "rmapl1pseg"},
    {SEG_TYPE_BAD, "bseg"},
    {SEG_TYPE_RESERVED, "rseg"},
};

constexpr u32 body = 60;
} // namespace

// A segment allocated for the metadata log and not yet written carries the
// log's bit alone; the scan reports it with the active log segments.
bool seg_type_known(u32 type)
{
    if (type == SEG_TYPE_MTLOG_ALLOC) return true;
    for (const auto &t : seg_types)
        if (t.type == type) return true;
    return false;
}

const char *seg_type_counter(u32 type)
{
    if (type == SEG_TYPE_MTLOG_ALLOC) return "mtsega";
    for (const auto &t : seg_types)
        if (t.type == type) return t.counter;
    return nullptr;
}

u32 bs_crc32(const segment_header_record *r) { return tsr_crc32_le(SEGH_CRC_SEED, r, body); }
u32 ebh_crc32(const erase_block_header *h) { return tsr_crc32_le(EBH_CRC_SEED, h, body); }
u32 sem_crc32(const segment_end_marker *m) { return tsr_crc32_le(SEM_CRC_SEED, m, body); }

void segh_seal(segment_header_record *r) { r->crc = bs_crc32(r); }
void ebh_seal(erase_block_header *h) { h->crc = ebh_crc32(h); }
void sem_seal(segment_end_marker *m) { m->crc = sem_crc32(m); }

bool segh_crc_ok(const segment_header_record *r) { return r->crc == bs_crc32(r); }
bool ebh_ok(const erase_block_header *h)
{
    return h->signature == EBH_SIGNATURE && h->crc == ebh_crc32(h);
}
bool sem_ok(const segment_end_marker *m)
{
    return m->signature == SEM_SIGNATURE && m->crc == sem_crc32(m);
}

// Every word a count equal to its mask's bits, naming only columns the
// zone has, none past the segment's rows.
bool segh_cols_hold(const ftl_instance *fi, const segment_header_record *r)
{
    const u32 cols = fi->slices < 12 ? (1u << fi->slices) - 1 : SEG_EB_COLS_MASK;
    for (u32 e = 0; e < SEG_MAX_EBS; e++) {
        const u32 w = r->eb_cols[e];
        if (r->type == SEG_TYPE_BAD && w == SEG_EB_COLS_RETIRED && e < fi->ebs_per_seg) continue;
        const u32 count = w >> SEG_EB_COLS_COUNT_SHIFT;
        if (count != (u32)__builtin_popcount(w & SEG_EB_COLS_MASK) || (w & ~cols & SEG_EB_COLS_MASK) ||
            (e >= fi->ebs_per_seg && w))
            return false;
    }
    return true;
}

// What comes off the flash is data, not an invariant: a record that does
// not hold together is refused here, so that nothing later trips on it.
int btu_segh_check_record(ftl_instance *fi, const segment_header_record *r)
{
    const char *why = nullptr;
    if (!segh_crc_ok(r))
        why = "crc";
    else if (!seg_type_known(r->type))
        why = "type";
    else if (fi->total_segs && r->seg_no >= fi->total_segs)
        why = "segment";
    else if ((u64)r->seg_no * fi->wbs_per_seg != r->first_wb)
        why = "first write block";
    // Log and map segments keep their own words (sequence, header generation,
    // end marker), dump segments theirs (complete, index), where other
    // segments keep their bad columns. A dirty or free segment may still
    // hold the words of the map segment it was (its loader clears them).
    const u32 t = r->type & ~SEG_TYPE_PASSIVE_BIT;
    const bool cols_words = !(r->type & SEG_TYPE_MTLOG_BIT) && t != SEG_TYPE_RMAPL0_ACTIVE &&
                            t != SEG_TYPE_RMAPL1_ACTIVE && r->type != SEG_TYPE_DUMP &&
                            r->type != SEG_TYPE_DIRTY && r->type != SEG_TYPE_FREE;
    if (!why && cols_words && !segh_cols_hold(fi, r)) why = "bad columns";
    if (!why) return 0;
    FMM_ERR(fi->dbg, "Bad segment header (%s): seg %u wb %u type %x seq %u cols %x %x %x %x\n", why,
            r->seg_no, r->first_wb, r->type, r->seq, r->eb_cols[0], r->eb_cols[1], r->eb_cols[2],
            r->eb_cols[3]);
    return -EBADMSG;
}

void segh_template_record(ftl_instance *fi, segment_header_record *r)
{
    memset(r, 0, sizeof(*r));
    r->seg_no = 2 * fi->logical_segs;
    r->seq = SEGH_TEMPLATE_SEQ;
    r->generation = fi->seed;
    segh_seal(r);
}

bool is_wl_template_record_segh(ftl_instance *fi, const segment_header_record *r)
{
    if (r->seg_no != 2 * fi->logical_segs || r->seq != SEGH_TEMPLATE_SEQ ||
        r->generation != fi->seed)
        return false;
    __atomic_fetch_add(&fi->wlc_records_read[WLC_SEGH], 1u, __ATOMIC_RELAXED);
    return true;
}

// Every mirrored copy of every read block of the filler holds whole records:
// the pattern repeats every read block / (columns / 2) bytes.
void wl_ctx_fill_template_segh(ftl_instance *fi, void *buf, u32 len)
{
    memset(buf, 0, len);
    const u32 half = fi->slices / 2;
    FMM_ASSERT(half);
    const u32 e = fi->rb_size / half;
    FMM_ASSERT(e && e % sizeof(segment_header_record) == 0);
    FMM_ASSERT(fi->rb_size && len % fi->rb_size == 0);
    segment_header_record r;
    segh_template_record(fi, &r);
    u8 *p = static_cast<u8 *>(buf);
    for (u32 o = 0; o < e; o += sizeof(r))
        memcpy(p + o, &r, sizeof(r));
    for (u32 o = e; o < len; o += e)
        memcpy(p + o, p, len - o < e ? len - o : e);
}

u32 btu_segh_reserved_sz(ftl_instance *fi)
{
    const u64 s = fi->seg_size;
    if (!s) return 0;
    return (u32)((fi->segh_end[1] + s - 1) / s - fi->sb_first / s + 1);
}

void segh_end_marker_init(ftl_instance *fi)
{
    memset(&fi->end_marker, 0, sizeof(fi->end_marker));
    fi->end_marker.signature = SEM_SIGNATURE;
    fi->end_marker.generation = fi->seed;
}

void meta_write_end_marker(ftl_instance *fi, u64 start, u64 end)
{
    fi->end_marker.mtlog_start = start;
    fi->end_marker.mtlog_end = end;
}

void meta_read_end_marker(ftl_instance *fi, u64 *start, u64 *end)
{
    *start = fi->end_marker.mtlog_start;
    *end = fi->end_marker.mtlog_end;
}

void rmap_write_end_marker(ftl_instance *fi, u64 start, u64 end)
{
    fi->end_marker.rmap_start = start;
    fi->end_marker.rmap_end = end;
}

void rmap_read_end_marker(ftl_instance *fi, u64 *start, u64 *end)
{
    *start = fi->end_marker.rmap_start;
    *end = fi->end_marker.rmap_end;
}

// ---- registers: a header line, then one row per segment

int btu_segh_headers_show(seq_file *m, ftl_instance *fi, u64 row)
{
    if (row == 0) {
        seq_printf(m, "SEG#NO\tTYPE\t\tSEQ#\tERS_CNT\tGC_CNT\tNUM_BAD\tER_TIME\tINVAL_CNT\tRD_CNT\tBB_"
                      "CNT\tREF_CNT\tPFLAG\tPDATA\tASEQ\n");
        return 0;
    }
    if (!fi->segs || row > fi->total_segs) return 0;
    segment_descriptor *d = &fi->segs[row - 1];
    spin_lock(&d->lock);
    const segment_header_record h = d->hdr;
    const u32 inval = __atomic_load_n(&d->invalid_count, __ATOMIC_RELAXED), gc = d->gc_count, bad = d->bad_ebs, tf = d->target_flags,
              fl = segd_flags(d);
    const s32 refs = d->alloc_refs;
    spin_unlock(&d->lock);
    u32 cols[4];
    memcpy(cols, h.eb_cols, sizeof(cols));
    seq_printf(m, "%u\t0x%08x\t%u\t%u\t%u\t%u\t%u\t%u\t\t%u\t%u\t%d\t0x%x\t%x %x %x %x %x\t%d\n",
               h.seg_no, h.type, h.seq, h.erase_count, gc, bad, h.erase_time, inval,
               (u32)atomic_read(&d->read_refs), (u32)atomic_read(&d->bb_refs), refs, tf, cols[0],
               cols[1], cols[2], cols[3], fl, (int)h.alloc_seq);
    return 0;
}

int btu_segh_quorl_show(seq_file *m, ftl_instance *fi, u64 row)
{
    if (row == 0) {
        seq_printf(m, "SEG#NO\tTYPE\t\tINVAL\t\tIGNORE\tDIRTY\tREC_L\tREC_M\tREC_H\tREAD\n");
        return 0;
    }
    if (!fi->segs || row > fi->total_segs) return 0;
    segment_descriptor *d = &fi->segs[row - 1];
    seq_printf(m, "%u\t0x%08x\t%u\t\t%u\t%u\t%u\t%u\t%u\t%u\n", d->hdr.seg_no, d->hdr.type,
               __atomic_load_n(&d->invalid_count, __ATOMIC_RELAXED), d->cache_ctr[0], d->cache_ctr[1], d->cache_ctr[2],
               d->cache_ctr[3], d->cache_ctr[4],
               __atomic_load_n(&d->cache_ctr[SEGD_C_READ], __ATOMIC_RELAXED));
    return 0;
}

namespace
{
int headers_seq(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    return btu_segh_headers_show(m, static_cast<ftl_instance *>(reg->data), *iter);
}
int quorl_seq(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    return btu_segh_quorl_show(m, static_cast<ftl_instance *>(reg->data), *iter);
}
} // namespace

int btu_segh_register(ftl_instance *fi)
{
    int rc = ncxcommon::init_reg_single2(0, &fi->reg_headers, "headers", 0, 0x101, fi->dbg, fi);
    if (rc) return rc;
    fi->reg_headers.seq_show = headers_seq;
    fi->reg_headers.items = (int)fi->total_segs + 1;
    rc = ncxcommon::init_reg_single2(0, &fi->reg_quorl_headers, "quorl_headers", 0, 0x101, fi->dbg,
                                     fi);
    if (rc) {
        ncxcommon::cleanup_some_registers2(&fi->reg_headers, 1);
        return rc;
    }
    fi->reg_quorl_headers.seq_show = quorl_seq;
    fi->reg_quorl_headers.items = (int)fi->total_segs + 1;
    return 0;
}

void btu_segh_unregister(ftl_instance *fi)
{
    ncxcommon::cleanup_some_registers2(&fi->reg_quorl_headers, 1);
    ncxcommon::cleanup_some_registers2(&fi->reg_headers, 1);
}

} // namespace ncxv3
