// The start and stop callbacks around each generation's completion and
// shut-down, the queue areas and their dumps, the default interrupt
// handling, the image-scrub switch and the teardown steps the generations'
// sequences share.
#include <cstring>

#include "card_info.h"
#include "enor.h"
#include "fmm_log.h"
#include "plat/irq.h"
#include "gw.h"
#include "microcode.h"
#include "op_queue.h"
#include "pcie_calib.h"
#include "osprin_regs.h"
#include "port_gen.h"
#include "port_init.h"
#include "port_periph.h"
#include "port_qformat.h"
#include "port_regs.h"
#include "port_services.h"
#include "tsr_malloc.h"
#include "tsr_timer.h"

namespace NCX_NS
{

// Brings a card up and takes it down around the generation-specific steps reached through
// port_gen. The key-based entry points hold the drive's config mutex while they look the card up
// and call the generation's sequence. That sequence can build on the helpers here, which complete
// the controllers, mark the card ready, silence its interrupts and free its parts in dependency
// order. The controller mask ties the two directions together: completion leaves set the bits of
// working controllers, and teardown clears them as it goes. The rest handles the DMA rings, their
// dumps, and an interrupt handler that logs and empties what a controller left.
u32 enable_cram = 1;

#define CSR_QUEUEPROCESSINTRSTATUS 0x10110
#define ADDR_GLOBAL_STATUS 0x8040
#define MISC_CRAM_ERROR 1ull
#define PARITY_CRAM_ENABLE (1ull << 4)
#define ISR_MAX_ERR_ENTRIES (65536 / PORT_ERR_ENTRY)

namespace
{
// Needs mapped registers. The values read only for current_family print as 0 on other cards, so a
// zero there does not mean that the register held zero.
void log_controller_state(port_card *card, port_controller *ctl)
{
    const bool cur = card->regs.current_family;
    auto rd = [ctl](int pos) { return (unsigned long long)fc_reg_read(ctl, pos); };
    FMM_ERR(
        ctl->dbg,
        "SN %s: CRITICAL. Drive '%s' : ctrlr %d, %s = 0x%016llx, %s = 0x%016llx, %s = 0x%016llx, "
        "%s = 0x%016llx, %s = 0x%016llx, %s = 0x%016llx, %s = 0x%016llx, %s = 0x%016llx, %s = "
        "0x%016llx, %s = 0x%016llx, %s = 0x%016llx, %s = 0x%016llx, %s = 0x%016llx, %s = "
        "0x%016llx\n",
        card->serial, card->name, ctl->index, "0x00900", cur ? rd(CR_BOARDID) : 0ull, "0x00F00",
        cur ? rd(CR_MISCINTRSTATUS) : 0ull, "0x10010", rd(CR_OPERATIONQUEUEINSERTIONPTR), "0x10020",
        rd(CR_OPERATIONQUEUEREMOVALPOINTER), "0x10050", rd(CR_RESPONSEQUEUEINSERTIONPTR), "0x10060",
        rd(CR_RESPONSEQUEUEREMOVALPOINTER), "0x10090", rd(CR_ERRQUEUEINSERTIONPTR), "0x100A0",
        rd(CR_ERRQUEUEREMOVALPOINTER), "0x10110", rd(CR_QUEUEPROCESSINTRSTATUS), "0x40000",
        cur ? rd(CR_INTRREQUESTED) : 0ull, "0x40010", cur ? rd(CR_INTRACKED) : 0ull, "0x40020",
        cur ? rd(CR_INTRSUMMARYWRITES) : 0ull, "0x70200", rd(CR_GATEWAYDIAGREAD), "0x70900",
        rd(CR_GATEWAYRTLREV));
}

// Step 2 of the default handler: the responses the controller left.
bool drain_responses(port_card *card, port_controller *ctl)
{
    // The insertion pointer is sampled once, so responses arriving during the walk are left in the
    // ring. A false return means that nothing was pending or there is no ring, and default_isr
    // then counts this controller as unhandled.
    const u64 ins = fc_reg_read(ctl, CR_RESPONSEQUEUEINSERTIONPTR);
    if (ins == fc_reg_read(ctl, CR_RESPONSEQUEUEREMOVALPOINTER)) return false;
    if (!ctl->resp_q) return false;
    const u8 size = ctl_regs(ctl)->resp_entry_size ? ctl_regs(ctl)->resp_entry_size : 2;
    u8 *q = (u8 *)ctl->resp_q;
    // Every entry read is cleared, so one pass of the ring ends the walk.
    for (u32 n = 0; n < PORT_QUEUE_ALIGN / size; n++) {
        // Nothing past the card's insertion pointer is written yet.
        if (ctl->resp_q_rem == (u16)ins) break;
        // resp_q_rem is a byte offset into the ring, not an entry number.
        u16 *e = (u16 *)(q + ctl->resp_q_rem);
        // Zero marks an empty slot. That holds because the ring is zeroed at allocation and each
        // entry taken is cleared below.
        u16 v = __atomic_load_n(e, __ATOMIC_ACQUIRE);
        if (!v) break;
        __atomic_store_n(e, (u16)0, __ATOMIC_RELEASE);
        // Only a 4-byte entry has a checksum word; a 2-byte entry's next
        // word is the next entry.
        u16 cksum = size == 4 ? *(u16 *)(q + (u16)(ctl->resp_q_rem + 2)) : 0;
        // The interrupt entry copies the removal index meanwhile.
        const u16 rem = (u16)(ctl->resp_q_rem + size);
        WRITE_ONCE(ctl->resp_q_rem, rem);
        // The 16-bit offset wraps without a test: with 4-byte entries, 65532 + 4 becomes 0, which
        // starts another pass of the ring.
        if (rem == 0) ctl->resp_wrap++;
        ctl->resp_cur = (u16 *)(q + rem);
        // The fields are masked but not shifted. An entry of 0x3005 prints tag 5, misc 4096 and
        // error-code 8192.
        FMM_ERR(ctl->dbg,
                "SN %s: CRITICAL. Drive '%s' : ctrlr %d, tag %u, misc %u, error-code %u, check-sum "
                "%u\n",
                card->serial, card->name, ctl->index, v & 0xFFFu, v & 0x1000u, v & 0xE000u, cksum);
    }
    // The controller learns the new removal offset once, after the walk, when the entries up to it
    // have been cleared.
    fc_reg_write(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, ctl->resp_q_rem);
    return true;
}

// Step 3: the error entries.
void drain_errors(port_card *card, port_controller *ctl)
{
    if (fc_reg_read(ctl, CR_ERRQUEUEINSERTIONPTR) == fc_reg_read(ctl, CR_ERRQUEUEREMOVALPOINTER))
        return;
    // The bound is one ring's worth of entries, so the walk ends even if the controller keeps
    // adding errors.
    for (int n = 0; n < ISR_MAX_ERR_ENTRIES; n++) {
        err_queue_info info;
        memset(&info, 0, sizeof(info));
        int frozen = 0;
        if (tsr_nand_err_queue_get_info(ctl, &info, &frozen) || frozen) break;
        FMM_ERR(ctl->dbg,
                "SN %s: CRITICAL. Drive '%s' : ctrlr %d, tag %u, is-esr %u, resp-type %u\n",
                card->serial, card->name, ctl->index, info.tag, info.esr, info.resp_type);
    }
    // Nothing in this function moves err_q_rem; the value written back relies on
    // tsr_nand_err_queue_get_info having advanced it.
    fc_reg_write(ctl, CR_ERRQUEUEREMOVALPOINTER, ctl->err_q_rem);
}

// Step 4: the global status of the working slices.
void log_global_status(port_card *card, port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    u32 vals[16] = {};
    direct_read_all(ctl, ADDR_GLOBAL_STATUS, OSP_NO_MASK, vals);
    for (u32 s = 0; s < r->slices && s < PORT_MAX_SLICES; s++) {
        // Skipping a negative s2ms also protects the index below. For slice 5 with s2ms[5] = 1,
        // the value comes from vals[5] when masks_by_slice is set and from vals[1] otherwise.
        if (!((ctl->working_slice_mask >> s) & 1) || r->s2ms[s] < 0) continue;
        // One value per slice where the direct reads answer per slice.
        const u32 v = port_gen.masks_by_slice ? vals[s] : vals[r->s2ms[s]];
        FMM_ERR(ctl->dbg,
                "SN %s: CRITICAL. Drive '%s' : ctrlr %d, slice %u, global-status 0x%08x\n",
                card->serial, card->name, ctl->index, s, v);
    }
}
} // namespace

// ---- queue areas

int init_queue_alloc_pool(port_controller *ctl)
{
    // One coherent allocation holds the request, response and error rings at fixed offsets from an
    // aligned base. On failure the controller's queue fields are left untouched.
    port_card *card = ctl->card;
    dma_addr_t bus = 0;
    void *cpu = dma_alloc_coherent(&card->pdev->dev, PORT_QAREA_SIZE, &bus, GFP_ATOMIC);
    if (!cpu) return -ENOMEM;
    // drain_responses takes a non-zero word for a response, so stale memory would be reported as
    // completions.
    memset(cpu, 0, PORT_QAREA_SIZE);
    // These three keep the raw allocation, because dma_free_coherent needs the original address
    // and size, not the aligned ones below.
    ctl->q_size = PORT_QAREA_SIZE;
    ctl->q_cpu = cpu;
    ctl->q_bus = bus;
    // Rounds the bus address up, which needs a power-of-two alignment. With an alignment of
    // 0x10000, bus 0x12345000 gives base 0x12350000, and the CPU pointer moves by the same 0xB000
    // so that both views name the same bytes. PORT_QAREA_SIZE has to leave room for this shift.
    const dma_addr_t base = (bus + PORT_QUEUE_ALIGN - 1) & ~(dma_addr_t)(PORT_QUEUE_ALIGN - 1);
    u8 *cbase = (u8 *)cpu + (base - bus);
    ctl->req_q_bus = base;
    ctl->req_q = cbase;
    ctl->resp_q_bus = base + PORT_RESPQ_OFF;
    ctl->resp_q = cbase + PORT_RESPQ_OFF;
    ctl->err_q_bus = base + PORT_ERRQ_OFF;
    ctl->err_q = cbase + PORT_ERRQ_OFF;
    ctl->resp_q_rem = ctl->resp_q_last = ctl->err_q_rem = 0;
    ctl->resp_cur = (u16 *)ctl->resp_q;
    ctl->resp_wrap = 0;
    return 0;
}

// Can be called again or without an allocation, since q_cpu guards the free. Clearing the ring
// pointers makes drain_responses and the queue dumps return early afterwards.
void init_queue_free_pool(port_controller *ctl)
{
    if (ctl->q_cpu) dma_free_coherent(&ctl->card->pdev->dev, ctl->q_size, ctl->q_cpu, ctl->q_bus);
    ctl->q_cpu = nullptr;
    ctl->q_bus = 0;
    ctl->q_size = 0;
    ctl->req_q = ctl->resp_q = ctl->err_q = nullptr;
    ctl->req_q_bus = ctl->resp_q_bus = ctl->err_q_bus = 0;
    ctl->resp_cur = nullptr;
}

// Clearing opq lets a repeated teardown skip the queue instead of cleaning it up twice.
void cleanup_queue_config(port_controller *ctl)
{
    if (ctl->opq) opq_cleanup(ctl->opq);
    ctl->opq = nullptr;
}

// Entry numbers beyond the ring wrap to its start through the modulo. The words print from highest
// to lowest, so the 16 bytes read as one number.
void init_req_queue_dump(seq_file *m, port_controller *ctl, u64 entry)
{
    if (!ctl->req_q) return;
    u32 off = (u32)((entry * PORT_REQ_ENTRY) % PORT_QUEUE_ALIGN);
    const u32 *w = (const u32 *)((const u8 *)ctl->req_q + off);
    seq_printf(m, " Offset %5d : H %08x %08x %08x %08x  L", off, w[3], w[2], w[1], w[0]);
}

// The entry size falls back to 2 as in drain_responses, so both agree on where an entry lies:
// entry 5 is at offset 10 with 2-byte entries and at 20 with 4-byte ones.
void init_resp_queue_dump(seq_file *m, port_controller *ctl, u64 entry)
{
    if (!ctl->resp_q) return;
    const u8 size = ctl_regs(ctl)->resp_entry_size ? ctl_regs(ctl)->resp_entry_size : 2;
    u32 off = (u32)((entry * size) % PORT_QUEUE_ALIGN);
    const u8 *q = (const u8 *)ctl->resp_q;
    seq_printf(m, " Offset %5d : H %04x", off, *(const u16 *)(q + off));
    if (ctl->resp_cksum)
        seq_printf(m, " Checksum %04x L \n", *(const u16 *)(q + (u16)(off + 2)));
    else
        seq_printf(m, "L \n");
}

// Same wrapping and word order as the request dump, but over eight words, so 32 bytes are read
// from the offset.
void init_err_queue_dump(seq_file *m, port_controller *ctl, u64 entry)
{
    if (!ctl->err_q) return;
    u32 off = (u32)((entry * PORT_ERR_ENTRY) % PORT_QUEUE_ALIGN);
    const u32 *w = (const u32 *)((const u8 *)ctl->err_q + off);
    seq_printf(m, "Offset %5d : H %08x %08x %08x %08x %08x %08x %08x %08x L", off, w[7], w[6], w[5],
               w[4], w[3], w[2], w[1], w[0]);
}

// ---- the start callback

int chip_complete_init_lock(int key)
{
    // key indexes the mutex array, so the range check must come before down(). The mutex keeps
    // this drive's start from overlapping its stop or the registration of an init callback.
    if (key < 0 || key >= PORT_MAX_DRIVES) return -EINVAL;
    down(&port_config_mutex[key]);
    int rc = port_gen.chip_complete_init(key, 0);
    up(&port_config_mutex[key]);
    return rc;
}

// ---- default interrupt handling

void default_isr(void *data)
{
    // Expects the card as data. For each controller the state is logged before the drains, because
    // they move the removal pointers and would hide how far behind the queue was.
    port_card *card = (port_card *)data;
    bool handled = false;
    for (u32 o = 0; o < card->periph.controller_count; o++) {
        // The 0xFF limits the walk to controllers 0 to 7, whatever higher bits the mask has.
        if (!(card->periph.controller_mask & 0xFF & (1u << o))) continue;
        port_controller *ctl = &card->controllers[o];
        log_controller_state(card, ctl);
        if (drain_responses(card, ctl)) handled = true;
        drain_errors(card, ctl);
        log_global_status(card, ctl);
    }
    // One write covers the card, made after the controllers were drained. Only responses count as
    // handled; error entries alone leave the interrupt off.
    if (handled)
        writeq(1, card->csr + CSR_QUEUEPROCESSINTRSTATUS);
    else
        FMM_ERR(card->dbg, "SN %s: CRITICAL. Drive '%s' : ctrlr %d : Not enabling interrupt !!\n",
                card->serial, card->name, card->periph.controller_count);
}

// Returns 0 without touching a register when the card is not current_family or enable_cram is 0,
// so success does not prove that detection was switched on.
int image_scrub_intr_control(port_card *card, int enable)
{
    if (!card->regs.current_family || !enable_cram) return 0;
    for (u32 c = 0; c < card->periph.controller_count; c++) {
        if (!(card->periph.controller_mask & (1u << c))) continue;
        port_controller *ctl = &card->controllers[c];
        u64 v = fc_reg_read(ctl, CR_DMAREADPARITYDETECTION);
        // Switching off clears just this one bit and does not look at the error status, so this
        // path cannot fail.
        if (!enable) {
            fc_reg_write(ctl, CR_DMAREADPARITYDETECTION, v & ~PARITY_CRAM_ENABLE);
            continue;
        }
        fc_reg_write(ctl, CR_DMAREADPARITYDETECTION, v | PARITY_CRAM_ENABLE);
        u64 misc = fc_reg_read(ctl, CR_MISCINTRSTATUS);
        // Checked after detection is enabled, to catch an error already latched. The first hit
        // ends the loop: this controller keeps detection on, and the later ones are not changed.
        if (misc & MISC_CRAM_ERROR) {
            FMM_ERR(
                ctl->dbg,
                "SN %s: CRITICAL. Drive '%s' HW Error(CRAM): All I/O operations would be stopped "
                "(Power Cycle Needed) (val 0x%llx)\n",
                card->serial, card->name, (unsigned long long)misc);
            return -EINTR;
        }
    }
    return 0;
}

// ---- completion and shut-down steps both generations take

int add_fc_pseudo_regs(port_controller *ctl)
{
    // The block stays allocated on success and is freed here on failure, so init_fc_pseudo_regs
    // must not leave a pointer to it behind when it returns false.
    const size_t len = PSEUDO_REG_SET * sizeof(ncxcommon::proc_reg);
    ncxcommon::proc_reg *block = (ncxcommon::proc_reg *)kzalloc(len, GFP_KERNEL);
    if (!block) {
        FMM_ERR(ctl->dbg, "Memory allocation of %zu failed for %s\n", len, "fc->pseudo_regs");
        return -ENOMEM;
    }
    if (!init_fc_pseudo_regs(ctl, ctl->regs, ctl->dbg, block, ctl->card->regs.current_family)) {
        FMM_ERR(ctl->dbg, "Initialization of FC %d Pseudo Regs failed\n", ctl->index);
        kfree(block);
        return -EINVAL;
    }
    return 0;
}

// Last step of a start. A failure here returns before ready is set, so the upper layer's init is
// not called for a card without its pseudo registers.
int finish_card_start(port_card *card)
{
    const size_t len = PSEUDO_REG_SET * sizeof(ncxcommon::proc_reg);
    ncxcommon::proc_reg *block = (ncxcommon::proc_reg *)kzalloc(len, GFP_KERNEL);
    if (!block) {
        FMM_ERR(card->dbg, "Memory allocation of %zu failed for %s\n", len, "gw_pseudoregs");
        return -ENOMEM;
    }
    if (!init_gw_pseudo_regs(card, card->dbg, block, card->regs.current_family)) {
        FMM_ERR(card->dbg, "Initilization of drive Pseudo Regs failed\n");
        kfree(block);
        return -EINVAL;
    }

    // Ready needs every counted controller: with a count of 2, mask 0x3 is ready, while mask 0x1,
    // left after one failed, is not. Such a card still ends up completed and the function returns
    // 0.
    card->ready = !card->hw_unrecovered &&
                  hweight32(card->periph.controller_mask) == card->periph.controller_count;
    // The callback runs after ready is set, and its result is dropped, so an upper layer that
    // fails does not undo the start.
    if (sch_callbacks.init_callback && card->ready)
        (void)sch_callbacks.init_callback(card->drive_id, card, sch_callbacks.init_callback_data);

    // Wall-clock time in microseconds: 5 s and 20 us are stored as 5000020.
    struct timeval tv;
    do_gettimeofday(&tv);
    card->start_time = (u64)tv.tv_sec * 1000000ull + (u64)tv.tv_usec;
    card->completed = 1;
    return 0;
}

// Silences the card in three steps: stop the controllers from raising response interrupts, take
// away what the handler works on, then wait for handlers still running. Freeing the card before
// the last step could pull it from under one of them.
void quiesce_card_interrupts(port_card *card, int lock)
{
    for (u32 c = 0; c < PORT_MAX_CONTROLLERS; c++) {
        port_controller *ctl = &card->controllers[c];
        // Without chip_ctx the controller's registers are not set up for access, so the write is
        // skipped.
        if ((card->periph.controller_mask & (1u << c)) && card->regs.current_family &&
            ctl_regs(ctl)->chip_ctx)
            fc_reg_write(ctl, CR_RESPQUEUEINTRENABLE, 0);
    }
    ncxcommon::gw_set_isr_priv((u32)(uintptr_t)card->key, nullptr, lock);
    (void)__atomic_exchange_n(&card->intr_table, (nand_intr_handlers *)nullptr, __ATOMIC_SEQ_CST);
    // A handler may have loaded the old table just before the exchange; this returns once it has
    // finished.
    if (card->pdev) synchronize_irq(card->pdev->irq);
}

// Frees the card and returns 0, after which the caller's pointer is dead. On a non-zero return the
// card still exists and this can be called again, so the steps before the NOR cleanup must
// tolerate a second run.
int teardown_card(port_card *card, u64 loader_addr)
{
    const u32 id = card->drive_id;
    card->completed = 0;
    card->ready = 0;
    pcie_calib_forget(card);
    cleanup_gw_pseudo_regs(card);
    kfree(card->regs.pseudo_regs);
    card->regs.pseudo_regs = nullptr;
    for (u32 c = 0; c < PORT_MAX_CONTROLLERS; c++) {
        // The bit is cleared once a controller is torn down, so a later stop after a busy NOR does
        // not take it apart twice.
        if (!(card->periph.controller_mask & (1u << c))) continue;
        cleanup_one_controller_stage2(&card->controllers[c]);
        card->periph.controller_mask &= ~(1u << c);
    }
    card->regs.first_controller = nullptr;
    if (card->dbg) {
        ncxcommon::fmmdebug_deinit_dbuf(card->dbg);
        enor_cleanup_stats(id);
        ncxcommon::fmmdebug_unregister(card->dbg);
        card->dbg = nullptr;
        card->qf.dbg = nullptr;
    }
    if (card->qf.buf) ncxcommon::tsr_free_vmkp(card->qf.buf, card->qf.len);
    card->qf.buf = nullptr;

    // A NOR layer that keeps the card's device leaves the card listed, with
    // its NOR handles and CSR mapping, for a later stop to finish.
    int rc = cleanup_nor_info(card);
    // The debug handle is already gone here, hence the null one in the message.
    if (rc) {
        FMM_ERR(nullptr, "SN %s: CRITICAL. Drive '%s' shut-down stopped, NOR busy. rc=%d\n",
                card->serial, card->name, rc);
        return rc;
    }
    // Pulses bit 29 of the loader register: low, high, low. It has to happen while the CSR mapping
    // still exists.
    if (!card->regs.current_family) {
        writeq(0, card->csr + loader_addr);
        writeq(0x20000000, card->csr + loader_addr);
        writeq(0, card->csr + loader_addr);
    }
    // The slot is cleared only if it still names this card, so another card's entry is kept.
    if (name_to_fc[id] == card) name_to_fc[id] = nullptr;
    iounmap(card->csr);
    card->csr = nullptr;
    // A card whose controllers never came up was named but never listed.
    if (find_gateway_by_id(id) == card) fc_remove_gateway(card);
    FMM_LOG(nullptr, 3, 'I', 0, "SN %s: INFO. Device ncx%s has been shutdown.\n", card->serial,
            card->name);
    kfree(card);
    return 0;
}

// ---- teardown

void cleanup_one_controller_stage1(port_controller *ctl)
{
    // Serves both a controller whose completion failed and the end of stage 2. A controller
    // without a card was not set up and has nothing to undo.
    port_card *card = ctl->card;
    if (!card) return;
    port_ctl_regs *r = ctl_regs(ctl);
    port_ctl_periph *p = ctl_periph(ctl);
    // Timers stop first, ahead of the register context and debug handle released below.
    if (p->timers) gwtimers_shutdown(ctl, p->timers);
    p->timers = nullptr;
    // Sets bit 0 and keeps the others; this must precede cleanup_fc_chip_regs, as it goes through
    // the chip registers.
    if (card->device_id == 0x31 && r->chip_ctx)
        fc_reg_write(ctl, CR_FLASHLOADERCMD, fc_reg_read(ctl, CR_FLASHLOADERCMD) | 1);
    if (ctl->dbg) ncxcommon::fmmdebug_deinit_dbuf(ctl->dbg);
    cleanup_fc_chip_regs(ctl);
    kfree(r->chip_regs);
    r->chip_regs = nullptr;
    if (ctl->dbg) ncxcommon::fmmdebug_unregister(ctl->dbg);
    ctl->dbg = nullptr;
    if (ctl->index == 0) card->periph.sensors_ready = 0;
}

// The operation queue goes before the ring memory, and the DIMM reset write before stage 1, which
// drops the chip registers it needs.
void cleanup_one_controller_stage2(port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    cleanup_fc_pseudo_regs(ctl);
    kfree(r->pseudo_regs);
    r->pseudo_regs = nullptr;
    cleanup_queue_config(ctl);
    init_queue_free_pool(ctl);
    if (r->chip_ctx) fc_reg_write(ctl, CR_DIMMRESET, 0);
    cleanup_one_controller_stage1(ctl);
}

// Closes the card's partitions and then releases the NOR layer. If that fails, the partitions are
// reopened and an error is still returned, which makes teardown_card stop.
int cleanup_nor_info(port_card *card)
{
    static const struct {
        u32 part;
        const char *what;
    } parts[] = {{ENOR_PART_SERIAL_INFO, "serial-info"},
                 {ENOR_PART_DIEID, "dieid"},
                 {ENOR_PART_QFORMAT, "qformat"}};
    // Must stay in the same order as parts, since the reopen loop pairs them by index: entry 1 is
    // dieid in both.
    enor_handle *handles[] = {&card->serial_part, &card->qf.dieid_part, &card->qf.qf_part};
    for (enor_handle *h : handles) {
        if (*h) enor_close(*h);
        *h = nullptr;
    }
    int rc = enor_cleanup(card->drive_id, card->pdev);
    if (!rc) return 0;
    // The card keeps working NOR handles.
    for (int i = 0; i < 3; i++) {
        int orc = enor_open(card->drive_id, parts[i].part, handles[i]);
        if (orc) {
            FMM_CRIT(card->dbg,
                     "enor_open failed as part of enor_cleanup, for drive '%s', partition %s. "
                     "rc=%d\n",
                     card->name, parts[i].what, orc);
            // The reopen error replaces the cleanup error, and the handles after this one stay
            // null.
            return orc;
        }
    }
    return rc;
}

// Returns -ENOENT when no card matches the key. The lookup is done under the mutex, so a
// concurrent stop cannot free the card between finding and using it.
int chip_shutdown_lock(int key)
{
    if (key < 0 || key >= PORT_MAX_DRIVES) return -EINVAL;
    down(&port_config_mutex[key]);
    port_card *card = find_gateway_by_priv((void *)(uintptr_t)key);
    int rc = -ENOENT;
    if (card) {
        rc = 0;
        // A card that no longer answers (its power gone) is not written by
        // the drive's stop: each NOR write would wait for it, then freeze
        // and park the removing thread.
        if (port_gen.card_gone(card)) {
            FMM_ERR(card->dbg, "Drive '%s' does not answer; its NOR is left as it is\n",
                    card->name);
            enor_card_gone(card->drive_id);
        }
        // A non-zero result from the upper layer vetoes the stop: the card stays up and the caller
        // gets that code.
        if (sch_callbacks.cleanup_callback) rc = sch_callbacks.cleanup_callback((u32)key);
        if (!rc) {
            // Cleared before the shutdown, which may free the card and with it drive_id.
            active_busif_priv[card->drive_id] = nullptr;
            rc = port_gen.chip_shutdown(card, 0);
        }
    }
    up(&port_config_mutex[key]);
    return rc;
}

// Unlike chip_shutdown_lock, this asks no cleanup callback and takes no config mutex itself;
// port_release_cards calls it with the mutex held.
int release_card(port_card *card, int lock)
{
    active_busif_priv[card->drive_id] = nullptr;
    return port_gen.chip_shutdown(card, lock);
}

void port_release_cards(void)
{
    for (u32 id = 0; id < PORT_MAX_DRIVES; id++) {
        down(&port_config_mutex[id]);
        port_card *card = find_gateway_by_id(id);
        // Falls back to the name table for a card that was named but is not in the gateway list.
        if (!card) card = name_to_fc[id];
        if (card) {
            FMM_ERR(nullptr, "Drive '%s' was not shut down; releasing it\n", card->name);
            release_card(card, 1);
        }
        up(&port_config_mutex[id]);
    }
}

// Opens a start by handing the card to the interrupt entry; quiesce_card_interrupts takes it back.
// Returns null if the key has no card.
port_card *begin_card_completion(int key, int lock)
{
    port_card *card = find_gateway_by_priv((void *)(uintptr_t)key);
    if (!card) {
        FMM_ERR(nullptr, "Shutdown failed. NULL ptr received as argument for gateway 0x%llx\n",
                (unsigned long long)key);
        return nullptr;
    }
    ncxcommon::gw_set_isr_priv((u32)(uintptr_t)card->key, card, lock);
    card->regs.first_controller = nullptr;
    return card;
}

// One working controller is enough for success. With mask 0x3, if controller 0 fails and 1
// completes, the mask becomes 0x2, first_controller points to 1 and the result is 0. If none
// completes, the last error is returned, or none when the mask selected no controller.
int complete_card_controllers(port_card *card, int (*complete)(port_card *, port_controller *),
                              int none)
{
    u32 done = 0;
    int rc = none;
    for (u32 i = 0; i < card->periph.controller_count; i++) {
        if (!(card->periph.controller_mask & (1u << i))) continue;
        port_controller *ctl = &card->controllers[i];
        // Set before complete() runs, so that call already sees it; a failure clears it again and
        // the next controller takes the role.
        if (!card->regs.first_controller) card->regs.first_controller = ctl;
        int crc = complete(card, ctl);
        if (!crc) {
            done |= 1u << i;
            continue;
        }
        rc = crc;
        card->periph.controller_mask &= ~(1u << i);
        cleanup_one_controller_stage1(ctl);
        if (card->regs.first_controller == ctl) card->regs.first_controller = nullptr;
    }
    card->periph.controller_mask = done;
    return done ? 0 : rc;
}

// Must run before any start, stop or callback registration, as those take the semaphores set up
// here.
void port_module_state_init(void)
{
    sema_init(&port_callback_mutex, 1);
    for (semaphore &s : port_config_mutex)
        sema_init(&s, 1);
    ncx_gwucode_init();
    ncxfw_init();
    enor_module_global_init();
}

void port_module_state_release(void)
{
    // Cards go first because their teardown still calls into the NOR layer.
    port_release_cards();
    enor_module_global_cleanup();
}

} // namespace NCX_NS
