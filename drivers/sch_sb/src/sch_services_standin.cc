// Stand-ins for the services the bring-up calls, until their parts land:
// each keeps its contract in the smallest way (what it allocates it frees,
// what it starts it stops) and can be made to fail through the fault point
// of its own name. Submission completes a superbuffer at once.
#include <cstring>

#include "plat/fault.h"
#include "plat/kernel.h"

#include "proc_reg.h"
#include "sch_init.h"
#include "sch_services.h"

namespace ncxv3
{

namespace
{
template <typename T> T *standin_obj()
{
    return static_cast<T *>(kzalloc(sizeof(void *) * 4, GFP_KERNEL));
}
int standin_fail(const char *point)
{
    return plat::fault_hit(point) ? -ENOMEM : 0;
}
} // namespace

struct common_sb {
    void *p[4];
};
struct ncx_dma_pool {
    void *p[4];
};

common_sb *init_common_sb(dev_instance *dev)
{
    if (plat::fault_hit("init_common_sb")) return nullptr;
    common_sb *s = standin_obj<common_sb>();
    if (s) dev->sb_pool = s;
    return s;
}
void deinit_common_sb(dev_instance *, common_sb *pool, int, int)
{
    kfree(pool);
}
int start_compq_thread(dev_instance *, common_sb *)
{
    return plat::fault_hit("start_compq_thread") ? -1 : 0;
}
void stop_compq_thread(common_sb *) {}
int start_sch_thread(dev_instance *, common_sb *)
{
    return plat::fault_hit("start_sch_thread") ? -1 : 0;
}
void stop_sch_thread(common_sb *) {}
void sb_intr_handler(void *) {}

int ndm_get_sb(zone_desc *zone, u32, u32, u32, void *, superbuf **out, u32)
{
    *out = nullptr;
    if (plat::fault_hit("ndm_get_sb")) return -ENOMEM;
    superbuf *sb = static_cast<superbuf *>(kzalloc(sizeof(superbuf), GFP_KERNEL));
    ndm_scratch *sc = static_cast<ndm_scratch *>(kzalloc(sizeof(ndm_scratch), GFP_KERNEL));
    if (!sb || !sc) {
        kfree(sb);
        kfree(sc);
        return -ENOMEM;
    }
    sb->scratch = sc;
    sb->zone = zone;
    sb->state = 2;
    init_waitqueue_head(&sb->done_wait);
    *out = sb;
    return 0;
}
void ndm_sb_init(zone_desc *, superbuf *sb, int)
{
    memset(sb->cmd, 0, sizeof(sb->cmd));
    memset(sb->cg_count, 0, sizeof(sb->cg_count));
    memset(sb->scratch, 0, sizeof(*sb->scratch));
    sb->comp_cb = nullptr;
    sb->sb_type_tag = 0;
}
void ndm_put_sb(zone_desc *, superbuf *sb)
{
    if (!sb) return;
    kfree(sb->scratch);
    kfree(sb);
}

// The last superbuffer submitted, for tests that look at its commands.
void (*ndm_submit_sb_observer)(superbuf *sb) = nullptr;

int ndm_submit_sb(superbuf *sb, zone_desc *zone, u32)
{
    sb->zone = zone;
    if (ndm_submit_sb_observer) ndm_submit_sb_observer(sb);
    if (sb->comp_cb) sb->comp_cb(sb, 0);
    return 0;
}

int ndm_alloc_pci_map(zone_desc *, u32 len, ndm_pci_map *rec)
{
    memset(rec, 0, sizeof(*rec));
    if (plat::fault_hit("ndm_alloc_pci_map")) return -ENOMEM;
    u32 bytes = (len + 4095) & ~4095u;
    dma_addr_t bus = 0;
    void *host = dma_alloc_coherent(nullptr, bytes, &bus, GFP_KERNEL);
    if (!host) return -ENOMEM;
    *rec = {host, bus, bytes, 4096, 0};
    return 0;
}
void ndm_free_pci_unmap(zone_desc *, int, ndm_pci_map *rec)
{
    if (rec->host) dma_free_coherent(nullptr, rec->len, rec->host, rec->bus);
    rec->host = nullptr;
}

// Management module 1 serves no drive yet.
int ndm_mgmt_fn(u64, u64, int)
{
    return -ENODEV;
}

int add_diags_sdf(dev_instance *)
{
    return 0;
}

void dpt_op_credit_set_reset(dev_instance *, int) {}
void ndm_power_credit_set_perf_threshold(dev_instance *, u32) {}
int ndm_process_persist_request(dev_instance *)
{
    return 0;
}

int mpscq_init(mpscq *q)
{
    q->stub.next.store(nullptr);
    q->head.store(&q->stub);
    q->tail = &q->stub;
    return 0;
}
void mpscq_cleanup(mpscq *) {}

int proc_setup_sb_entries(dev_instance *)
{
    return standin_fail("proc_setup_sb_entries");
}
void proc_cleanup_sb_entries(dev_instance *) {}
// Of the drive's registers only "info" so far: the drive and zone state.
namespace
{
int info_show(ncxcommon::proc_reg *reg, char *buf, int len)
{
    return ndm_show_drive(static_cast<dev_instance *>(reg->data)->drive_id, buf, len);
}
} // namespace
int proc_setup_proc_entries(dev_instance *dev)
{
    if (int rc = standin_fail("proc_setup_proc_entries")) return rc;
    auto *reg =
        static_cast<ncxcommon::proc_reg *>(kzalloc(sizeof(ncxcommon::proc_reg), GFP_KERNEL));
    if (!reg) return -ENOMEM;
    int rc = ncxcommon::init_reg_single2(0, reg, "info", 0, 0, dev->feature, dev);
    if (rc) {
        kfree(reg);
        return rc;
    }
    reg->show = info_show;
    dev->regs = reg;
    return 0;
}
void proc_cleanup_proc_entries(dev_instance *dev)
{
    auto *reg = static_cast<ncxcommon::proc_reg *>(dev->regs);
    if (!reg) return;
    ncxcommon::cleanup_some_registers2(reg, 1);
    kfree(reg);
    dev->regs = nullptr;
}

void init_blk_to_sio_statuses(void) {}
void init_be_to_blk_statuses(void) {}
void ndm_errsim_cleanup(void *) {}

int ncx_dma_pool_create(struct pci_dev *, u32, u32, u32, const char *, ncx_dma_pool **out)
{
    if (int rc = standin_fail("ncx_dma_pool_create")) return rc;
    *out = standin_obj<ncx_dma_pool>();
    return *out ? 0 : -ENOMEM;
}
void ncx_dma_pool_destroy(struct pci_dev *, ncx_dma_pool *pool)
{
    kfree(pool);
}

int persist_reboot_notify(notifier_block *, unsigned long, void *)
{
    return NOTIFY_DONE;
}

} // namespace ncxv3
