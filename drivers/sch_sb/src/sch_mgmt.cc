// Management module 1: a fixed-size request naming a drive and an
// operation. Reconfigure (shut-down and bring-up), configuration and
// diagnostics, the power and temperature settings, erasing the software
// data fields, and the request version. Requests of one drive are
// serialised with its bring-up and shut-down by its sch_config_sem.
#include <cstring>

#include "fmm_log.h"
#include "plat/cred.h"
#include "plat/uaccess.h"
#include "port_services.h"
#include "tsr_malloc.h"

#include "sch_diags.h"
#include "sch_diags_sdf.h"
#include "sch_init.h"
#include "ndm_mgmt_frame.h"
#include "sch_mgmt.h"
#include "sch_services.h"

namespace ncxv3
{

// A field added to ndm_mgmt_request without changing NDM_MGMT_REQ_LEN stops the build here, so the
// struct and the fixed request length cannot drift apart.
static_assert(sizeof(ndm_mgmt_request) == NDM_MGMT_REQ_LEN);

namespace
{
// Accepts null so that EVT and ERR can be used before a drive has an instance, as in ERR(nullptr,
// ...).
ncxcommon::debugctrl *feature_of(const dev_instance *dev)
{
    return dev ? dev->feature : nullptr;
}
#define EVT(dev, fmt, ...) FMM_LOG(feature_of(dev), 3, 'I', 0x8, fmt, ##__VA_ARGS__)
#define ERR(dev, fmt, ...) FMM_ERR(feature_of(dev), fmt, ##__VA_ARGS__)

void drive_name(int drive, char out[4])
{
    ndm_mgmt_drive_name(drive, out);
}
u32 rd(const u8 *p, u32 off)
{
    return ndm_mgmt_rd32(p, off);
}
void wr32(u8 *p, u32 off, u32 v)
{
    ndm_mgmt_wr32(p, off, v);
}

// Unlike feature_of, this needs a non-null dev. A missing serial becomes an empty string, so it
// can go straight to a %s.
const char *serial_of(const dev_instance *dev)
{
    return dev->params.serial ? dev->params.serial : "";
}

// Writes the zone count at offset 0, then 12 bytes per zone: columns, slices, rps. Zone 1
// therefore starts at offset 16. The slice count is the number of bits set in the mask, so 0x0F is
// reported as 4.
int get_config(dev_instance *dev, u8 *pl)
{
    wr32(pl, 0, (u32)dev->num_zones);
    for (int z = 0; z < dev->num_zones && z < NDM_MAX_ZONES; z++) {
        const zone_desc *zd = dev->zones[z];
        wr32(pl, 4 + 12 * z, zd->ncols);
        wr32(pl, 8 + 12 * z, (u32)__builtin_popcount(zd->slice_mask));
        wr32(pl, 12 + 12 * z, zd->rps);
    }
    return 0;
}

int get_diags(dev_instance *dev, u8 *pl)
{
    // The monitor's semaphore is held only while the statistics are gathered. A drive without a
    // monitor still gets its diagnostics, just without this lock.
    if (dev->dm) down(&dev->dm->sem);
    int rc = ndm_diags_get_stats(dev, pl);
    if (dev->dm) up(&dev->dm->sem);
    wr32(pl, DIAGS_ZEROED, dev->params.wb_size);
    wr32(pl, DIAGS_ZEROED + 4, dev->params.eb_size);
    wr32(pl, DIAGS_ZEROED + 8, dev->params.ctl_clock);
    wr32(pl, DIAGS_ZEROED + 12, dev->params.slices_per_db);
    // Stays 0 unless the counter group exists, has its per-CPU storage and holds at least one
    // counter. It is copied with memcpy because the payload is a plain byte pointer with no
    // promised alignment.
    u64 first = 0;
    if (dev->ctrs && dev->ctrs->percpu && dev->ctrs->count > 0)
        first = mp_ctr_grp_get_val(dev->ctrs, 0);
    memcpy(pl + DIAGS_ZEROED + 16, &first, 8);
    wr32(pl, DIAGS_ZEROED + 24, dev->frozen);
    return rc;
}

// Checks the request against the monitor's current settings, stores it in the software data fields
// and then applies it to the monitor. It uses dev->dm unchecked, relying on the test in run.
int set_power(dev_instance *dev, const char *name, const u8 *pl)
{
    dm_card_settings cur{};
    read_card_params_from_dm(dev->dm, &cur);
    const u32 m = rd(pl, 0), l = rd(pl, 4);
    const bool m_given = m != NDM_NOT_GIVEN_PWR, l_given = l != NDM_NOT_GIVEN_PWR;
    // What passes is mode 0 alone, mode 1, or a limit alone, with limits from 12000 to 26000
    // inclusive. Mode 0 with a limit of 20000 is refused, and so is a limit of 11999. Mode 1
    // without a limit gets through here and is caught by the next test.
    if ((!m_given && !l_given) || (m_given && m > 1) || (m_given && m == 0 && l_given) ||
        (l_given && (l < 12000 || l > 26000))) {
        EVT(dev,
            "SN %s: INFO. Drive '%s' Received (mgmt_op = %d) with invalid Power parameters "
            "(detail: Received (Mode = %u, Power limit = %u)  DM (Mode = %d, Power limit = "
            "%u)). \n",
            serial_of(dev), name, NDM_MGMT_OP_SET_PWR, m, l, cur.throttle_mode, cur.power_limit);
        return -EINVAL;
    }
    if (m_given && m == 1 && !l_given) {
        EVT(dev,
            "SN %s: INFO. Drive '%s' cannot set Power mode as power limit is not inputted "
            "(detail: Received (Mode = %d, Power limit = %u) DM (Mode = %d, Power limit = "
            "%u)). \n",
            serial_of(dev), name, m, l, cur.throttle_mode, cur.power_limit);
        return -EINVAL;
    }
    // A limit alone needs the card to be out of mode 0 already. Mode 1 with 20000 is accepted even
    // from mode 0, because the same request changes the mode.
    if (l_given && cur.throttle_mode == 0 && !(m_given && m == 1)) {
        EVT(dev, "SN %s: INFO. Drive '%s' cannot set Power limit as device is in Turbo mode. \n",
            serial_of(dev), name);
        return -EINVAL;
    }
    int rc = 0;
    // One lock spans both sets and the commit, which expects it to be held. The first failure
    // skips the remaining steps, the commit included.
    sdf_lock(&dev->sdf_state);
    if (m_given) rc = set_pwr_sdf(&dev->sdf_state, dev->feature, 1, m);
    if (!rc && l_given) rc = set_pwr_sdf(&dev->sdf_state, dev->feature, 0, l);
    if (!rc) rc = commit_sdf_locked(&dev->sdf_state);
    sdf_unlock(&dev->sdf_state);
    // Reached with rc 0 only after the commit, so a failed store leaves the monitor's settings
    // untouched.
    if (!rc) {
        dm_card_settings s = cur;
        s.throttle_mode = m;
        s.power_limit = l;
        rc = dm_change_settings(&s, dev->dm, 1);
    }
    if (rc) return rc;
    EVT(dev,
        "SN %s: INFO. Drive '%s' Power limit added/modified(detail: P(mode) = %d, P(limit) = "
        "%d.) \n",
        serial_of(dev), name, m_given ? (int)m : -1, l_given ? (int)l : -1);
    return 0;
}
} // namespace

// Takes no semaphore and does not test dev->dm: run does both before calling, and any other caller
// must do the same.
int ndm_process_set_temperature(int drive, const char *name, u32, const u8 *pl)
{
    if (drive < 0 || drive >= NDM_MAX_DRIVES) return -EINVAL;
    dev_instance *dev = initialised_dev_instances[drive];
    if (!dev) return -ENODEV;
    dm_card_settings cur{};
    read_card_params_from_dm(dev->dm, &cur);
    const u32 sd = rd(pl, 0), wn = rd(pl, 4), th = rd(pl, 8);
    const u32 none = 0xFFFFFFFFu;
    // Filled in payload order: shutdown, warning, throttle. It serves only the final log line; the
    // monitor and the stored fields get the request's own words.
    u32 eff[3];
    const ndm_mgmt_log log = {feature_of(dev), 'I', 0x8, " ", serial_of(dev), name};
    if (!ndm_mgmt_temp_valid(pl, &cur, eff, &log)) return -EINVAL;
    // The monitor first: thresholds it refuses are not kept in NOR either.
    dm_card_settings s = cur;
    s.throttle_thresh = th;
    s.warn_thresh = wn;
    s.offline_thresh = sd;
    int rc = dm_change_settings(&s, dev->dm, 0);
    if (!rc) {
        sdf_lock(&dev->sdf_state);
        // Only the thresholds given are stored, then committed once. A request with just a warning
        // value makes one set call, for field 3, and one commit.
        if (th != none) rc = set_temp_sdf(&dev->sdf_state, dev->feature, 2, th);
        if (!rc && wn != none) rc = set_temp_sdf(&dev->sdf_state, dev->feature, 3, wn);
        if (!rc && sd != none) rc = set_temp_sdf(&dev->sdf_state, dev->feature, 4, sd);
        if (!rc) rc = commit_sdf_locked(&dev->sdf_state);
        sdf_unlock(&dev->sdf_state);
    }
    if (rc) return rc;
    EVT(dev,
        "SN %s: INFO. Drive '%s' Temperature threshold for thermal throttling added/modified"
        "(detail: T(throttle) = %d, T(warn) = %d, T(shutdown) = %d). \n",
        serial_of(dev), name, (int)eff[2], (int)eff[1], (int)eff[0]);
    return 0;
}

// Takes the drive's semaphore itself, so the caller must not hold it. The drive number indexes the
// tables directly and must already be in range. All checks come before the shutdown, so a refused
// request leaves a running drive alone.
int ndm_process_config_request(int drive, u32, const u8 *pl)
{
    char name[4];
    drive_name(drive, name);
    if (down_interruptible(&sch_config_sem[drive])) return -EINTR;
    int rc = 0;
    port_card *card = active_nand_st_list[drive];
    const int zones = (int)rd(pl, 0);
    // Read as signed, so a word such as 0xFFFFFFFF becomes -1 and fails the range test below.
    const int slices = (int)rd(pl, 8), rps = (int)rd(pl, 12);
    if (!card) {
        ERR(nullptr, "Drive '%s' is not ready for ncxsch set-configuration.\n", name);
        rc = -ENODEV;
    } else if (zones != 1) {
        ERR(nullptr, "ncxsch configure request failed for drive '%s'. Invalid num_zones %d\n", name,
            zones);
        rc = -EINVAL;
    } else if (rps != 512 && rps != 1024 && rps != 2048 && rps != 4096 && rps != 8192 &&
               rps != 16384) {
        ERR(nullptr,
            "ncxsch configure request failed for drive '%s'.  Invalid rps of %d for zone %d\n",
            name, rps, 0);
        // With the evenness test that follows, this admits 0, 2, 4 and so on up to 16; 7 is in
        // range but refused as odd.
        rc = -EINVAL;
    } else if (slices < 0 || slices > 16) {
        ERR(nullptr,
            "ncxsch configure request failed for drive '%s'. Invalid total number of slices %d\n",
            name, slices);
        rc = -EINVAL;
    } else if (slices % 2) {
        ERR(nullptr,
            "ncxsch configure request failed for drive '%s'. Number of slices(%d) in zone %d is "
            "not a multiple of 2\n",
            name, slices, 0);
        rc = -EINVAL;
    }
    // A card with no instance skips the shutdown and goes straight to init, so this request can
    // also bring up a drive that is not running.
    if (!rc && initialised_dev_instances[drive]) {
        dev_instance *dev = initialised_dev_instances[drive];
        const char *sn = serial_of(dev);
        // Copied before the shutdown so that the failure message need not read the serial through
        // dev afterwards. Serials over 31 characters are cut.
        char sn_copy[32];
        snprintf(sn_copy, sizeof(sn_copy), "%s", sn);
        if ((rc = ndm_shutdown(drive)))
            ERR(dev,
                "SN %s: CRITICAL. Couldn't stop device ncx%s. Device is busy. If a VM is running "
                "or hostcache is configured on the device, please stop it first.\n",
                sn_copy, name);
    }
    if (!rc && (rc = init((u32)drive, card)))
        ERR(nullptr, "Initialization of drive '%s' failed during ncxsch configuration. rc=%d\n",
            name, rc);
    up(&sch_config_sem[drive]);
    return rc;
}

namespace
{

int run(int drive, ndm_mgmt_request *r)
{
    // Must stay ahead of the locking: the handler takes the same semaphore, which is not
    // recursive, and would otherwise block forever.
    if (r->op == NDM_MGMT_OP_SET_CONFIG)
        return ndm_process_config_request(drive, r->reserved, r->payload);
    int rc = 0;
    // Diagnostics wait without being interruptible; other operations give up with -EINTR on a
    // signal, holding nothing.
    if (r->op == NDM_MGMT_OP_GET_DIAG)
        down(&sch_config_sem[drive]);
    else if (down_interruptible(&sch_config_sem[drive]))
        return -EINTR;
    // Looked up only once the semaphore is held, since a reconfigure may replace the instance
    // while this request waits.
    dev_instance *dev = initialised_dev_instances[drive];
    const u32 o = r->op;
    if (!dev) {
        if (o == 2 || o == 5 || o == 7)
            ERR(nullptr, "Drive '%s' is not ready for ncxsch get-configuration.\n", r->drive);
        else if (o == 6 || o == 9)
            ERR(nullptr, "Drive '%s' is not ready for ncxsch set-configuration.\n", r->drive);
        rc = o == NDM_MGMT_OP_GET_DIAG ? -ENOENT : -ENODEV;
    } else if (o >= 5 && o <= 8 && (!tsr_nand_is_v2(&dev->params) || !dev->dm)) {
        FMM_LOG(dev->feature, 3, 'E', 0x8,
                "SN %s: CRITICAL. Drive '%s' set/get operation on power/temperature settings "
                "unsupported on this card. \n",
                serial_of(dev), r->drive);
        rc = -EINVAL;
    } else {
        // There is no default case: an operation not listed leaves rc at 0 and reports success, so
        // a new one needs its case here.
        switch (o) {
        case NDM_MGMT_OP_GET_CONFIG:
            rc = get_config(dev, r->payload);
            break;
        case NDM_MGMT_OP_GET_DIAG:
            rc = get_diags(dev, r->payload);
            break;
        case NDM_MGMT_OP_GET_PWR:
        case NDM_MGMT_OP_GET_TEMP:
            ndm_mgmt_put_dm_settings(o, dev->dm, r->payload);
            break;
        case NDM_MGMT_OP_SET_PWR:
            rc = set_power(dev, r->drive, r->payload);
            break;
        case NDM_MGMT_OP_SET_TEMP:
            rc = ndm_process_set_temperature(drive, r->drive, r->reserved, r->payload);
            break;
        case NDM_MGMT_OP_ERASE_SDF:
            rc = erase_all_sdf(&dev->sdf_state);
            break;
        }
    }
    up(&sch_config_sem[drive]);
    return rc;
}

// Ties run and the card table to the shared request frame. The second mask holds the four
// operations of run that change the drive.
const ndm_mgmt_gen gen3_mgmt = {
    NDM_MGMT_OP_BIT(1) | NDM_MGMT_OP_BIT(4) | NDM_MGMT_OP_BIT(11),
    NDM_MGMT_OP_BIT(NDM_MGMT_OP_SET_CONFIG) | NDM_MGMT_OP_BIT(NDM_MGMT_OP_SET_PWR) |
        NDM_MGMT_OP_BIT(NDM_MGMT_OP_SET_TEMP) | NDM_MGMT_OP_BIT(NDM_MGMT_OP_ERASE_SDF),
    active_nand_st_list,
    run,
    "copy_to_user failed for NDM_MGMT_OP_GET_DIAG case \n",
};
} // namespace

int ndm_mgmt_fn(u64 addr, u64 len, int)
{
    return ndm_mgmt_frame(&gen3_mgmt, addr, len);
}

} // namespace ncxv3
