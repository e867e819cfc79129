// Management module 6: enumerate the probed cards, find one by PCI address,
// start or stop one, and the request version.
#include <cstring>

#include "busif_int.h"
#include "fmm_log.h"

namespace ncxcommon
{
namespace
{
// A request must carry this number in its version field; only the version query is answered
// without that check, so a caller can learn it first.
constexpr u32 busif_version = 2;

// The values arrive in the caller's buffer, so changing one breaks the callers that already send
// it.
enum busif_op : u32 {
    BUSIF_OP_ENUMERATE = 37,
    BUSIF_OP_FIND = 41,
    BUSIF_OP_START = 45,
    BUSIF_OP_STOP = 50,
    BUSIF_OP_VERSION = 51,
};

// Copied to the caller as it stands: packed, with the gaps spelled out as unused fields, which the
// fill functions leave as the caller sent them.
struct __attribute__((packed)) busif_drive_rec {
    u16 domain;
    u8 bus;
    u8 dev;
    u8 fn;
    u8 unused1[3];
    u16 vendor;
    u16 device;
    u16 subvendor;
    u16 subdevice;
    u8 revision;
    u8 unused2[3];
    u8 irq;
    u8 link_width;
    u8 link_speed;
    u8 err_correctable;
    u8 err_nonfatal;
    u8 err_fatal;
    u8 err_unsupported;
    u8 unused3;
    // 0, or the error from reading the PCI Express capability; with an error the link and err_
    // fields are not written.
    s32 pcie_result;
    u32 gw_index;
};
static_assert(sizeof(busif_drive_rec) == 36);
static_assert(offsetof(busif_drive_rec, vendor) == 8);
static_assert(offsetof(busif_drive_rec, revision) == 16);
static_assert(offsetof(busif_drive_rec, irq) == 20);
static_assert(offsetof(busif_drive_rec, pcie_result) == 28);

// The whole request; every operation's fields overlay the same bytes.
union __attribute__((packed)) busif_request {
    struct __attribute__((packed)) {
        u32 version;
        u32 op;
        union __attribute__((packed)) {
            struct __attribute__((packed)) {
                u32 count;
                busif_drive_rec recs[GW_MAX_GATEWAYS];
            } list;
            struct __attribute__((packed)) {
                u16 domain;
                u8 bus;
                u8 dev;
                u8 fn;
                u8 unused[3];
                busif_drive_rec rec;
            } find;
            struct __attribute__((packed)) {
                u32 state;
                // Sized like recs, so this arm of the union is exactly as long as the list arm.
                char name[GW_MAX_GATEWAYS * sizeof(busif_drive_rec)];
            } drive;
        };
    };
    u8 bytes[12 + GW_MAX_GATEWAYS * sizeof(busif_drive_rec)];
};
// 12 bytes before the records plus 24 records of 36 bytes. Written out as a number, so that a
// change of GW_MAX_GATEWAYS or of a record stops the build instead of silently moving the layout.
constexpr size_t busif_request_len = 876;
static_assert(sizeof(busif_request) == busif_request_len);
static_assert(offsetof(busif_request, find.rec) == 16);

void fill_user_struct(busif_drive_rec *r, const gw_params *p)
{
    const pci_dev *pdev = p->pdev;
    r->domain = (u16)pci_domain_nr(pdev->bus);
    r->bus = pdev->bus->number;
    r->dev = (u8)PCI_SLOT(pdev->devfn);
    r->fn = (u8)PCI_FUNC(pdev->devfn);
    r->vendor = pdev->vendor;
    r->device = pdev->device;
    r->subvendor = pdev->subsystem_vendor;
    r->subdevice = pdev->subsystem_device;
    r->revision = p->revision;
    r->irq = (u8)pdev->irq;
}

// An lnksta of 0x1043 gives width 4 and speed 3; a devsta of 0x5 sets err_correctable and
// err_fatal.
void fill_link_info(busif_drive_rec *r, u16 devsta, u16 lnksta)
{
    r->link_width = (u8)((lnksta & PCI_EXP_LNKSTA_NLW) >> 4);
    r->link_speed = (u8)(lnksta & PCI_EXP_LNKSTA_CLS);
    r->err_correctable = devsta & 0x1;
    r->err_nonfatal = (devsta >> 1) & 0x1;
    r->err_fatal = (devsta >> 2) & 0x1;
    r->err_unsupported = (devsta >> 3) & 0x1;
}

// The whole record of a card; the result of reading its PCI Express
// capability.
int fill_drive_rec(busif_drive_rec *r, gw_entry *e)
{
    u16 devsta, lnksta;
    fill_user_struct(r, &e->params);
    // Without a PCI Express capability in the list this still returns 0 with both words zero, so
    // the link then reads as width 0, speed 0.
    int rc = busif_get_pci_props(e->params.pdev, &devsta, &lnksta);
    r->pcie_result = rc;
    r->gw_index = e->params.gw_index;
    if (!rc) fill_link_info(r, devsta, lnksta);
    return rc;
}

// "a".."z" and "aa".."zz" to a gateway index; -1 for anything else.
int drive_index(const char *name)
{
    auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
    // The tests run left to right, so an empty name fails on its first character and nothing
    // behind the terminator is read.
    if (letter(name[0]) && !name[1]) return name[0] - 'a';
    // Two letters continue after "z" (25): "aa" is 26 and "ab" is 26 * 1 + 1 = 27, the inverse of
    // gw_drive_name.
    if (letter(name[0]) && letter(name[1]) && !name[2])
        return 26 * (name[0] - 'a' + 1) + (name[1] - 'a');
    return -1;
}

void log_no_callbacks(const char *name, const gw_entry *e)
{
    FMM_ERR(global_debugctrl,
            "ncxinit ioctl: could not find callbacks for drive '%s' (PCIe device 0x%04x)\n", name,
            gw_type(e));
}

// global_lock held.
int start_drive(busif_request *req, int index)
{
    gw_entry *e = gwtable[index];
    const char *name = req->drive.name;
    if (!e || !(gw_state(e) & GW_STATE_PROBED)) return -ENOENT;
    // A second bring-up would run the driver's init again and request the interrupt twice.
    if (gw_state(e) & GW_STATE_STARTED) return -EEXIST;
    // The state from before the start, which is what the caller gets back even when the start
    // succeeds.
    req->drive.state = gw_state(e);
    gw_registration *reg = gw_find_registration(gw_type(e));
    if (!reg) {
        log_no_callbacks(name, e);
        return -ENOENT;
    }
    // On failure the started bit stays clear, so the card remains probed and a later request can
    // try again.
    int rc = htgw_init_part2_unlocked(e, reg);
    if (rc)
        FMM_ERR(global_debugctrl, "ncxinit ioctl: start of drive '%s' failed. rc=%d\n", name, rc);
    // Dropped before the wake-up, because a waiter on thread_sync_wq tests whether the count has
    // fallen to 1.
    gw_put_registration(reg);
    wake_up(&thread_sync_wq);
    return rc;
}

// global_lock held.
int stop_drive(busif_request *req, int index)
{
    gw_entry *e = gwtable[index];
    const char *name = req->drive.name;
    if (!e) return -ENOENT;
    req->drive.state = gw_state(e);
    // Only checks that a driver is registered and holds its row; the tear-down itself uses the
    // entry's own reg.
    gw_registration *reg = gw_find_registration(gw_type(e));
    if (!reg) {
        log_no_callbacks(name, e);
        return -EINVAL;
    }
    // Stopping a card that is not started succeeds without doing anything.
    int rc = 0;
    if (gw_state(e) & GW_STATE_STARTED) {
        // A nonzero result comes from the driver's stop callback: the card then stays started and
        // keeps its interrupt.
        rc = htgw_cleanup_part2_unlocked(e);
        if (rc)
            FMM_ERR(global_debugctrl, "ncxinit ioctl: stop of drive '%s' failed. rc=%d\n", name,
                    rc);
    }
    gw_put_registration(reg);
    wake_up(&thread_sync_wq);
    return rc;
}

int process(busif_request *req)
{
    if (req->op == BUSIF_OP_VERSION) {
        req->version = busif_version;
        return 0;
    }
    if (req->version != busif_version) {
        FMM_ERR(global_debugctrl, "Ncxinit ioctl: Version mismatch. Expected:%d, Found:%d\n",
                busif_version, req->version);
        return -EINVAL;
    }
    int rc = 0;
    switch (req->op) {
    case BUSIF_OP_ENUMERATE: {
        u32 n = 0;
        // Entries are unlinked and freed under this lock, so those found in the walk stay valid
        // while their records are filled.
        down(&global_lock);
        // Records are packed without holes: cards in slots 0 and 2 land in recs[0] and recs[1],
        // and gw_index tells the slot. A failed capability read does not end the walk; it shows in
        // that record's pcie_result.
        for (gw_entry *e : gwtable)
            if (e) fill_drive_rec(&req->list.recs[n++], e);
        up(&global_lock);
        req->list.count = n;
        return 0;
    }
    case BUSIF_OP_FIND:
        // Stands if no card matches; a match replaces it with the result of the capability read,
        // so an error can also come with a partly filled record.
        rc = -ENODEV;
        down(&global_lock);
        for (gw_entry *e : gwtable) {
            if (!e) continue;
            const pci_dev *pdev = e->params.pdev;
            if (req->find.domain == pci_domain_nr(pdev->bus) &&
                req->find.bus == pdev->bus->number && req->find.dev == PCI_SLOT(pdev->devfn) &&
                req->find.fn == PCI_FUNC(pdev->devfn)) {
                rc = fill_drive_rec(&req->find.rec, e);
                break;
            }
        }
        up(&global_lock);
        return rc;
    case BUSIF_OP_START:
    case BUSIF_OP_STOP: {
        // The name comes from the caller: bounded by the record.
        req->drive.name[sizeof(req->drive.name) - 1] = 0;
        int index = drive_index(req->drive.name);
        // Checked before gwtable is indexed: "ab" is a well-formed name, but its 27 lies beyond
        // the 24 slots.
        if (index < 0 || index >= GW_MAX_GATEWAYS) return -EINVAL;
        down(&global_lock);
        rc = req->op == BUSIF_OP_START ? start_drive(req, index) : stop_drive(req, index);
        up(&global_lock);
        return rc;
    }
    default:
        FMM_ERR(global_debugctrl, "Ncxinit ioctl: No such ioctl (op %d)\n", req->op);
        return -EINVAL;
    }
}
} // namespace

// Works on a kernel copy of the whole request, so the caller cannot change the fields between
// their check and their use.
int busif_mgmt_fn(u64 addr, u64 len, int compat)
{
    (void)compat; // the request has one layout for both entries
    // A longer buffer is accepted, but only its first 876 bytes are read and written.
    if (len < busif_request_len) {
        FMM_ERR(global_debugctrl,
                "Ncxinit ioctl: Invalid buffer length. Required: %zd, Allocated: %zd\n",
                (ssize_t)busif_request_len, (ssize_t)len);
        return -EINVAL;
    }
    void __user *ubuf = (void __user *)(uintptr_t)addr;
    busif_request *req = (busif_request *)kmalloc(sizeof(*req), GFP_KERNEL);
    if (!req) return -ENOMEM;
    int rc = -EFAULT;
    if (!copy_from_user(req, ubuf, sizeof(*req))) {
        // The result is kept across the copy back, unless that copy fails: then the caller gets
        // -EFAULT although a start or stop may already have taken effect.
        rc = process(req);
        // Operations write parts of the record also when they fail.
        if (copy_to_user(ubuf, req, sizeof(*req))) rc = -EFAULT;
    }
    kfree(req);
    return rc;
}

} // namespace ncxcommon
