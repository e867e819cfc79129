// The card's lifetime diagnostics counters in the software data fields:
// loaded into the drive's base record at bring-up, written back by the
// periodic persistence, at reboot and at shut-down.
#include <cstring>

#include "fmm_log.h"
#include "port_services.h"

#include "sch_diags.h"
#include "sch_diags_sdf.h"
#include "sch_qformat.h"
#include "sch_services.h"

namespace ncxv3
{

int diags_persist = 1;

namespace
{
struct diags_field {
    u32 id;
    u32 off;
    u32 type;
};
// Ids 10 to 24 with their place in the record and their load type.
const diags_field diags_fields[] = {
    {10, DIAGS_TOTAL_READ_BYTES, SDF_U64},    {11, DIAGS_TOTAL_WRITE_BYTES, SDF_U64},
    {12, DIAGS_USER_READ_BYTES, SDF_U64},     {13, DIAGS_USER_WRITE_BYTES, SDF_U64},
    {14, DIAGS_POWER_ON_MINS, SDF_U64},       {15, DIAGS_POWER_CYCLE_COUNT, SDF_U64},
    {16, DIAGS_REBOOT_COUNT, SDF_U64},        {17, DIAGS_NUM_TEMP_SHUTDOWNS, SDF_U64},
    {18, DIAGS_UNRECOVERABLE_ERRORS, SDF_U64}, {19, DIAGS_RECOVERED_ERRORS, SDF_U64},
    {20, DIAGS_NUM_CONFIGS, SDF_U64},         {21, DIAGS_NUM_SECURE_ERASES, SDF_U64},
    {22, DIAGS_NUM_FW_UPDATES, SDF_U64},      {23, DIAGS_NUM_TEMP_THROTTLE, SDF_U32},
    {24, DIAGS_NUM_PWR_THROTTLE, SDF_U32},
};

u32 type_width(u32 type)
{
    switch (type) {
    case SDF_U8: return 1;
    case SDF_U16: return 2;
    case SDF_U32: return 4;
    case SDF_U64: return 8;
    default: return 0;
    }
}

// Fields 10 to 22 sit in the record as u64 (10 to 13) or u32: a u64 read of
// a u32 slot would overrun into the next counter.
u32 record_width(const diags_field &f)
{
    return f.id <= 13 ? 8 : 4;
}

void stats_pe(void *arg, diags_pe_stats *out)
{
    pemu_stats st{};
    pemu_get_stats(static_cast<pemu *>(arg), &st);
    *out = {};
    for (u32 i = 0; i < DIAGS_DBS && i < PEMU_NUM_DBS; i++) {
        out->avg_pe[i] = st.avg[i];
        out->remaining_life[i] = st.remaining[i];
    }
    out->pe_sum[0] = st.total;
    out->max_pe = st.largest;
    out->last_word = st.smallest;
}
int stats_pe_cb(void *arg, diags_pe_stats *out)
{
    if (!arg) return -ENODEV;
    stats_pe(arg, out);
    return 0;
}
void cfg_info_cb(void *arg, diags_cfg_info *out)
{
    ndm_get_diags_info(static_cast<dev_instance *>(arg), out);
}
} // namespace

int ndm_diags_get_stats(dev_instance *dev, u8 *block)
{
    diags_sources src;
    diags_sources_of(dev, &src);
    src.pe_stats = stats_pe_cb;
    src.pe_arg = dev->pemu;
    src.cfg_info = cfg_info_cb;
    src.cfg_arg = dev;
    return diags_get_stats(&src, block);
}

void add_one_diags_sdf(dev_instance *dev, u32 id, u32 type, void *out)
{
    u8 v[SDF_VALUE_SIZE] = {};
    if (read_sdf(&dev->sdf_state, (int)id, v) != 2) memset(v, 0, sizeof(v));
    memcpy(out, v, type_width(type));
}

int add_diags_sdf(dev_instance *dev)
{
    u8 *rec = dev->diags_buf;
    auto load = [&](const diags_field &f) {
        u64 v = 0;
        add_one_diags_sdf(dev, f.id, f.type, &v);
        memcpy(rec + f.off, &v, record_width(f));
    };
    for (const auto &f : diags_fields)
        if (f.id <= 13) load(f);
    // The card's lifetime minutes go on from the persisted field 14: the
    // report adds the minutes since this bring-up to it.
    load(diags_fields[4]);
    timeval tv;
    do_gettimeofday(&tv);
    dev->power_on[0] = (u64)tv.tv_sec;
    dev->power_on[1] = 0;

    u32 reboot = 0, power_cycle = 0;
    tsr_nand_get_clear_reboot_pwrcycle_state(dev->persist_card, &reboot, &power_cycle);
    load(diags_fields[5]);
    load(diags_fields[6]);
    u32 v;
    memcpy(&v, rec + DIAGS_POWER_CYCLE_COUNT, 4);
    v += power_cycle;
    memcpy(rec + DIAGS_POWER_CYCLE_COUNT, &v, 4);
    memcpy(&v, rec + DIAGS_REBOOT_COUNT, 4);
    v += reboot;
    memcpy(rec + DIAGS_REBOOT_COUNT, &v, 4);
    for (const auto &f : diags_fields)
        if (f.id >= 17) load(f);
    return 0;
}

int ndm_persist_one_diags_sdf(dev_instance *dev, u64 value, u32 type, u32 id)
{
    u8 v[SDF_VALUE_SIZE] = {}; // the store reads a whole value
    switch (type) {
    case SDF_U8: v[0] = (u8)value; break;
    case SDF_U16: { u16 x = (u16)value; memcpy(v, &x, 2); break; }
    case SDF_U32: { u32 x = (u32)value; memcpy(v, &x, 4); break; }
    default: memcpy(v, &value, 8); break;
    }
    int rc = add_modify_sdf(&dev->sdf_state, (int)id, (int)type, v);
    if (rc)
        FMM_LOG(dev->feature, 3, 'I', 0x8, "Diags: add_modify_sdf of sdf_id %d failed with %d \n",
                id, rc);
    return rc;
}

namespace
{
int persist(dev_instance *dev, bool in_monitor)
{
    if (!diags_persist) return 0;
    u8 *rec = static_cast<u8 *>(kzalloc(DIAGS_STATS_SIZE, GFP_KERNEL));
    if (!rec) {
        FMM_ERR(dev->feature, "Memory Allocation failure during initialization.\n");
        return -ENOMEM;
    }
    // The monitor's counts under its semaphore, unless the monitor itself
    // is persisting (it holds it); never nested in diags_sem, which the
    // monitor takes inside its own.
    if (dev->dm && !in_monitor) down(&dev->dm->sem);
    ndm_diags_get_stats(dev, rec);
    if (dev->dm && !in_monitor) up(&dev->dm->sem);
    down(&dev->diags_sem);
    sdf_lock(&dev->sdf_state);
    int rc = ndm_persist_one_diags_sdf(dev, 1, SDF_U32, 9);
    for (const auto &f : diags_fields) {
        if (rc) break;
        u64 v = 0;
        memcpy(&v, rec + f.off, record_width(f));
        rc = ndm_persist_one_diags_sdf(dev, v, SDF_U64, f.id);
    }
    if (!rc && (rc = commit_sdf_locked(&dev->sdf_state)))
        FMM_LOG(dev->feature, 3, 'I', 0x8, "Diags: commit_sdf failed with %d \n", rc);
    sdf_unlock(&dev->sdf_state);
    kfree(rec);
    up(&dev->diags_sem);
    return rc;
}
} // namespace

int ndm_process_persist_request(dev_instance *dev)
{
    return persist(dev, false);
}

int ndm_process_persist_request_in_monitor(dev_instance *dev)
{
    return persist(dev, true);
}

} // namespace ncxv3
