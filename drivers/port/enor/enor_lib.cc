// NOR partition layer: normal and enhanced partitions, the statistics
// registers and the callback registry.
#include <cstring>

#include "enor.h"
#include "fmm_log.h"
#include "port_gen.h"
#include "tsr_crc32.h"
#include "tsr_malloc.h"

using ncxcommon::debugctrl;
using ncxcommon::proc_reg;

namespace NCX_NS
{

namespace
{
// Indexed by device number. Static storage starts zeroed, so a device counts as not ready until
// enor_init has run for it.
enor_device enor_devices[ENOR_MAX_DEVICES];

// The upper layer's callbacks, read and called under the mutex: a device's
// clean-up waits for a registration under way, and an unregistration for a
// clean-up under way.
struct {
    // Null means that nobody is registered; enor_register_cb relies on this to refuse a second
    // registration.
    enor_cb_fn init;
    // May be null. It is called once per device with partition (u32)-1, and a result other than 0
    // stops the device's clean-up.
    enor_cb_fn cleanup;
    void *data;
    semaphore mutex; // also guards the devices' ready transitions in enor_init
} registry;

struct part_info {
    u64 capmask;
    u64 options;
};
// Indexed by partition number, so the order is fixed. Entries without ENOR_OPT_WRITE_ENABLED
// refuse writes and erases until enor_ioctl changes their options.
const part_info enor_part_info[ENOR_MAX_PARTS] = {
    {0, 0},                                      // v2_image
    {0, 0},                                      // v2_secondary_image
    {ENOR_CAP_ENHANCED, ENOR_OPT_WRITE_ENABLED}, // pecounts
    {0, ENOR_OPT_WRITE_ENABLED},                 // bb
    {0, ENOR_OPT_WRITE_ENABLED},                 // dieid
    {0, 0},                                      // absent
    {0, ENOR_OPT_WRITE_ENABLED},                 // serial_info
    {ENOR_CAP_ENHANCED, ENOR_OPT_WRITE_ENABLED}, // qformat
    {ENOR_CAP_ENHANCED, ENOR_OPT_WRITE_ENABLED}, // diags
    {0, 0},                                      // absent
    {0, ENOR_OPT_WRITE_ENABLED},                 // oem_info
    {0, 0},                                      // option_rom
};

// Counters and the map are read by the displays without the partition
// lock; they need not be exact under concurrent use, only never torn.
template <class T> T ld(const T &v)
{
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <class T> void st(T &v, T x)
{
    __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}
// A device's ready flag publishes its partitions to callers that take no
// lock (enor_open).
bool is_ready(const enor_device *d)
{
    // The acquire load pairs with the release store in set_ready: whoever sees the flag set also
    // sees the partition fields written before it.
    return __atomic_load_n(&d->ready, __ATOMIC_ACQUIRE);
}
void set_ready(enor_device *d, u32 v)
{
    __atomic_store_n(&d->ready, v, __ATOMIC_RELEASE);
}
template <class T> void add(T &v, T x)
{
    __atomic_fetch_add(&v, x, __ATOMIC_RELAXED);
}

bool enhanced(const enor_partition *p)
{
    return p->capmask & ENOR_CAP_ENHANCED;
}

debugctrl *dbg(const enor_partition *p)
{
    // Loaded atomically because enor_cleanup_stats may clear the pointer while another thread is
    // about to log.
    return ld(p->dev->dbg);
}

int dnum(const enor_partition *p)
{
    return (int)p->dev->num;
}

// ---- normal partitions: the chip's own operations
int normal_read(enor_partition *p, void *buf, u64 off, u64 len)
{
    // The offset counts from the start of the partition and has passed bad_range in the wrapper.
    return p->chip_fns->read(p->chip_part, buf, off, len);
}
int normal_write(enor_partition *p, const void *buf, u64 off, u64 len)
{
    return p->chip_fns->program(p->chip_part, buf, off, len);
}
int normal_erase(enor_partition *p, u64 off, u64 len)
{
    return p->chip_fns->erase(p->chip_part, off, len);
}
int normal_nonbuf_write(enor_partition *p, const void *buf, u64 off, u64 len)
{
    return p->chip_fns->nonbuf_program(p->chip_part, buf, off, len);
}
const enor_part_fns normal_part_fns = {normal_read, normal_write, normal_erase,
                                       normal_nonbuf_write};

// ---- enhanced partitions
bool data_crc_ok(enor_partition *p, u32 *computed, u32 *stored)
{
    // Expects a whole PEB in block_buf: leb_size bytes of data with the trailer right behind. The
    // seed 0 must match the one used when the trailer was written.
    enor_trailer t;
    memcpy(&t, p->block_buf + p->leb_size, sizeof(t));
    *computed = tsr_crc32_le(0, p->block_buf, p->leb_size);
    *stored = t.data_crc;
    return *computed == *stored;
}

// Reads the whole PEB into block_buf even for a few bytes, because the CRC covers all of the LEB's
// data. block_buf is shared by the partition's operations, so the caller must hold the partition
// lock.
int enh_read_leb(enor_partition *p, u32 l, u64 o, u64 n, u8 *dst)
{
    s32 peb = ld(p->map[l].peb);
    if (peb < -1 || peb >= (s32)p->peb_count) {
        FMM_ERR(dbg(p), "Read on an invalid peb %d on NOR for Device %d, part %d.\n", peb, dnum(p),
                p->num);
        return -EINVAL;
    }
    // An LEB that was never written has no PEB and reads as zeros.
    if (peb == -1) {
        memset(dst, 0, n);
        return 0;
    }
    u64 at = (u64)peb * p->peb_size;
    int err = p->chip_fns->read(p->chip_part, p->block_buf, at, p->peb_size);
    if (err) {
        FMM_ERR(dbg(p),
                "Read failed on NOR at off %llu, size %llu with err %d for device %d, partition "
                "%d.\n",
                (unsigned long long)at, (unsigned long long)n, err, dnum(p), p->num);
        return err;
    }
    u32 computed, stored;
    if (!data_crc_ok(p, &computed, &stored)) {
        FMM_ERR(dbg(p),
                "Read Failed due to CRC mismatch. leb %d, peb %d, device %d, part %d(expected 0x%x "
                "found 0x%x).\n",
                l, peb, dnum(p), p->num, computed, stored);
        return -ENODATA;
    }
    memcpy(dst, p->block_buf + o, n);
    return 0;
}

// Rewrites LEB `l` onto a spare PEB: bytes [o, o + n) from `src`, the rest
// from the current copy. The current copy stays valid until the new one is
// complete.
int enh_update_leb(enor_partition *p, u32 l, u64 o, u64 n, const u8 *src)
{
    s32 old = p->map[l].peb;
    if (old < -1 || old >= (s32)p->peb_count) {
        FMM_ERR(dbg(p),
                "Invalid PEB %d for LEB %d as per the mapping table for device %d, part %d.\n", old,
                l, dnum(p), p->num);
        // A map entry out of range would lead to a wrong NOR address and a write outside the spare
        // array, so the update goes no further.
        FMM_ASSERT(old >= -1 && old < (s32)p->peb_count);
    }

    // peb_count serves as the mark for nothing found. The search starts at next_spare and goes
    // round, which spreads the erases over the blocks: with 8 PEBs and next_spare 6 it tries 6, 7,
    // 0, 1 and so on.
    u32 taken = p->peb_count;
    for (u32 i = 0; i < p->peb_count; i++) {
        u32 b = (p->next_spare + i) % p->peb_count;
        if (ld(p->spare[b])) {
            taken = b;
            break;
        }
    }
    // While the map is consistent a spare exists, since there is one PEB more than there are LEBs:
    // 16 PEBs with all 15 LEBs written leave one.
    if (taken == p->peb_count) {
        FMM_ERR(dbg(p), "Write on LEB %d on device %d part %d could not find a spare PEB.\n", l,
                dnum(p), p->num);
        return -ENOSPC;
    }
    // Advanced before the erase and the program, so that after a failure the next update starts
    // its search behind the failing block.
    st(p->next_spare, (taken + 1) % p->peb_count);

    // A write of the full LEB needs nothing from the old copy and skips the read. It can therefore
    // also replace an LEB whose stored data no longer passes its CRC, where a partial write fails.
    if (n < p->leb_size) {
        add(p->stats.rmw, 1u);
        // The rest of a never-written LEB becomes zeros, which is what enh_read_leb returned for
        // it so far.
        if (old == -1) {
            memset(p->block_buf, 0, p->peb_size);
        } else {
            u64 at = (u64)old * p->peb_size;
            int err = p->chip_fns->read(p->chip_part, p->block_buf, at, p->peb_size);
            if (err) {
                FMM_ERR(
                    dbg(p),
                    "Write on LEB %d failed due to RMW read failure at NOR offset %ld. Error %d "
                    "device %d part %d.\n",
                    l, (long)at, err, dnum(p), p->num);
                return err;
            }
            u32 computed, stored;
            if (!data_crc_ok(p, &computed, &stored)) {
                FMM_ERR(dbg(p),
                        "Write on LEB %d failed due to RMW CRC read failure at NOR offset %ld. "
                        "Device %d part %d.\n",
                        l, (long)at, dnum(p), p->num);
                return -ENODATA;
            }
        }
    }
    memcpy(p->block_buf + o, src, n);

    enor_trailer t;
    // Cleared first, so that bytes without a value of their own enter the trailer CRC as zeros.
    memset(&t, 0, sizeof(t));
    t.format = ENOR_TRAILER_FORMAT;
    t.data_crc = tsr_crc32_le(0, p->block_buf, p->leb_size);
    t.leb = l;
    // The map starts with ~0, so adding 1 wraps the first sequence to 0. The map keeps the new
    // number even if the erase or program below fails; the next attempt then uses a higher one.
    t.sequence = p->map[l].sequence + 1; // a never-written LEB starts at 0
    st(p->map[l].sequence, t.sequence);
    // Covers just the bytes in front of trailer_crc, the same span that enh_scan checks.
    t.trailer_crc = tsr_crc32_le(0, &t, offsetof(enor_trailer, trailer_crc));
    t.magic = ENOR_TRAILER_MAGIC;
    memcpy(p->block_buf + p->leb_size, &t, sizeof(t));

    u64 at = (u64)taken * p->peb_size;
    // The block is erased now and not when it became spare, so a superseded copy stays on NOR
    // until its block is needed.
    int err = p->chip_fns->erase(p->chip_part, at, p->peb_size);
    if (err) {
        FMM_ERR(dbg(p),
                "Erase failed on NOR at off %llu, size %llu with err %d for device %d, partition "
                "%d.\n",
                (unsigned long long)at, (unsigned long long)p->peb_size, err, dnum(p), p->num);
        return err;
    }
    add(p->stats.enh_erases, 1u);
    err = p->chip_fns->program(p->chip_part, p->block_buf, at, p->peb_size);
    if (err) {
        FMM_ERR(dbg(p),
                "Write failed on NOR at off %llu, size %llu with err %d for device %d, partition "
                "%d.\n",
                (unsigned long long)at, (unsigned long long)p->peb_size, err, dnum(p), p->num);
        return err;
    }
    // The map moves after the program has succeeded; on any earlier return it still points to the
    // old copy. The old PEB becomes spare with its trailer intact, so a later enh_scan may find
    // both copies and must choose by sequence.
    st(p->spare[taken], 0u);
    st(p->map[l].peb, (s32)taken);
    if (old != -1) st(p->spare[old], 1u);
    return 0;
}

// Calls `fn` for each LEB piece of [off, off + len).
template <class Fn> int for_each_leb(enor_partition *p, u64 off, u64 len, Fn fn)
{
    // An empty range ends here, since off + len - 1 below would otherwise point before the range
    // or wrap.
    if (!len) return 0;
    u64 first = off / p->leb_size, last = (off + len - 1) / p->leb_size;
    u64 done = 0;
    // With leb_size 1000, off 900 and len 300 the last LEB is 1199 / 1000 = 1. The pieces are LEB
    // 0 from 900 for 100 bytes with done 0, then LEB 1 from 0 for 200 bytes with done 100.
    for (u64 l = first; l <= last; l++) {
        u64 lo = l == first ? off % p->leb_size : 0;
        u64 hi = l == last ? (off + len - 1) % p->leb_size + 1 : p->leb_size;
        int err = fn((u32)l, lo, hi - lo, done);
        // The first error ends the walk. For a write this means that the LEBs already handled keep
        // their new data.
        if (err) return err;
        done += hi - lo;
    }
    return 0;
}

int enh_read(enor_partition *p, void *buf, u64 off, u64 len)
{
    return for_each_leb(p, off, len, [&](u32 l, u64 o, u64 n, u64 done) {
        return enh_read_leb(p, l, o, n, (u8 *)buf + done);
    });
}

int enh_write(enor_partition *p, const void *buf, u64 off, u64 len)
{
    return for_each_leb(p, off, len, [&](u32 l, u64 o, u64 n, u64 done) {
        return enh_update_leb(p, l, o, n, (const u8 *)buf + done);
    });
}

// Enhanced partitions refuse erases: their blocks are erased by enh_update_leb, which knows which
// of them are spare.
int enor_enh_part_erase(enor_partition *, u64, u64)
{
    return -ENOSYS;
}

// Enhanced partitions take no non-buffered writes.
const enor_part_fns enh_part_fns = {enh_read, enh_write, enor_enh_part_erase, nullptr};

// Builds the LEB map from the trailers.
int enh_scan(enor_partition *p)
{
    // Reads just the trailer of each PEB, at b * peb_size + leb_size. The map must come in as
    // alloc_enh leaves it, with no LEB mapped. Data CRCs are not checked here but when an LEB is
    // read.
    for (u32 b = 0; b < p->peb_count; b++) {
        enor_trailer t;
        int err =
            p->chip_fns->read(p->chip_part, &t, (u64)b * p->peb_size + p->leb_size, sizeof(t));
        if (err) {
            FMM_ERR(dbg(p), "ENOR L2P prepare failed for Device %d Part %d with error %d.\n",
                    dnum(p), p->num, err);
            return err;
        }
        // A block without a known trailer, such as an erased one, is no copy of any LEB and ends
        // up spare.
        if (t.magic != ENOR_TRAILER_MAGIC || t.format != ENOR_TRAILER_FORMAT) continue;
        // A trailer with the right magic and format but a bad CRC fails the whole scan, and with
        // it the setup of the partition.
        if (tsr_crc32_le(0, &t, offsetof(enor_trailer, trailer_crc)) != t.trailer_crc) {
            FMM_ERR(dbg(p),
                    "ENOR L2P prepare failed due to CRC error on PEB %d Device %d Part %d.\n", b,
                    dnum(p), p->num);
            return -ENODATA;
        }
        if (t.leb >= p->leb_count) continue;
        enor_leb_map *m = &p->map[t.leb];
        // Of two copies the higher sequence wins: LEB 3 on PEB 2 with sequence 8 and on PEB 5 with
        // sequence 7 stays on PEB 2. The test for -1 is needed because an unmapped entry holds the
        // sequence ~0, which would beat every trailer.
        if (m->peb != -1 && m->sequence >= t.sequence) continue;
        m->peb = (s32)b;
        m->sequence = t.sequence;
    }
    // All blocks start as spare and the mapped ones are taken out, so superseded copies and
    // unknown blocks both become spare.
    for (u32 b = 0; b < p->peb_count; b++)
        p->spare[b] = 1;
    for (u32 l = 0; l < p->leb_count; l++)
        if (p->map[l].peb != -1) p->spare[p->map[l].peb] = 0;
    return 0;
}

// Copes with a partly finished alloc_enh. The pointers are cleared because setup_part calls this
// again after alloc_enh has already done so on its own failure.
void free_enh(enor_partition *p)
{
    kfree(p->spare);
    kfree(p->map);
    if (p->block_buf) ncxcommon::tsr_free_vmkp(p->block_buf, p->peb_size);
    p->spare = nullptr;
    p->map = nullptr;
    p->block_buf = nullptr;
}

// Frees what setup_part acquired. The partition must be present, since its chip handle is closed
// without a test.
void enor_cleanup_one_part(enor_partition *p)
{
    if (enhanced(p)) free_enh(p);
    ynor_close(p->chip_part);
    p->present = 0;
}

// Allocates three pieces, each tried only if the one before succeeded, while what and size name
// the latest attempt for the message. Relies on map and spare being null on entry, which the
// clearing of the parts in enor_init provides.
int alloc_enh(enor_partition *p)
{
    const char *what = "tmp_buf";
    u64 size = p->peb_size;
    p->block_buf = (u8 *)ncxcommon::tsr_alloc_vmkp(size);
    if (p->block_buf) {
        what = "l2p";
        size = (u64)p->leb_count * sizeof(enor_leb_map);
        p->map = (enor_leb_map *)kzalloc(size, GFP_KERNEL);
    }
    if (p->map) {
        what = "peb_info";
        size = (u64)p->peb_count * sizeof(u32);
        p->spare = (u32 *)kzalloc(size, GFP_KERNEL);
    }
    if (!p->spare) {
        FMM_ERR(dbg(p),
                "ENOR Init memory allocation failed. Device %d Part %d Component %s size %lld.\n",
                dnum(p), p->num, what, (long long)size);
        free_enh(p);
        return -ENOMEM;
    }
    memset(p->block_buf, 0, p->peb_size);
    // No PEB yet, and a sequence that becomes 0 with the first write.
    for (u32 l = 0; l < p->leb_count; l++)
        p->map[l] = {-1, ~0u};
    return 0;
}

// Takes over the chip handle cp: every failing path closes it, so the caller must not do so again.
int setup_part(enor_device *d, u32 num, nor_partition_desc *cp)
{
    enor_partition *p = &d->parts[num];
    ynor_part_params pp;
    int err = ynor_get_params(cp, &pp);
    if (err) {
        FMM_ERR(d->dbg, "NOR GetParams on Device %d part %d failed with error %d.\n", (int)d->num,
                num, err);
        ynor_close(cp);
        return err;
    }
    p->dev = d;
    p->num = num;
    p->capmask = enor_part_info[num].capmask;
    p->options = enor_part_info[num].options;
    p->chip_part = cp;
    memset(p->name, 0, sizeof(p->name));
    memcpy(p->name, pp.name, sizeof(pp.name));
    sema_init(&p->lock, 1);
    p->chip_fns = pp.fns;
    p->peb_size = pp.erase_size;
    // Counts whole erase blocks; a remainder at the end of the partition is not used.
    p->peb_count = (u32)(pp.size / pp.erase_size);
    p->read_unit = pp.read_unit;
    p->write_unit = pp.write_unit;
    if (!enhanced(p)) {
        p->fns = &normal_part_fns;
        // A normal partition has no trailer and no spare, so its LEBs are its PEBs and all of them
        // are usable.
        p->leb_size = p->peb_size;
        p->leb_count = p->peb_count;
        p->usable = (u64)p->peb_count * p->peb_size;
        p->next_spare = ~0u;
        p->present = 1;
        return 0;
    }
    p->fns = &enh_part_fns;
    // Each block gives up its end to the trailer and one block is held back, so that
    // enh_update_leb has a spare to write to. 16 PEBs give 15 LEBs, and usable is 15 times the
    // reduced leb_size.
    p->leb_size = p->peb_size - ENOR_TRAILER_SIZE;
    p->leb_count = p->peb_count - 1;
    p->usable = (u64)p->leb_count * p->leb_size;
    p->next_spare = 0;
    err = alloc_enh(p);
    if (!err) err = enh_scan(p);
    if (err) {
        free_enh(p);
        ynor_close(cp);
        return err;
    }
    // Set last, so a partition whose setup failed is skipped by the clean-up and refused by
    // enor_open.
    p->present = 1;
    return 0;
}

// ---- registers
int enor_info_show(seq_file *m, proc_reg *reg, u64 *iter)
{
    auto *d = (enor_device *)reg->data;
    seq_printf(m, "ENOR Device ID = %d\n", (int)d->num);
    seq_printf(m, "ENOR Device Ready State = %d\n", (int)is_ready(d));
    seq_printf(m, "ENOR Device Name = %s\n", d->name);
    for (enor_partition &p : d->parts) {
        if (!p.present) continue;
        int n = (int)p.num;
        seq_printf(m, "ENOR Part ID%d Name = %s\n", n, p.name);
        seq_printf(m, "ENOR Part ID%d Size = %ld\n", n, (long)p.usable);
        seq_printf(m, "ENOR Part ID%d RB Size = %ld\n", n, (long)p.read_unit);
        seq_printf(m, "ENOR Part ID%d WB Size = %ld\n", n, (long)p.write_unit);
        seq_printf(m, "ENOR Part ID%d LEB Size = %ld\n", n, (long)p.leb_size);
        seq_printf(m, "ENOR Part ID%d Capability Mask = 0x%llx\n", n,
                   (unsigned long long)p.capmask);
        if (enhanced(&p)) {
            seq_printf(m, "ENOR Part ID%d PEB size = %ld\n", n, (long)p.peb_size);
            seq_printf(m, "ENOR Part ID%d Num PEBs = %d\n", n, (int)p.peb_count);
        }
    }
    *iter = REG_ITER_END;
    return 0;
}

// Takes no partition lock, so the figures of one line may belong to slightly different moments,
// and a spare list shown during an update may catch the map halfway through its change.
int enor_stats_show(seq_file *m, proc_reg *reg, u64 *iter)
{
    auto *d = (enor_device *)reg->data;
    for (enor_partition &p : d->parts) {
        if (!p.present) continue;
        const enor_part_stats &s = p.stats;
        int n = (int)p.num;
        seq_printf(m,
                   "ENOR Part ID%d Read,Write,Erase Stats(op/bytes/err) = %d/%ld/%d %d/%ld/%d "
                   "%d/%ld/%d\n",
                   n, (int)ld(s.read_ops), (long)ld(s.read_bytes), (int)ld(s.read_errs),
                   (int)ld(s.write_ops), (long)ld(s.write_bytes), (int)ld(s.write_errs),
                   (int)ld(s.erase_ops), (long)ld(s.erase_bytes), (int)ld(s.erase_errs));
        if (!enhanced(&p)) continue;
        seq_printf(m, "ENOR Part ID%d Enh Mode Stats(Erases/RMW) = %d/%d\n", n,
                   (int)ld(s.enh_erases), (int)ld(s.rmw));
        seq_printf(m, "ENOR Part ID%d Next Spare PEB = %d\n", n, (int)ld(p.next_spare));
        seq_printf(m, "ENOR Part ID%d Spare PEB List = ", n);
        for (u32 b = 0; b < p.peb_count; b++)
            if (ld(p.spare[b])) seq_printf(m, "%d ", (int)b);
        seq_printf(m, "\n");
    }
    *iter = REG_ITER_END;
    return 0;
}

// Any write sets the counters of all present partitions to zero, whatever its text. The map and
// next_spare are working state and stay as they are.
int enor_stats_write(proc_reg *reg, u64, const char *, int len, u64 *)
{
    auto *d = (enor_device *)reg->data;
    for (enor_partition &p : d->parts) {
        if (!p.present) continue;
        enor_part_stats &s = p.stats;
        for (u32 *f : {&s.read_ops, &s.write_ops, &s.erase_ops, &s.read_errs, &s.write_errs,
                       &s.erase_errs, &s.enh_erases, &s.rmw})
            st(*f, 0u);
        for (u64 *f : {&s.read_bytes, &s.write_bytes, &s.erase_bytes})
            st(*f, (u64)0);
    }
    return len;
}

// An LEB that was never written shows as PEB -1 with version -1, the signed form of its starting
// sequence ~0.
int enor_map_show(seq_file *m, proc_reg *reg, u64 *iter)
{
    auto *d = (enor_device *)reg->data;
    seq_printf(m, "ENOR PartID,LEB,PEB,Version\n");
    for (enor_partition &p : d->parts) {
        if (!p.present || !enhanced(&p)) continue;
        for (u32 l = 0; l < p.leb_count; l++)
            seq_printf(m, "%d,%d,%d,%d\n", (int)p.num, (int)l, (int)ld(p.map[l].peb),
                       (int)ld(p.map[l].sequence));
    }
    *iter = REG_ITER_END;
    return 0;
}

// ---- the operation wrappers
bool bad_range(const enor_partition *p, u64 off, u64 len, u64 unit)
{
    // Compares without adding off and len, which could wrap; testing len first keeps usable - len
    // from going below zero. With usable 1000, off 900 and len 200 the test is 900 > 800, so the
    // range is refused. An empty range at an aligned offset passes.
    return len > p->usable || off > p->usable - len || off % unit || len % unit;
}

bool write_enabled(const enor_partition *p)
{
    return ld(p->options) & ENOR_OPT_WRITE_ENABLED;
}

// Partitions may share NOR (oem_info lies on the first blocks of
// v2_image): a write or erase reaching a write-disabled partition's range is
// refused as that partition's own would be. An enhanced partition may
// rewrite any of its blocks, so its whole range counts.
bool hits_protected(const enor_partition *p, u64 off, u64 len, const char *what)
{
    const nor_partition_desc *cp = p->chip_part;
    if (!cp || !len) return false;
    // The range is half open and counted in the chip's address space: a normal partition at
    // 0x10000 with off 0x200 and len 0x100 gives 0x10200 to 0x10300. Ranges that merely touch do
    // not overlap.
    const u64 lo = cp->offset + (enhanced(p) ? 0 : off);
    const u64 hi = enhanced(p) ? cp->offset + cp->size : lo + len;
    for (const enor_partition &q : p->dev->parts) {
        // The partition itself is left out because the callers have already tested its own write
        // enable.
        if (&q == p || !q.present || write_enabled(&q)) continue;
        const nor_partition_desc *qp = q.chip_part;
        if (!ynor_same_space(cp, qp) || hi <= qp->offset || lo >= qp->offset + qp->size) continue;
        FMM_LOG(dbg(p), 3, 'E', 2,
                "ENOR %s on part %d refused: offset %lld Len %lld overlaps write-disabled part "
                "%d.\n",
                what, (int)p->num, (long long)off, (long long)len, (int)q.num);
        return true;
    }
    return false;
}

// Common path of both kinds of write. Refusals with -EPERM return before anything is counted,
// while a bad range counts as an operation and as an error.
int do_write(enor_handle p, const void *buf, u64 off, u64 len, bool nonbuf)
{
    if (!write_enabled(p)) return -EPERM;
    // The overlap test runs only for a valid range, as its address sums mean nothing for one
    // outside the partition.
    if (!bad_range(p, off, len, p->write_unit) && hits_protected(p, off, len, "write"))
        return -EPERM;
    add(p->stats.write_ops, 1u);
    if (bad_range(p, off, len, p->write_unit)) {
        FMM_LOG(dbg(p), 3, 'E', 2,
                "ENOR write failed due to Invalid parameters. offset: %ld Len: %ld.\n", (long)off,
                (long)len);
        add(p->stats.write_errs, 1u);
        return -EINVAL;
    }
    auto fn = nonbuf ? p->fns->nonbuf_write : p->fns->write;
    // One operation at a time per partition: enhanced operations share block_buf and the LEB map.
    // Waiting for the lock may sleep.
    down(&p->lock);
    // A null function marks an operation the partition kind does not have, such as non-buffered
    // writes on enhanced partitions; the -ENOSYS is counted as a write error.
    int err = fn ? fn(p, buf, off, len) : -ENOSYS;
    up(&p->lock);
    if (!err) {
        add(p->stats.write_bytes, len);
    } else {
        FMM_LOG(dbg(p), 3, 'E', 2,
                "ENOR write at Offset %ld with Length %ld failed with error: %d.\n", (long)off,
                (long)len, err);
        add(p->stats.write_errs, 1u);
    }
    return err;
}
} // namespace

// Must run before the first enor_init, enor_cleanup or callback registration, all of which take
// this mutex.
void enor_module_global_init(void)
{
    sema_init(&registry.mutex, 1);
}

void enor_module_global_cleanup(void) {}

// Brings up the chip, then each partition, and announces them last. A failure on any partition
// other than -ENODEV undoes the whole device.
int enor_init(u32 dev, u8 __iomem *csr, pci_dev *pdev)
{
    if (dev >= ENOR_MAX_DEVICES) {
        FMM_ERR(nullptr, "Invalid device ID %d passed to ENOR initialization.\n", (int)dev);
        return -EINVAL;
    }
    enor_device *d = &enor_devices[dev];
    int err = ynor_init(dev, csr, pdev);
    if (err) {
        FMM_ERR(d->dbg, "NOR Init on Device %d failed with error %d.\n", (int)dev, err);
        return err;
    }
    d->num = dev;
    // Cleared before the partitions are wiped, so that enor_open refuses the device until they are
    // built again.
    set_ready(d, 0);
    memset(d->name, 0, sizeof(d->name));
    strncpy(d->name, ynor_get_name(dev), sizeof(d->name) - 1);
    memset(d->parts, 0, sizeof(d->parts));

    for (u32 num = 0; num < ENOR_MAX_PARTS; num++) {
        nor_partition_desc *cp;
        err = ynor_open(dev, num, &cp);
        // The chip has no such partition. Its slot stays cleared with present 0, and that is no
        // error.
        if (err == -ENODEV) continue;
        if (err)
            FMM_ERR(d->dbg, "NOR Open on Device %d part %d failed with error %d.\n", (int)dev, num,
                    err);
        else
            err = setup_part(d, num, cp);
        if (err) {
            // The partition that failed has been closed by setup_part or was never opened, so the
            // unwinding starts with the one before it.
            for (u32 q = num; q-- > 0;)
                if (d->parts[q].present) enor_cleanup_one_part(&d->parts[q]);
            ynor_shutdown(dev, pdev);
            return err;
        }
    }

    // Setting ready and calling the callback share one hold of the mutex. A registration at the
    // same time thus comes wholly before or wholly after, and each partition is announced once,
    // either here or in enor_register_cb. The callback runs with the mutex held, so it must not
    // register or unregister.
    down(&registry.mutex);
    set_ready(d, 1);
    if (registry.init)
        for (enor_partition &p : d->parts)
            if (p.present) registry.init(dev, p.num, registry.data);
    up(&registry.mutex);
    return 0;
}

void enor_card_gone(u32 dev)
{
    if (dev < ENOR_MAX_DEVICES) ynor_card_gone(dev);
}

// Asks the upper layer first and goes on only if it agrees; a refusal leaves the device ready and
// its partitions in place. A device that is not ready returns 0, so a repeated call does nothing.
int enor_cleanup(u32 dev, pci_dev *pdev)
{
    if (dev >= ENOR_MAX_DEVICES) return -EINVAL;
    enor_device *d = &enor_devices[dev];
    down(&registry.mutex);
    if (!is_ready(d)) {
        up(&registry.mutex);
        return 0;
    }
    if (registry.cleanup) {
        int err = registry.cleanup(dev, (u32)-1, registry.data);
        if (err) {
            up(&registry.mutex);
            return err;
        }
    }
    // Ready goes down before the partitions are freed, so that no new handle is given out
    // meanwhile. Handles opened earlier must no longer be in use, as their buffers and chip
    // handles go next.
    set_ready(d, 0);
    up(&registry.mutex);
    for (enor_partition &p : d->parts)
        if (p.present) enor_cleanup_one_part(&p);
    ynor_shutdown(dev, pdev);
    return 0;
}

// The handle is a pointer into the static device table and is not counted. -EINVAL means a number
// out of range, -ENODEV a device that is not ready or a partition it does not have.
int enor_open(u32 dev, u32 part, enor_handle *out)
{
    *out = nullptr;
    if (dev >= ENOR_MAX_DEVICES) {
        FMM_ERR(nullptr,
                "ENOR open requested on invalid device ID %d. Valid device IDs are 0-%d.\n",
                (int)dev, ENOR_MAX_DEVICES - 1);
        return -EINVAL;
    }
    enor_device *d = &enor_devices[dev];
    if (!is_ready(d)) {
        FMM_INFO(nullptr,
                 "ENOR open requested on device ID %d which does not exist or is not ready.\n",
                 (int)dev);
        return -ENODEV;
    }
    if (part >= ENOR_MAX_PARTS) {
        FMM_ERR(ld(d->dbg),
                "ENOR open requested on invalid partition(Dev ID=%d Partition ID=%d).\n", (int)dev,
                (int)part);
        return -EINVAL;
    }
    if (!d->parts[part].present) return -ENODEV;
    *out = &d->parts[part];
    return 0;
}

// Nothing to undo, as enor_open takes no reference.
void enor_close(enor_handle) {}

int enor_getparams(enor_handle p, enor_part_params *out)
{
    if (!p || !out) return -EINVAL;
    out->capmask = p->capmask;
    out->leb_size = p->leb_size;
    out->read_unit = p->read_unit;
    out->write_unit = p->write_unit;
    out->usable = p->usable;
    memset(out->name, 0, sizeof(out->name));
    // The name joins device and partition with a dash and is cut to the size of the field.
    ncxcommon::scnprintf(out->name, sizeof(out->name), "%s-%s", p->dev->name, p->name);
    return 0;
}

// Reads need no write enable and no overlap test. Each call counts as an operation, and one that
// fails, be it for its range or on the chip, also as an error.
int enor_read(enor_handle p, void *buf, u64 off, u64 len)
{
    add(p->stats.read_ops, 1u);
    if (bad_range(p, off, len, p->read_unit)) {
        FMM_LOG(
            dbg(p), 3, 'E', 2,
            "ENOR read failed due to Invalid parameters. offset: %lld Len: %lld, align-sz %llu.\n",
            (long long)off, (long long)len, (unsigned long long)p->read_unit);
        add(p->stats.read_errs, 1u);
        return -EINVAL;
    }
    down(&p->lock);
    int err = p->fns->read(p, buf, off, len);
    up(&p->lock);
    if (!err) {
        add(p->stats.read_bytes, len);
    } else {
        FMM_LOG(dbg(p), 3, 'E', 2,
                "ENOR read at Offset %lld with Length %lld failed with error: %d.\n",
                (long long)off, (long long)len, err);
        add(p->stats.read_errs, 1u);
    }
    return err;
}

int enor_write(enor_handle p, const void *buf, u64 off, u64 len)
{
    return do_write(p, buf, off, len, false);
}

int enor_nonbuf_write(enor_handle p, const void *buf, u64 off, u64 len)
{
    return do_write(p, buf, off, len, true);
}

// Like writes, erases need the partition's write enable: the controller
// images and the option ROM are not erased by accident.
int enor_erase(enor_handle p, u64 off, u64 len)
{
    // The order of checks follows do_write, but the unit is leb_size, which for a normal partition
    // is the chip's erase block.
    if (!write_enabled(p)) return -EPERM;
    if (!bad_range(p, off, len, p->leb_size) && hits_protected(p, off, len, "erase")) return -EPERM;
    add(p->stats.erase_ops, 1u);
    if (bad_range(p, off, len, p->leb_size)) {
        FMM_LOG(dbg(p), 3, 'E', 2,
                "ENOR erase failed due to Invalid parameters. offset: %ld Len: %ld.\n", (long)off,
                (long)len);
        add(p->stats.erase_errs, 1u);
        return -EINVAL;
    }
    down(&p->lock);
    // On an enhanced partition this returns -ENOSYS, which is counted as an erase error.
    int err = p->fns->erase(p, off, len);
    up(&p->lock);
    if (!err) {
        add(p->stats.erase_bytes, len);
    } else {
        FMM_LOG(dbg(p), 3, 'E', 2,
                "ENOR erase at Offset %ld with Length %ld failed with error: %d.\n", (long)off,
                (long)len, err);
        add(p->stats.erase_errs, 1u);
    }
    return err;
}

// Accepts a single operation, which replaces the option word as a whole: a value without
// ENOR_OPT_WRITE_ENABLED makes the partition refuse writes and erases from then on.
int enor_ioctl(enor_handle p, enor_ioctl_req *req)
{
    if (req->version != ENOR_IOCTL_VERSION) {
        FMM_ERR(dbg(p), "Format version mismatch in enor ioctl, expected: %d, found: %d.\n",
                ENOR_IOCTL_VERSION, (int)req->version);
        return -EINVAL;
    }
    if (req->op != ENOR_IOCTL_SET_OPTIONS) {
        FMM_ERR(dbg(p), "Invalid operation id in enor ioctl, expected: %d, found: %d.\n",
                ENOR_IOCTL_SET_OPTIONS, (int)req->op);
        return -EINVAL;
    }
    st(p->options, req->value);
    return 0;
}

// Takes one registration at a time. init is called here for the partitions of devices that are
// ready; devices that come up later are announced by enor_init. cleanup may be null, and the
// results of init are ignored.
int enor_register_cb(enor_cb_fn init, enor_cb_fn cleanup, void *data)
{
    if (!init) {
        FMM_ERR(nullptr, "ENOR Callback routine is not specified.\n");
        return -EINVAL;
    }
    down(&registry.mutex);
    if (registry.init) {
        up(&registry.mutex);
        FMM_ERR(nullptr, "ENOR Callback routine is already registered.\n");
        return -EEXIST;
    }
    st(registry.init, init);
    st(registry.cleanup, cleanup);
    st(registry.data, data);
    for (enor_device &d : enor_devices) {
        if (!is_ready(&d)) continue;
        for (enor_partition &p : d.parts)
            if (p.present) init(d.num, p.num, data);
    }
    up(&registry.mutex);
    return 0;
}

// Both functions must be the registered pair; data is not compared. Because the mutex is taken, no
// callback is still running when this returns 0. The cleanup callback is not called for devices
// that are up.
int enor_unregister_cb(enor_cb_fn init, enor_cb_fn cleanup)
{
    down(&registry.mutex);
    if (registry.init != init || registry.cleanup != cleanup) {
        up(&registry.mutex);
        FMM_ERR(nullptr, "ENOR Callback routine unregistration failed.\n");
        return -EINVAL;
    }
    st(registry.init, (enor_cb_fn) nullptr);
    st(registry.cleanup, (enor_cb_fn) nullptr);
    st(registry.data, (void *)nullptr);
    up(&registry.mutex);
    return 0;
}

// Needs a device that enor_init has made ready. From here on the device's messages go to feature,
// until enor_cleanup_stats or a failure below takes it away again.
int enor_init_stats(u32 dev, debugctrl *feature)
{
    if (dev >= ENOR_MAX_DEVICES || !is_ready(&enor_devices[dev])) return -EINVAL;
    enor_device *d = &enor_devices[dev];
    struct {
        const char *name;
        u64 flags;
        ncxcommon::reg_seq_show_fn show;
        ncxcommon::reg_seq_write_fn write;
    } const rows[3] = {
        {"enor_info", 0x181, enor_info_show, nullptr},
        {"enor_stats", 0x183, enor_stats_show, enor_stats_write},
        {"enor_map", 0x181, enor_map_show, nullptr},
    };
    st(d->dbg, feature);
    for (int i = 0; i < 3; i++) {
        int err =
            ncxcommon::init_reg_single2(0, &d->regs[i], rows[i].name, 0, rows[i].flags, feature, d);
        if (err) {
            // Registers 0 to i - 1 exist at this point and are the ones removed.
            ncxcommon::cleanup_some_registers2(d->regs, i);
            st(d->dbg, (debugctrl *)nullptr);
            return err;
        }
        d->regs[i].seq_show = rows[i].show;
        if (rows[i].write) d->regs[i].seq_write = rows[i].write;
    }
    // Remembers whether the operation times were set up, so that enor_cleanup_stats takes down
    // just what exists.
    d->optimes = 0;
    if (port_gen.nor->op_times) {
        int err = ynor_init_optimes(dev, feature);
        if (err) {
            ncxcommon::cleanup_some_registers2(d->regs, 3);
            st(d->dbg, (debugctrl *)nullptr);
            return err;
        }
        d->optimes = 1;
    }
    return 0;
}

void enor_cleanup_stats(u32 dev)
{
    if (dev >= ENOR_MAX_DEVICES) {
        FMM_ALWAYS(nullptr, 4, 'W', "WARNING: at %s:%d/%s() (%s)\n", __FILE__, __LINE__, __func__,
                   "inside vmklinux");
        return;
    }
    enor_device *d = &enor_devices[dev];
    // The operation times were set up last and go first; the registers follow from the last to the
    // first.
    if (d->optimes) ynor_cleanup_optimes(dev);
    d->optimes = 0;
    for (int i = 2; i >= 0; i--)
        ncxcommon::cleanup_some_registers2(&d->regs[i], 1);
    // Later messages of the device must not reach the feature, which goes next.
    st(d->dbg, (debugctrl *)nullptr);
}

} // namespace NCX_NS
