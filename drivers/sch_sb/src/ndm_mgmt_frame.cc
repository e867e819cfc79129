// The frame of a management-module-1 request (ndm_mgmt_frame.h).
#include "ndm_mgmt_frame.h"

#include <cstdio>

#include "fmm_log.h"
#include "plat/cred.h"
#include "plat/uaccess.h"
#include "tsr_malloc.h"

namespace NCX_NS
{

// The length check compares with NDM_MGMT_REQ_LEN while the copies use sizeof, so the two have to
// agree or a request would be cut short or overrun.
static_assert(sizeof(ndm_mgmt_request) == NDM_MGMT_REQ_LEN);

#define NDM_MGMT_DRIVES 24

// Gives the drive number, or -1 for a name that is not one or two lower-case letters or lies
// beyond the last drive. "x" gives 23, "y" gives 24 and is refused, and "aa" parses as 26 and is
// refused too. An empty name gives -1. The name must be terminated, as each letter is read only
// after the one before it passed.
int ndm_mgmt_drive_of(const char *name)
{
    auto low = [](char c) { return c >= 'a' && c <= 'z'; };
    int d = -1;
    if (low(name[0]) && !name[1])
        d = name[0] - 'a';
    else if (low(name[0]) && low(name[1]) && !name[2])
        d = (name[0] - 'a' + 1) * 26 + (name[1] - 'a');
    return d >= 0 && d < NDM_MGMT_DRIVES ? d : -1;
}

// The reverse of the name parsing, without its upper limit: 25 gives "z", 26 gives "aa", 27 gives
// "ab". Four bytes hold two letters and the terminator.
void ndm_mgmt_drive_name(int drive, char out[4])
{
    if (drive < 26)
        snprintf(out, 4, "%c", 'a' + drive);
    else
        snprintf(out, 4, "%c%c", 'a' + drive / 26 - 1, 'a' + drive % 26);
}

// Any op other than GET_PWR gets the temperature layout, whose offsets are the ones
// ndm_mgmt_temp_valid reads: shutdown at 0, warning at 4, throttle at 8.
void ndm_mgmt_put_dm_settings(u32 op, const device_monitor *dm, u8 *pl)
{
    dm_card_settings cur{};
    read_card_params_from_dm(dm, &cur);
    if (op == ncx_mgmt::NDM_MGMT_OP_GET_PWR) {
        ndm_mgmt_wr32(pl, 0, cur.throttle_mode);
        ndm_mgmt_wr32(pl, 4, cur.power_limit);
    } else {
        ndm_mgmt_wr32(pl, 0, cur.offline_thresh);
        ndm_mgmt_wr32(pl, 4, cur.warn_thresh);
        ndm_mgmt_wr32(pl, 8, cur.throttle_thresh);
    }
}

// A field of all ones keeps the drive's current value, and the limits are tested on the merged
// set. With 85, 80 and keep on a drive throttling at 75, eff becomes 85, 80, 75 and passes.
// Warning may equal throttle but must stay below shutdown, and a request that keeps all three is
// refused. eff is filled in even when the answer is false.
bool ndm_mgmt_temp_valid(const u8 *pl, const dm_card_settings *cur, u32 eff[3],
                         const ndm_mgmt_log *log)
{
    const u32 keep = 0xFFFFFFFFu;
    const u32 cur_v[3] = {cur->offline_thresh, cur->warn_thresh, cur->throttle_thresh};
    bool none = true;
    for (u32 i = 0; i < 3; i++) {
        const u32 v = ndm_mgmt_rd32(pl, 4 * i);
        none &= v == keep;
        eff[i] = v != keep ? v : cur_v[i];
    }
    auto in = [](u32 t) { return t >= 70 && t <= 85; };
    if (!none && in(eff[0]) && in(eff[1]) && in(eff[2]) && eff[2] <= eff[1] && eff[1] < eff[0])
        return true;
    // Logs the fields as received, so a kept one shows as -1 beside the drive's own value.
    FMM_LOG(log->feature, 3, log->letter, log->cat,
            "SN %s: INFO. Drive '%s' Received (mgmt_op = %d) with invalid temperature parameters "
            "(detail: Received (throttle = %d, warning = %d, shutdown = %d)  DM (throttle = %d, "
            "warning = %d, shutdown = %d)).%s\n",
            log->serial, log->name, ncx_mgmt::NDM_MGMT_OP_SET_TEMP, (int)ndm_mgmt_rd32(pl, 8),
            (int)ndm_mgmt_rd32(pl, 4), (int)ndm_mgmt_rd32(pl, 0), (int)cur->throttle_thresh,
            (int)cur->warn_thresh, (int)cur->offline_thresh, log->end);
    return false;
}

// The values go by position: 0-3 bytes, 4-6 allocation, 7-8 usage, 9-11 early allocation. The
// caller's array has to follow this order.
void ndm_show_io_totals(seq_file *m, const u64 v[12])
{
    auto c = [&](int i) { return (unsigned long long)v[i]; };
    seq_printf(m, "Total Bytes Read = %llu\n", c(0));
    seq_printf(m, "Total Bytes DW = %llu\n", c(1));
    seq_printf(m, "Total Bytes Write = %llu\n", c(2));
    seq_printf(m, "Total Bytes Erase = %llu\n", c(3));
    seq_printf(m, "IO structure Allocation State(Alloced/Freed/Failed) = %llu/%llu/%llu\n", c(4),
               c(5), c(6));
    seq_printf(m, "IO structure Usage State(submitted/calledback) = %llu/%llu\n", c(7), c(8));
    seq_printf(m, "Early IO structure Allocation State(Alloced/Freed/Failed) = %llu/%llu/%llu\n",
               c(9), c(10), c(11));
}

int ndm_mgmt_frame(const ndm_mgmt_gen *g, u64 addr, u64 len)
{
    u8 __user *ubuf = (u8 __user *)(uintptr_t)addr;
    if (len != NDM_MGMT_REQ_LEN) {
        FMM_ERR(nullptr, "Length mismatch in ncxsch configuration, expected: %llu, found: %llu.\n",
                (unsigned long long)NDM_MGMT_REQ_LEN, (unsigned long long)len);
        return -EINVAL;
    }
    u32 op;
    // The op is fetched alone first, so a version query is answered without an allocation, a drive
    // name or a matching version. The exact length is still required of it.
    if (copy_from_user(&op, ubuf + offsetof(ndm_mgmt_request, op), sizeof(op))) return -EFAULT;
    if (op == ncx_mgmt::NDM_MGMT_OP_VERSION) {
        u32 v = NDM_MGMT_VERSION;
        return copy_to_user(ubuf, &v, sizeof(v)) ? -EFAULT : 0;
    }
    // From here each exit goes through out, which frees the request.
    auto *r = static_cast<ndm_mgmt_request *>(ncxcommon::tsr_alloc_vmkp(sizeof(ndm_mgmt_request)));
    if (!r) return -ENOMEM;
    int rc = 0, drive = -1;
    // The checks below and the handler all work on this one copy, not on the user's buffer.
    if (copy_from_user(r, ubuf, sizeof(*r))) {
        FMM_ERR(nullptr, "Invalid user buffer provided for ncxsch configuration.\n");
        rc = -EFAULT;
        goto out;
    }
    r->drive[sizeof(r->drive) - 1] = 0;
    if ((drive = ndm_mgmt_drive_of(r->drive)) < 0) {
        rc = -EINVAL;
        goto out;
    }
    if (!g->active[drive]) {
        rc = -ENODEV;
        goto out;
    }
    if (r->version != NDM_MGMT_VERSION) {
        FMM_ERR(nullptr, "Format version mismatch in ncxsch MGMT ioctl, expected: %d, found: %d.\n",
                NDM_MGMT_VERSION, r->version);
        rc = -EINVAL;
        goto out;
    }
    // Has to come before the op masks are tested, since the op selects a bit in them.
    if (r->op > 11) {
        FMM_ERR(nullptr, "Invalid op %d provided as part of MGMT request.\n", r->op);
        rc = -EINVAL;
        goto out;
    }
    // Tested ahead of the privilege check, so a refused op gives -EINVAL to administrators and
    // others alike.
    if (g->refused_ops & NDM_MGMT_OP_BIT(r->op)) {
        rc = -EINVAL;
        goto out;
    }
    // Requests that change the drive are the administrator's.
    if ((g->admin_ops & NDM_MGMT_OP_BIT(r->op)) && !capable(CAP_SYS_ADMIN)) {
        rc = -EPERM;
        goto out;
    }
    rc = g->run(drive, r);
    // The handler answers in place in r, and only a successful op of the answering set is copied
    // back. A failed copy turns the result into -EFAULT although the handler has already run.
    if (!rc && (NDM_MGMT_ANSWER_OPS & NDM_MGMT_OP_BIT(r->op)) &&
        copy_to_user(ubuf, r, sizeof(*r))) {
        FMM_ERR(nullptr, "Management function failed to copy output to user buffer(mgmt_op=%d).\n",
                r->op);
        if (r->op == ncx_mgmt::NDM_MGMT_OP_GET_DIAG && g->diag_copy_note)
            printk("%s", g->diag_copy_note);
        rc = -EFAULT;
    }
out:
    ncxcommon::tsr_free_vmkp(r, sizeof(*r));
    return rc;
}

} // namespace NCX_NS
