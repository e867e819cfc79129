// PCIe calibration, and the runs of SRAM transfers through the legacy
// request queue that it shares with the SRAM zeroing.
#include "pcie_calib.h"

#include <cstring>

#include "plat/dma.h"

#include "dpp_utils.h"
#include "fmm_log.h"
#include "hwdef/legacy_queue.h"
#include "pd_hw_hal.h"
#include "port_gen.h"
#include "port_init.h"
#include "port_regs.h"
#include "port_services.h"

namespace NCX_NS
{
using namespace ncx_hw;

// DMA mappings made and released by the port layer (the hardware layer's
// too), shown among the driver's registers.
atomic_t pdh_pci_maps;
atomic_t pdh_pci_unmaps;

namespace
{
constexpr u32 chunk = 8192;
constexpr u32 sector = 512;
constexpr u32 max_entries = 8;
constexpr u32 spins_per_check = 100000;
constexpr u64 patience_s = 9;

// What a run keeps per controller. The interrupt table stays here after a
// run, the same for every run: the interrupt entry may still call it once
// after it was replaced.
struct lq_state {
    nand_intr_handlers table;
    u32 intr_seen;
    // the last calibration, and the card it ran on (until the card goes:
    // a bring-up calibrates before the card's start time is taken)
    const port_card *card;
    u64 write_cycles;
    u64 read_cycles;
};
lq_state states[PORT_MAX_DRIVES][PORT_MAX_CONTROLLERS];

lq_state *state_of(port_controller *ctl)
{
    return &states[ctl->card->drive_id % PORT_MAX_DRIVES][ctl->index % PORT_MAX_CONTROLLERS];
}

u16 crc16(const u8 *p, u32 len)
{
    u16 crc = 0xFFFF;
    u32 i = 0;
    for (; i + 8 <= len; i += 8, p += 8) {
        crc ^= (u16)(p[0] | p[1] << 8);
        crc = crc16Table[7][crc & 0xFF] ^ crc16Table[6][crc >> 8] ^ crc16Table[5][p[2]] ^
              crc16Table[4][p[3]] ^ crc16Table[3][p[4]] ^ crc16Table[2][p[5]] ^
              crc16Table[1][p[6]] ^ crc16Table[0][p[7]];
    }
    for (; i < len; i++, p++)
        crc = (u16)((crc >> 8) ^ crc16Table[0][(crc ^ *p) & 0xFF]);
    return crc;
}

// Spins until `done` says so, checking the clock every 100000 pauses.
// False after 9 seconds.
template <typename F> bool spin_until(F done)
{
    u64 start = vmk_GetTimerCycles();
    u64 limit = patience_s * vmk_TimerCyclesPerSecond();
    for (u32 spins = 0;; spins++) {
        if (done()) return true;
        if (spins < spins_per_check) {
            cpu_relax();
            continue;
        }
        spins = 0;
        if (vmk_GetTimerCycles() - start > limit) return done();
    }
}

void drain_errors(port_controller *ctl, lq_phase *ph)
{
    err_queue_info info;
    int frozen = 0;
    while (tsr_nand_err_queue_get_info(ctl, &info, &frozen) == 0)
        FMM_ERR(ctl->dbg, "PCIe Calibration: %s, slicea_status 0x%llx, sliceb_status 0x%llx\n",
                ph->fail_text, (unsigned long long)info.status_a,
                (unsigned long long)info.status_b);
    ph->failed = true;
}

// Takes the responses off the ring until every group has answered.
int collect(port_controller *ctl, u32 n, u64 mask, lq_phase *ph)
{
    u32 es = ctl_regs(ctl)->resp_entry_size == 4 ? 4 : 2;
    int rc = 0;
    auto response = [&]() {
        // An entry is read only once the card's insertion pointer has passed
        // it: the card writes the entry before it moves the pointer.
        if ((fc_reg_read(ctl, CR_RESPONSEQUEUEINSERTIONPTR) & 0xFFFF) == ctl->resp_q_rem)
            return false;
        u16 *p = (u16 *)((u8 *)ctl->resp_q + ctl->resp_q_rem);
        u16 st = __atomic_load_n(p, __ATOMIC_ACQUIRE);
        if (!st) return false;
        u16 sum = es == 4 ? __atomic_load_n(p + 1, __ATOMIC_ACQUIRE) : 0;
        __atomic_store_n(p, (u16)0, __ATOMIC_RELAXED);
        // The interrupt entry copies the removal index meanwhile.
        u16 rem = (u16)(ctl->resp_q_rem + es);
        WRITE_ONCE(ctl->resp_q_rem, rem);
        if (!rem) ctl->resp_wrap++;
        ctl->resp_cur = (u16 *)((u8 *)ctl->resp_q + ctl->resp_q_rem);
        if (st & LQ_RESP_ERROR) drain_errors(ctl, ph);
        if (!(st & LQ_RESP_DONE)) return true;
        u32 group = (st >> LQ_RESP_GROUP_SHIFT) & LQ_RESP_GROUP_MASK;
        if (group >= 64 || !(mask & (1ull << group))) {
            FMM_ERR(ctl->dbg, "PCIe Calibration: %s, metatag 0x%x, resp_mask 0x%x, no_of_ms %d\n",
                    "Unexpected response, got response for the metatag", st & 0xFFF, (u32)mask, n);
            rc = -EINVAL;
            return true;
        }
        mask &= ~(1ull << group);
        if (ph->check_sum && sum != ph->sum) {
            FMM_ERR(ctl->dbg,
                    "Checksum doesnt seem to  match for Calib.Expected 0x%x, Found 0x%x\n", ph->sum,
                    sum);
            ph->sum_mismatch = true;
        }
        return true;
    };
    while (mask && !rc) {
        if (!spin_until(response)) {
            FMM_ERR(ctl->dbg, "PCIe Calibration: %s, metatag 0x%x, resp_mask 0x%x, no_of_ms %d\n",
                    ph->silence_text, -1, (u32)mask, n);
            return -ETIME;
        }
    }
    return rc;
}
} // namespace

void my_handler(void *data)
{
    __atomic_store_n(&((lq_state *)data)->intr_seen, 1u, __ATOMIC_RELEASE);
}

void calculate_checksum(const u8 *buf, u32 len, u16 *acc)
{
    for (u32 off = 0; off + sector <= len; off += sector)
        *acc = (u16)(*acc - crc16(buf + off, sector));
}

pcie_calib_cycles pcie_calib_result(port_controller *ctl)
{
    lq_state *s = state_of(ctl);
    if (s->card != ctl->card) return {0, 0};
    return {s->write_cycles, s->read_cycles};
}

void pcie_calib_forget(port_card *card)
{
    for (auto &drive : states)
        for (lq_state &s : drive)
            if (s.card == card) s.card = nullptr;
}

u64 lq_map(port_controller *ctl, void *buf, u32 len, int to_device)
{
    dma_addr_t b = dma_map_single(&ctl->card->pdev->dev, buf, len,
                                  to_device ? DMA_TO_DEVICE : DMA_FROM_DEVICE);
    if (dma_mapping_error(&ctl->card->pdev->dev, b)) return DMA_MAPPING_ERROR;
    atomic_inc(&pdh_pci_maps);
    return b;
}

void lq_unmap(port_controller *ctl, u64 bus, u32 len, int to_device)
{
    dma_unmap_single(&ctl->card->pdev->dev, bus, len, to_device ? DMA_TO_DEVICE : DMA_FROM_DEVICE);
    atomic_inc(&pdh_pci_unmaps);
}

int lq_begin(port_controller *ctl, lq_session *s)
{
    s->ctl = ctl;
    s->own_opq = nullptr;
    if (!ctl->req_q || !ctl->resp_q || !ctl->err_q) return -ENODEV;
    if (!ctl->opq) {
        u64 ins = fc_reg_read(ctl, CR_OPERATIONQUEUEINSERTIONPTR) % LQ_QUEUE_BYTES;
        ctl->opq = opq_init(ctl, ins - ins % LQ_ENTRY_SIZE);
        if (!ctl->opq) return -ENOMEM;
        s->own_opq = ctl->opq;
    }
    lq_state *st = state_of(ctl);
    if (st->table.handler != my_handler) st->table = {my_handler, st};
    tsr_nand_register_interrupt_handlers(ctl->card, &st->table);
    return 0;
}

void lq_end(lq_session *s)
{
    port_controller *ctl = s->ctl;
    tsr_nand_unregister_interrupt_handlers(ctl->card);
    if (s->own_opq) {
        opq_cleanup(s->own_opq);
        ctl->opq = nullptr;
    }
}

int lq_run(port_controller *ctl, const nand_op *ops, u32 n, lq_phase *ph)
{
    FMM_ASSERT(n <= max_entries && ph->group);
    lq_state *st = state_of(ctl);
    // Nothing to issue still waits for group 0, which never answers.
    u32 groups = n ? (n + ph->group - 1) / ph->group : 1;
    ph->failed = ph->sum_mismatch = false;
    __atomic_store_n(&st->intr_seen, 0u, __ATOMIC_RELEASE);

    int rc = n ? tsr_nand_nofail_issue_ops(ctl, ops, n * LQ_ENTRY_SIZE) : 0;
    if (rc) return rc;
    u64 start = vmk_GetTimerCycles();
    rc = collect(ctl, n, (1ull << groups) - 1, ph);
    if (!rc && !spin_until([st] { return __atomic_load_n(&st->intr_seen, __ATOMIC_ACQUIRE); })) {
        FMM_ERR(ctl->dbg, "PCIe Calibration: %s, metatag 0x%x, resp_mask 0x%x, no_of_ms %d\n",
                ph->no_intr_text, -1, 0, n);
        rc = -ETIME;
    }
    ph->cycles = vmk_GetTimerCycles() - start;
    // Whatever was consumed goes back to the controller, also after a
    // failure: the handler table's removal waits for the queues to drain.
    if (ph->failed) fc_reg_write(ctl, CR_ERRQUEUEREMOVALPOINTER, ctl->err_q_rem);
    fc_reg_write(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, ctl->resp_q_rem);
    fc_reg_write(ctl, CR_QUEUEPROCESSINTRSTATUS, 1);
    return rc;
}

u32 lq_metaslices(port_controller *ctl, u32 metas[8])
{
    const u64 meta_mask = ctl_regs(ctl)->meta_slice_mask;
    u32 n = 0;
    for (u32 m = 0; m < PORT_MAX_META_SLICES && n < max_entries; m++)
        if (meta_mask & (1ull << m)) metas[n++] = m;
    return n;
}

void lq_group_tag(u32 i, u32 n, u32 group, sram_xfer *x)
{
    x->tag = (i % group) + 8 * (i / group);
    x->count = i % group ? 0 : (n - i < group ? n - i : group);
}

void lq_sram_entry(port_controller *ctl, nand_op *op, const sram_xfer &x)
{
    if (port_gen.sram_xfer_entry) {
        port_gen.sram_xfer_entry(ctl, op, x);
        return;
    }
    // The legacy entry: the calibration's chunk lands at the start of slice
    // a's window; a zeroing entry names its window, both slices, and its
    // length in 32-bit words.
    const bool cur = card_current_family(ctl->card);
    const u8 code = x.to_sram ? (cur ? LQ_OP_WRITE : LQ_OP_WRITE_V1)
                              : (cur ? LQ_OP_READ : LQ_OP_READ_V1);
    u64 w0 = (u64)x.metaslice << LQ_META_SHIFT | (u64)code << LQ_OP_SHIFT |
             (u64)x.count << LQ_GROUP_SHIFT | (x.tag & LQ_TAG_MASK);
    if (x.len) {
        const u32 addr = LQ_SRAM_WINDOW | LQ_SRAM_BOTH_SLICES |
                         ((x.channel * LQ_SRAM_CHAN_STRIDE) & LQ_SRAM_CHAN_MASK) | (x.offset / 4);
        w0 |= (u64)(x.len / 4) << LQ_LEN_SHIFT | (u64)addr << LQ_SRAM_SHIFT;
    }
    const u64 w1 = x.bus | LQ_ADDR_VALID;
    memcpy(op->bytes, &w0, 8);
    memcpy(op->bytes + 8, &w1, 8);
}

int pcie_calib(port_controller *ctl)
{
    port_card *card = ctl->card;
    u32 metas[max_entries];
    const u32 n = lq_metaslices(ctl, metas);

    size_t ops_len = max_entries * LQ_ENTRY_SIZE;
    auto *ops = (nand_op *)kzalloc(ops_len, GFP_KERNEL);
    if (!ops) {
        FMM_ERR(ctl->dbg, "Memory allocation of %zu failed for %s\n", ops_len,
                "Request Queue Buffer");
        return -ENOMEM;
    }
    u32 pkt = pcie_pkt_size > 64 ? pcie_pkt_size : 64;
    u32 buf_len = pkt + 65536;
    u8 *buf = (u8 *)tsr_kmalloc_aligned(buf_len, GFP_KERNEL);
    if (!buf) {
        FMM_ERR(ctl->dbg, "Memory allocation of %zu failed for %s\n", (size_t)buf_len,
                "Dma Buffer");
        kfree(ops);
        return -ENOMEM;
    }
    u8 key = (u8)vmk_GetTimerCycles();
    memset(buf, key, buf_len);

    lq_session s;
    int rc = lq_begin(ctl, &s);
    if (rc) {
        tsr_kfree_aligned(buf);
        kfree(ops);
        return rc;
    }
    dpp_utils_init();

    bool cur_family = card_current_family(card);
    u16 sum = 0xFFFF;
    bool failed = false, mismatch = false;
    u64 cycles[2] = {0, 0};
    // Phase 0 writes the chunks into the SRAM, phase 1 reads them back.
    for (int phase = 0; phase < 2 && !rc; phase++) {
        bool to_device = phase == 0;
        u64 bus = lq_map(ctl, buf, buf_len, to_device);
        if (bus == DMA_MAPPING_ERROR) {
            FMM_ERR(ctl->dbg, "Memory allocation of %zu failed for %s\n", (size_t)buf_len,
                    to_device ? "Dram BUS Buffer in calib_write" : "Dram Dma Buffer in calib_read");
            rc = -ENOMEM;
            break;
        }
        u64 align = to_device ? 64 : pkt;
        u64 first = (bus + align - 1) / align * align;
        memset(ops, 0, ops_len);
        for (u32 i = 0; i < n; i++) {
            sram_xfer x = {};
            x.metaslice = metas[i];
            x.to_sram = to_device;
            x.bus = first + (u64)chunk * i;
            lq_group_tag(i, n, LQ_GROUP_MAX, &x);
            lq_sram_entry(ctl, &ops[i], x);
            if (to_device) calculate_checksum(buf + (first - bus) + (size_t)chunk * i, chunk, &sum);
        }
        lq_phase ph = {};
        ph.fail_text = to_device ? "SRAM Write Failed" : "SRAM Read Failed";
        ph.silence_text = to_device ? "did not get a response in calib_write"
                                    : "did not get a response in calib_read";
        ph.no_intr_text = to_device ? "did not get an interrupt in calib_write"
                                    : "did not get an interrupt in calib_read";
        ph.group = LQ_GROUP_MAX;
        ph.check_sum = !to_device && cur_family && ctl->resp_cksum;
        ph.sum = sum;
        rc = lq_run(ctl, ops, n, &ph);
        lq_unmap(ctl, bus, buf_len, to_device);
        failed |= ph.failed;
        mismatch |= ph.sum_mismatch;
        if (!rc && !ph.failed) cycles[phase] = ph.cycles;
    }
    if (!rc && mismatch) FMM_ERR(ctl->dbg, "Failure checksum key val 0x%hx\n", (u16)key);
    // A transfer the controller reported as failed is no calibration.
    if (!rc && failed) rc = -EINVAL;
    if (!rc && mismatch) rc = port_gen.calib_sum_rc;
    if (!rc) {
        lq_state *st = state_of(ctl);
        st->card = card;
        st->write_cycles = cycles[0];
        st->read_cycles = cycles[1];
    }
    lq_end(&s);
    tsr_kfree_aligned(buf);
    kfree(ops);
    return rc;
}

} // namespace NCX_NS
