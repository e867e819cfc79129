// Management module 1 of the second generation: the operations of one
// drive behind the shared request frame (ndm_mgmt_frame.h), and the format
// save of the "format" register.
#include <cstring>

#include "fmm_log.h"
#include "ndm_mgmt_v2.h"
#include "tsr_malloc.h"

namespace ncxv2
{

namespace
{
// Carries out management requests for one drive and saves its format. ndm_mgmt_fn hands the
// request to the shared frame, which gets `run` through gen2_mgmt; `run` sends configuration,
// power and downgrade to their own functions and the rest through run_on_drive and its table. Work
// on a drive is serialised by sch_config_sem[drive], and the instance pointer is looked up after
// taking it, since a configure request replaces the instance. Power and temperature changes go to
// the SDF first and to the device monitor after the commit. flash_format is separate and takes the
// format semaphore and callback mutex itself.
ncxcommon::debugctrl *dbg_of(const dev_instance *dev)
{
    return dev ? dev->dbg : nullptr;
}
#define EVT(dev, fmt, ...) FMM_ERR(dbg_of(dev), fmt, ##__VA_ARGS__)
#define ERR(dev, fmt, ...) FMM_ERR(dbg_of(dev), fmt, ##__VA_ARGS__)

const u32 not_given = NDM_NOT_GIVEN_PWR;
// Marks a temperature threshold, or the word at payload offset 196, as not given; power requests
// use not_given for the same purpose.
const u32 keep = 0xFFFFFFFFu;

// Gives an empty string when there is no serial number, so the result can go straight to %s.
const char *serial_of(const dev_instance *dev)
{
    return dev->params.serial_number ? dev->params.serial_number : "";
}

// Guards the operations that use dev->dm, which do not test the pointer themselves. It logs the
// refusal, so callers just return an error.
bool pwr_temp_supported(const dev_instance *dev, const char *name)
{
    if (dev->is_v2 && dev->dm) return true;
    ERR(dev,
        "SN %s: CRITICAL. Drive '%s' set/get operation on power/temperature settings "
        "unsupported on this card.\n",
        serial_of(dev), name);
    return false;
}

void get_config(dev_instance *dev, u8 *pl)
{
    ndm_mgmt_wr32(pl, 0, (u32)dev->zone_count);
    // Entries are 12 bytes, in the layout a configure request uses: twice mbi, the number of
    // slices, then rps. An mbi of 2 with slice mask 0xF reads as 4 and 4.
    for (s32 z = 0; z < dev->zone_count && z < NDM_MAX_ZONES; z++) {
        const sch_zone &zn = dev->zone_table[z]->z;
        ndm_mgmt_wr32(pl, 4 + 12 * z, 2 * (u32)zn.mbi);
        ndm_mgmt_wr32(pl, 8 + 12 * z, (u32)__builtin_popcountll(zn.slice_mask));
        ndm_mgmt_wr32(pl, 12 + 12 * z, zn.rps);
    }
}

// The diagnostics record and the fields only the management request shows.
int get_diags(dev_instance *dev, u8 *pl)
{
    // The NOR persistence builds in the same scratch buffer.
    down(&dev->persist_sem);
    int rc = diags_get_stats(dev, pl);
    up(&dev->persist_sem);
    if (rc) return rc;
    // These fields go in after diags_get_stats because it clears the whole record first; written
    // earlier they would be lost.
    ndm_mgmt_wr32(pl, DIAGS_OFF_PAGE, dev->params.write_page_size);
    ndm_mgmt_wr32(pl, DIAGS_OFF_EB, dev->params.erase_block_size);
    ndm_mgmt_wr32(pl, DIAGS_OFF_CLOCK, dev->params.gw_frequency_mhz);
    ndm_mgmt_wr32(pl, DIAGS_OFF_SPDB, dev->params.slices_per_db);
    const u64 stamp = dev->diags ? dev->diags->stats_stamp_us : 0;
    memcpy(pl + DIAGS_OFF_UUID, &stamp, 8);
    const bool frozen = READ_ONCE(dev->fmt_dev.frozen) || READ_ONCE(dev->state.frozen);
    ndm_mgmt_wr32(pl, DIAGS_OFF_FROZEN, frozen ? 1 : 0);
    diags_add_degraded(dev, pl);
    return 0;
}

// Checks the three thresholds together, stores the given ones in the SDF, and tells the device
// monitor only once the commit has succeeded. A failed write therefore leaves the running
// thresholds as they were.
int set_temperature(dev_instance *dev, const char *name, const u8 *pl)
{
    dm_card_settings cur{};
    read_card_params_from_dm(dev->dm, &cur);
    const u32 sd = ndm_mgmt_rd32(pl, 0), wn = ndm_mgmt_rd32(pl, 4), th = ndm_mgmt_rd32(pl, 8);
    u32 eff[3];
    const ndm_mgmt_log log = {dev->dbg, 'E', 0, "", serial_of(dev), name};
    if (!ndm_mgmt_temp_valid(pl, &cur, eff, &log)) return -EINVAL;
    sdf_state *s = &dev->fmt->sdf;
    int rc = 0;
    sdf_lock(s);
    // Reversed from the payload, which has shutdown first, so that index i matches SDF field 2 +
    // i. If only the warning threshold is given, field 3 alone is written.
    const u32 vals[3] = {th, wn, sd}; // fields 2, 3, 4
    // Stops at the first failure, which also skips the commit; the unlock below is reached either
    // way.
    for (u32 i = 0; i < 3 && !rc; i++)
        if (vals[i] != keep) rc = set_temp_sdf(s, dev->dbg, 2 + i, vals[i]);
    if (!rc) rc = commit_sdf_locked(s);
    sdf_unlock(s);
    if (rc) return rc;
    dm_card_settings want = cur;
    want.throttle_thresh = th;
    want.warn_thresh = wn;
    want.offline_thresh = sd;
    if ((rc = dm_change_settings(&want, dev->dm, 0))) return rc;
    EVT(dev,
        "SN %s: INFO. Drive '%s' Temperature threshold for thermal throttling added/modified"
        "(detail: T(throttle) = %d, T(warn) = %d, T(shutdown) = %d).\n",
        serial_of(dev), name, (int)th, (int)wn, (int)sd);
    return 0;
}

int op_get_config(dev_instance *dev, ndm_mgmt_request *r)
{
    get_config(dev, r->payload);
    return 0;
}
int op_get_diags(dev_instance *dev, ndm_mgmt_request *r)
{
    return get_diags(dev, r->payload);
}
int op_persist_pe(dev_instance *dev, ndm_mgmt_request *)
{
    return pemu_force_persist_stats_ec(dev->pemu);
}
// Serves operations 5 and 7; r->op is passed on to tell them apart.
int op_dm_settings(dev_instance *dev, ndm_mgmt_request *r)
{
    ndm_mgmt_put_dm_settings(r->op, dev->dm, r->payload);
    return 0;
}
int op_set_temp(dev_instance *dev, ndm_mgmt_request *r)
{
    return set_temperature(dev, r->drive, r->payload);
}
// A failed erase is the request's failure.
int op_erase_sdf(dev_instance *dev, ndm_mgmt_request *)
{
    return erase_all_sdf(&dev->fmt->sdf);
}
typedef int (*drive_op)(dev_instance *dev, ndm_mgmt_request *r);
// Indexed by operation number. A null entry is answered with -EINVAL by run_on_drive, whose bound
// of 10 must follow the size of this table.
const drive_op drive_ops[10] = {nullptr,       nullptr,        op_get_config, op_get_diags,
                                op_persist_pe, op_dm_settings, nullptr,       op_dm_settings,
                                op_set_temp,   op_erase_sdf};

// Operations 2-5 and 7-9: under the drive's semaphore, on a drive that is up.
int run_on_drive(int drive, ndm_mgmt_request *r)
{
    const u32 o = r->op;
    if (down_interruptible(&sch_config_sem[drive])) return -EINTR;
    // Read under the semaphore, because a configure request holds the same one while it shuts the
    // drive down and sets it up again. The pointer must not be used after the `up` below.
    dev_instance *dev = initialised_dev_instances[drive];
    int rc = 0;
    if (!dev) {
        if (o == 8 || o == 9)
            ERR(nullptr, "Drive '%s' is not ready for ncxsch set-configuration.\n", r->drive);
        else if (o != 3)
            ERR(nullptr, "Drive '%s' is not ready for ncxsch get-configuration.\n", r->drive);
        // A diagnostics request on a drive that is not up gets its own code, -ENOENT; operation 3
        // is also left out of the log messages above.
        rc = o == NDM_MGMT_OP_GET_DIAG ? -ENOENT : -ENODEV;
    } else if ((o == 5 || o == 7 || o == 8) && !pwr_temp_supported(dev, r->drive)) {
        rc = -EINVAL;
    } else {
        rc = o < 10 && drive_ops[o] ? drive_ops[o](dev, r) : -EINVAL;
    }
    up(&sch_config_sem[drive]);
    return rc;
}

// The configuration and power functions take sch_config_sem themselves. Sending them through
// run_on_drive would wait for a semaphore this thread already holds.
int run(int drive, ndm_mgmt_request *r)
{
    switch (r->op) {
    case NDM_MGMT_OP_SET_CONFIG:
        return ndm_process_config_request(drive, r->reserved, r->payload);
    case NDM_MGMT_OP_SET_PWR:
        return ndm_process_set_power(drive, r->drive, r->reserved, r->payload);
    case NDM_MGMT_OP_DOWNGRADE:
        return downgrade_v6_to_v5((u32)drive, r->drive);
    default:
        return run_on_drive(drive, r);
    }
}

// The second mask names the operations that change something on the drive; the ones that just read
// settings or statistics are not in it.
const ndm_mgmt_gen gen2_mgmt = {
    NDM_MGMT_OP_BIT(1),
    NDM_MGMT_OP_BIT(NDM_MGMT_OP_SET_CONFIG) | NDM_MGMT_OP_BIT(NDM_MGMT_OP_PERSIST_PE) |
        NDM_MGMT_OP_BIT(NDM_MGMT_OP_SET_PWR) | NDM_MGMT_OP_BIT(NDM_MGMT_OP_SET_TEMP) |
        NDM_MGMT_OP_BIT(NDM_MGMT_OP_ERASE_SDF) | NDM_MGMT_OP_BIT(NDM_MGMT_OP_DOWNGRADE),
    active_nand_st_list,
    run,
    nullptr,
};

bool valid_rps(u32 rps)
{
    for (u32 v : {512u, 1024u, 2048u, 4096u, 8192u, 16384u})
        if (rps == v) return true;
    return false;
}

// The layout checks of a configure request: 0 or -22 (logged).
int check_layout(const char *name, const u8 *pl, u32 channels)
{
    const u32 zones = ndm_mgmt_rd32(pl, 0);
    // The limit of 8 zones also bounds the payload reads below to 4 + 12 * 8 = 100 bytes.
    // `channels` is 0 when the drive is not up, and the three-channel rule then does not apply.
    if (zones < 1 || zones > 8 || (channels == 3 && zones != 1)) {
        ERR(nullptr, "ncxsch configure request failed for drive '%s'. Invalid num_zones %d\n", name,
            (int)zones);
        return -EINVAL;
    }
    for (u32 z = 0; z < zones; z++) {
        const u32 b = ndm_mgmt_rd32(pl, 4 + 12 * z);
        if (b < 2 || b > 8) {
            ERR(nullptr,
                "ncxsch configure request failed for drive '%s'.  Invalid bi of %d for zone %d\n",
                name, (int)b, (int)z);
            return -EINVAL;
        }
        // Leaves 2, 4 and 8 of the range 2 to 8: for 6, 6 & 5 is 4, so it is refused.
        if (b & (b - 1)) {
            ERR(nullptr,
                "ncxsch configure request failed for drive '%s'. BI %d for zone %d not a power "
                "of 2\n",
                name, (int)b, (int)z);
            return -EINVAL;
        }
    }
    for (u32 z = 0; z < zones; z++) {
        const u32 rps = ndm_mgmt_rd32(pl, 12 + 12 * z);
        if (!valid_rps(rps)) {
            ERR(nullptr,
                "ncxsch configure request failed for drive '%s'.  Invalid rps of %d for zone %d\n",
                name, (int)rps, (int)z);
            return -EINVAL;
        }
    }
    // 64 bits wide, so eight large 32-bit counts cannot wrap round to an acceptable total.
    u64 total = 0;
    for (u32 z = 0; z < zones; z++) {
        const u32 n = ndm_mgmt_rd32(pl, 8 + 12 * z);
        if (n % 2) {
            ERR(nullptr,
                "ncxsch configure request failed for drive '%s'. Number of slices(%d) in zone %d "
                "is not a multiple of 2\n",
                name, (int)n, (int)z);
            return -EINVAL;
        }
        total += n;
    }
    if (total == 1 || total > 16) {
        ERR(nullptr,
            "ncxsch configure request failed for drive '%s'. Invalid total number of slices %d\n",
            name, (int)total);
        return -EINVAL;
    }
    // A total of zero asks for an even split. The split is worked out from the bi of zone 0, so
    // the other zones must have the same one.
    if (!total)
        for (u32 z = 1; z < zones; z++)
            if (ndm_mgmt_rd32(pl, 4 + 12 * z) != ndm_mgmt_rd32(pl, 4)) {
                ERR(nullptr,
                    "ncxsch configure request failed for drive '%s'. All the zones num_slices is "
                    "zero, but all bi's are not same\n",
                    name);
                return -EINVAL;
            }
    return 0;
}

// Slices each zone without a slice count of its own gets: 0 with *out, or
// -22 (logged).
int slices_per_zone(port_card *card, u32 zones, u32 bi0, u32 *out)
{
    // Each failure here is reported as -EINVAL, including a failed allocation, and the parameters
    // are freed as soon as the needed values are copied out.
    nand_params *p = (nand_params *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p) {
        ERR(nullptr, "Memory allocation for %ld bytes failed in config.\n", (long)sizeof(*p));
        return -EINVAL;
    }
    int rc = tsr_nand_get_params(card, p);
    if (rc) {
        ERR(nullptr, "Failed to get device parameters in config(err=%d).\n", rc);
        kfree(p);
        return -EINVAL;
    }
    u64 meta = 0;
    // Merges the populated metaslices of the controllers into one mask, so a metaslice reported by
    // two of them counts once.
    for (u32 k = 0; k < p->num_controllers && k < PORT_MAX_CONTROLLERS; k++)
        meta |= get_populated_meta_slicemask(p, p->working_slice_mask,
                                             p->ctrl_params[k].card_meta_mask);
    const u32 pop = (u32)__builtin_popcountll(meta);
    const u32 channels = p->channels_per_slice;
    kfree(p);
    // The number of zones possible is limited by the metaslices and by the channels. With 4
    // metaslices, 4 channels and a bi of 8 it is min(4, 4 * 4 / 4) = 4. Two zones then get 2 * 4 /
    // 2 = 4 slices each; eight zones are divided as four and get 2 each.
    const u32 by_channels = bi0 >= 2 ? channels * pop / (bi0 / 2) : 0;
    const u32 possible = pop < by_channels ? pop : by_channels;
    // Also keeps the division below from having a zero divisor.
    if (!possible) {
        ERR(nullptr, "Num Partitions possible during config is zero(requested=%d).\n", (int)zones);
        return -EINVAL;
    }
    *out = 2 * pop / (zones < possible ? zones : possible);
    return 0;
}
} // namespace

int ndm_mgmt_fn(u64 addr, u64 len, int)
{
    return ndm_mgmt_frame(&gen2_mgmt, addr, len);
}

// Nonzero for a set-configuration request alone. The length is compared first, so the operation
// field is read just from a buffer of full request size.
int ndm_get_mgmt_op(const void *buf, u64 len)
{
    return len == NDM_MGMT_REQ_LEN &&
           ndm_mgmt_rd32((const u8 *)buf, offsetof(ndm_mgmt_request, op)) == NDM_MGMT_OP_SET_CONFIG;
}

// Validates the request, shuts a running drive down, then initialises it with the new layout, all
// under the drive's semaphore. The layout checks come before the shutdown, so a refused request
// leaves the drive running.
int ndm_process_config_request(int drive, u32, const u8 *pl)
{
    char name[4];
    ndm_mgmt_drive_name(drive, name);
    if (down_interruptible(&sch_config_sem[drive])) return -EINTR;
    dev_instance *dev = initialised_dev_instances[drive];
    port_card *card = active_nand_st_list[drive];
    int rc = 0;
    u32 per_zone = 0;
    const u32 zones = ndm_mgmt_rd32(pl, 0);
    u8 *copy = nullptr;
    // The card is what is required here, not the instance: a drive that has a card but is not up
    // can be configured, and the shutdown step is then skipped.
    if (!card) {
        ERR(nullptr, "Drive '%s' is not ready for ncxsch set-configuration.\n", name);
        rc = -ENODEV;
        goto out;
    }
    if ((rc = check_layout(name, pl, dev ? dev->params.channels_per_slice : 0))) goto out;
    if ((rc = slices_per_zone(card, zones, ndm_mgmt_rd32(pl, 4), &per_zone))) goto out;
    // Zones are built from slice pairs. Five metaslices over two zones would give 2 * 5 / 2 = 5
    // slices each, which is refused.
    if (per_zone % 2) {
        ERR(nullptr,
            "ncxsch configuration with %d zones failed because slices_per_zone is not a multiple "
            "of %d for drive '%s', slices_per_zone=%d.\n",
            (int)zones, 2, name, (int)per_zone);
        rc = -EINVAL;
        goto out;
    }
    if (dev) {
        // Copied before the shutdown so that the failure message does not have to read the serial
        // number through the instance afterwards.
        char sn[64];
        snprintf(sn, sizeof(sn), "%s", serial_of(dev));
        if ((rc = ndm_shutdown((u32)drive))) {
            ERR(dev,
                "SN %s: CRITICAL. Couldn't stop device ncx%s. Device is busy. If a VM is running "
                "or hostcache is configured on the device, please stop it first.\n",
                sn, name);
            goto out;
        }
    }
    copy = (u8 *)kmalloc(NDM_MGMT_PAYLOAD_LEN, GFP_KERNEL);
    if (!copy) {
        rc = -ENOMEM;
        goto out;
    }
    // The request payload is const, so default slice counts are filled in on a copy. The zone list
    // handed to init points into that copy, which therefore has to stay allocated until init
    // returns.
    memcpy(copy, pl, NDM_MGMT_PAYLOAD_LEN);
    {
        // Replaces just the zero counts: {0, 0} with per_zone 4 becomes {4, 4}. The enclosing
        // block keeps these initialised variables out of the scope that the `goto out` jumps
        // cross.
        for (u32 z = 0; z < zones; z++)
            if (!ndm_mgmt_rd32(copy, 8 + 12 * z)) ndm_mgmt_wr32(copy, 8 + 12 * z, per_zone);
        const u32 ic = ndm_mgmt_rd32(pl, 196);
        dev_format_cfg cfg{zones, 0, 0, ic != keep ? ic : 0, 0};
        new_cfg ncfg{zones, {zones, (const zone_config_entry *)(copy + 4)}};
        if ((rc = init((u32)drive, card, &init_cb_data, &cfg, &ncfg)))
            ERR(nullptr, "Initialization of drive '%s' failed during ncxsch configuration. rc=%d\n",
                name, rc);
    }
out:
    // Paths that fail before the allocation arrive here with null, which kfree accepts.
    kfree(copy);
    up(&sch_config_sem[drive]);
    return rc;
}

// Accepts three forms: mode 0 alone, mode 1 with a limit, or a limit alone while the current mode
// is not 0. The SDF is committed before the device monitor is told, so a failed store leaves the
// running settings alone.
int ndm_process_set_power(int drive, const char *name, u32, const u8 *pl)
{
    if (drive < 0 || drive >= NDM_MAX_DRIVES) return -EINVAL;
    if (down_interruptible(&sch_config_sem[drive])) return -EINTR;
    dev_instance *dev = initialised_dev_instances[drive];
    int rc = 0;
    const u32 m = ndm_mgmt_rd32(pl, 0), l = ndm_mgmt_rd32(pl, 4);
    const bool m_given = m != not_given, l_given = l != not_given;
    dm_card_settings cur{};
    s32 min = 0;
    sdf_state *s = nullptr;
    if (!dev) {
        ERR(nullptr, "Drive '%s' is not ready for ncxsch set-configuration.\n", name);
        rc = -ENODEV;
        goto out;
    }
    if (!pwr_temp_supported(dev, name)) {
        rc = -EINVAL;
        goto out;
    }
    read_card_params_from_dm(dev->dm, &cur);
    // Refuses a request that gives nothing, a mode above 1, and a limit together with mode 0.
    if ((!m_given && !l_given) || (m_given && m > 1) || (m == 0 && l_given)) {
        rc = -EINVAL;
        goto invalid;
    }
    if ((rc = dm_get_min_pwr_val(&dev->dm->p, m, &min))) goto invalid;
    // The lower end comes from the device monitor and the upper end is 26000 mW; both ends are
    // allowed.
    if (l_given && (l < (u32)min || l > 26000)) {
        ERR(dev, "Power limit for drive should be in the range %d mW - %d mW for compliant mode.\n",
            (int)min, 26000);
        rc = -EINVAL;
        goto invalid;
    }
    // This case and the next log their own reason, so they leave through `out` and skip the
    // general message at `invalid`.
    if (m == 1 && !l_given) {
        EVT(dev,
            "SN %s: INFO. Drive '%s' cannot set Power mode as power limit is not inputted "
            "(detail: Received (Mode = %d, Power limit = %u) DM (Mode = %d, Power limit = %u)).\n",
            serial_of(dev), name, (int)m, l, (int)cur.throttle_mode, cur.power_limit);
        rc = -EINVAL;
        goto out;
    }
    // A limit alone is refused while the monitor reports mode 0; sending mode 1 along with it is
    // accepted.
    if (l_given && cur.throttle_mode == 0 && m != 1) {
        EVT(dev, "SN %s: INFO. Drive '%s' cannot set Power limit as device is in Turbo mode.\n",
            serial_of(dev), name);
        rc = -EINVAL;
        goto out;
    }
    s = &dev->fmt->sdf;
    sdf_lock(s);
    // Field 1 holds the mode and field 0 the limit. A value not given leaves its field as it is,
    // and an error skips the commit.
    if (m_given) rc = set_pwr_sdf(s, dev->dbg, 1, m);
    if (!rc && l_given) rc = set_pwr_sdf(s, dev->dbg, 0, l);
    if (!rc) rc = commit_sdf_locked(s);
    sdf_unlock(s);
    if (!rc) {
        dm_card_settings want = cur;
        want.throttle_mode = m;
        want.power_limit = l;
        rc = dm_change_settings(&want, dev->dm, 1);
    }
    if (!rc)
        EVT(dev,
            "SN %s: INFO. Drive '%s' Power limit added/modified(detail: P(mode) = %d, P(limit) = "
            "%d.)\n",
            serial_of(dev), name, m_given ? (int)m : -1, l_given ? (int)l : -1);
    goto out;
// Reached by jump alone; it logs the received and current values, then runs on into `out` to
// release the semaphore.
invalid:
    EVT(dev,
        "SN %s: INFO. Drive '%s' Received (mgmt_op = %d) with invalid Power parameters (detail: "
        "Received (Mode = %u, Power limit = %u)  DM (Mode = %d, Power limit = %u)).\n",
        serial_of(dev), name, NDM_MGMT_OP_SET_PWR, m, l, (int)cur.throttle_mode, cur.power_limit);
out:
    up(&sch_config_sem[drive]);
    return rc;
}

// "*" saves the format of the whole drive; a decimal number saves one partition, which requires
// that the drive's format is already valid.
int flash_format(dev_instance *dev, const char *text)
{
    if (!strcmp(text, "*")) {
        int rc;
        if (dev->fmt_needs_upgrade) {
            if ((rc = pemu_conv_and_persist_ec_counts(dev->pemu))) {
                ERR(dev, "PE count layout migration during ncxsave failed with error %d.\n", rc);
                return rc;
            }
            // Cleared only after the conversion succeeded, so after a failure the next save tries
            // it again.
            dev->fmt_needs_upgrade = 0;
        }
        // The format is built first and persisted second. Either failure returns before the
        // validity flags are changed or anyone is notified.
        if ((rc = update_dev_qformat(dev)) || (rc = persist_dev_du_wrg_sdf_info(dev))) return rc;
        // Must come before the loop below sets fmt_ok, or no zone would still be recognised as
        // newly formatted.
        for (s32 i = 0; i < dev->zone_count; i++)
            if (!dev->zone_table[i]->z.fmt_ok) dev->zone_table[i]->reconfigured = 1;
        dev->fmt_data_valid = 1;
        notify_pemu_about_bb(dev);
        down(&callback_mutex);
        // The first save makes the zones present, checking the physical configuration of those not
        // yet valid and announcing the valid ones. Later saves just report a changed format.
        // callback_mutex is held across both forms.
        if (!dev->fmt_valid) {
            dev->fmt_valid = 1;
            for (s32 i = 0; i < dev->zone_count; i++) {
                zone_desc *z = dev->zone_table[i];
                z->z.fmt_ok = 1;
                if (!z->z.phys_ok) {
                    int ok = 0;
                    ndm_validate_zone_phys_config(&z->fmt, &ok);
                    z->z.phys_ok = (u32)ok;
                }
                if (z->z.phys_ok) ndm_notify_zone_presence_unlocked(z);
            }
        } else {
            for (s32 i = 0; i < dev->zone_count; i++)
                ndm_notify_zone_format_unlocked(dev, (u32)i);
        }
        up(&callback_mutex);
        return 0;
    }
    char *end = nullptr;
    const long n = *text ? strtol(text, &end, 10) : 0;
    // Empty text is caught before `end` is looked at, since strtol did not run and it is still
    // null. Trailing characters, as in "1x", are refused too.
    if (!*text || *end) {
        ERR(dev, "ncxsave requested on invalid  partition %d.", (int)n);
        return -EINVAL;
    }
    if (!dev->fmt_valid) {
        ERR(dev,
            "ncxsave requested on partition %d when device level format is pending on device %s.\n",
            (int)n, dev->drive_name);
        return -EINVAL;
    }
    s32 pos = -1;
    // The number given is matched against zone_index, while the calls below need the position in
    // zone_table; the two may differ.
    for (s32 i = 0; i < dev->zone_count && pos < 0; i++)
        if ((long)dev->zone_table[i]->z.zone_index == n) pos = i;
    if (pos < 0) {
        ERR(dev,
            "ncxsave request on device %s partition %d is invalid since it is a non-existent "
            "partition.\n",
            dev->drive_name, (int)n);
        return -EINVAL;
    }
    zone_desc *z = dev->zone_table[pos];
    // Held over building and persisting, so that another holder of fmt_sem cannot change the
    // format in between. It is released before callback_mutex is taken.
    down(&dev->fmt_dev.fmt_sem);
    int rc = ndm_make_zone_qformat(&dev->fmt_dev, pos);
    if (!rc) rc = ndm_persist_qformat(&dev->fmt_dev);
    up(&dev->fmt_dev.fmt_sem);
    if (rc) return rc;
    if (!z->z.fmt_ok) z->reconfigured = 1;
    down(&callback_mutex);
    ndm_notify_zone_format_unlocked(dev, (u32)pos);
    up(&callback_mutex);
    return 0;
}

} // namespace ncxv2
