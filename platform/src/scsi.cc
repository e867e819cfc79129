// The SCSI midlayer: adapters, paths, and commands sent down them.
#include "plat/scsi.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <tuple>

#include "plat/cred.h"
#include "plat/log.h"

// The scan inserts a path unclaimed, runs the driver's discovery, then claims or erases it.
// vmk_ScsiRemovePath takes out a claimed one once it has nothing in flight.
struct plat_scsi_path {
    u32 channel, target, lun;
    // The driver's own handle, filled in by its discover callback and passed back with commands,
    // task management, ioctls and queue depth queries.
    void *dev_data;
    // In bytes; 0 until the driver sets one. It is reported to callers, and prepare does not hold
    // requests to it.
    u64 xfer_limit;
    std::atomic<u32> in_flight{0};
    bool claimed; // discovery done; until then no command reaches it
    uid_t uid;    // the disk's device node
    gid_t gid;
    unsigned mode;
};

// The midlayer's half of an adapter, tied to it both ways through `adapter` and the adapter's
// `priv`. Both are created and freed together.
struct plat_scsi_host {
    vmk_ScsiAdapter *adapter;
    // Not reused, unlike an address. Commands remember their host by this number, so a completion
    // that comes after the host was freed finds nothing instead of a stale pointer.
    u64 id;
    bool registered;
    // Held by pointer so that a path keeps its address when the vector grows or another path is
    // erased.
    std::vector<std::unique_ptr<plat_scsi_path>> paths;
    std::atomic<u32> in_flight{0};
};

// Command records are never handed back to the heap: a finished one waits
// behind `quarantine` others before reuse, so a late second completion or a
// completion after the adapter went still finds the record it names.
struct plat_scsi_cmd {
    vmk_ScsiCommand cmd;
    // Leaves st_issued once per use, by compare-exchange, for st_done or st_refused. Whichever of
    // cmd_done and issue makes that move finishes the request.
    std::atomic<int> state;
    u64 host_id;
    u32 channel, target, lun;
    plat::scsi_request *rq;
    vmk_MA ma;
    // True while the buffer is mapped; retire reads it to know whether there is anything to undo.
    bool ma_live;
    bool ma_in_table; // a buffer too long for the record's window
    u32 ma_win = plat::ma_no_window;
    // Two lists with the same contents but separate elements, so a change the driver makes to one
    // does not show in the other.
    vmk_SgArray sg, sg_io;
    std::vector<vmk_SgElem> elems, elems_io;
};

namespace
{
enum cmd_state { st_free, st_issued, st_done, st_refused };

constexpr size_t max_errors = 256;
// cmd_get reuses a record only when more than this many are retired, so the one it takes has at
// least 256 others behind it.
constexpr size_t quarantine = 256;

// Hosts and paths: commands only look them up (shared), adapters and paths
// come and go under the whole lock. In-flight counts change under the
// shared lock, so a removal that holds the whole lock sees them settled.
std::shared_mutex mu;
std::vector<plat_scsi_host *> hosts;
// Guarded by `mu`. The command counter below is atomic instead, because prepare draws from it
// after letting `mu` go.
u64 next_host_id = 1;
std::atomic<u64> next_cmd_id{1};
// Taken with `mu` not held: cmd_get runs before the lookup and retire after it.
brief_mutex pool_mu; // the command records
std::vector<std::unique_ptr<plat_scsi_cmd>> all_cmds;
std::deque<plat_scsi_cmd *> retired;
// One: a disk then has one hand-off worker, which takes every command of
// its submitters, stays busy and is woken less often; with two, each saw
// half the commands and slept between them (2.4 sleeps of the workers per
// 10 reads at depth 32 against 1.6), at no gain in throughput.
std::atomic<u32> comp_worlds{1};
// How many of the next scans to turn away with VMK_BUSY, counted down by each one refused. Guarded
// by `mu`.
int scan_busy = 0;

std::mutex err_mu;
std::deque<std::string> errors;

// The command whose callback this thread is inside.
thread_local plat_scsi_cmd *in_callback = nullptr;

void scsi_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs the message and keeps it for scsi_errors, dropping the oldest beyond max_errors. Text past
// 255 characters is cut. cmd_done and issue call this with `mu` held, so code holding err_mu must
// not take `mu`.
void scsi_error(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    printk(KERN_ERR "SCSI: %s\n", buf);
    std::lock_guard<std::mutex> g(err_mu);
    errors.push_back(buf);
    if (errors.size() > max_errors) errors.pop_front();
}

// Sees registered adapters only, so one that is allocated but not yet registered cannot be reached
// by name. The caller holds `mu`, as for the other lookups here.
plat_scsi_host *host_by_name(const char *name)
{
    for (plat_scsi_host *h : hosts)
        if (h->registered && strncmp(h->adapter->name.string, name, VMK_MISC_NAME_MAX) == 0)
            return h;
    return nullptr;
}

// Also finds unregistered hosts; cmd_done tests `registered` itself.
plat_scsi_host *host_by_id(u64 id)
{
    for (plat_scsi_host *h : hosts)
        if (h->id == id) return h;
    return nullptr;
}

// Includes paths still in discovery. Use path_of where the driver must already have accepted the
// device.
plat_scsi_path *path_any(plat_scsi_host *h, u32 channel, u32 target, u32 lun)
{
    for (auto &p : h->paths)
        if (p->channel == channel && p->target == target && p->lun == lun) return p.get();
    return nullptr;
}

// Frees the path as well. It must belong to this host, since erasing the end iterator is
// undefined, and the caller holds `mu` whole.
void erase_path(plat_scsi_host *h, plat_scsi_path *p)
{
    h->paths.erase(std::find_if(h->paths.begin(), h->paths.end(),
                                [p](const std::unique_ptr<plat_scsi_path> &q) { return q.get() == p; }));
}

// Hides a path until its discovery has succeeded, which is what keeps commands, ioctls and removal
// away from it before then.
plat_scsi_path *path_of(plat_scsi_host *h, u32 channel, u32 target, u32 lun)
{
    plat_scsi_path *p = path_any(h, channel, target, lun);
    return p && p->claimed ? p : nullptr;
}

// Commands a reader of the disk may send: they move nothing to the medium
// and change no setting. Everything else needs write access.
bool reads_only(u8 opcode)
{
    switch (opcode) {
    case 0x00: // TEST UNIT READY
    case 0x03: // REQUEST SENSE
    case 0x08: // READ (6)
    case 0x12: // INQUIRY
    case 0x1A: // MODE SENSE (6)
    case 0x25: // READ CAPACITY (10)
    case 0x28: // READ (10)
    case 0x2F: // VERIFY (10)
    case 0x4D: // LOG SENSE
    case 0x5A: // MODE SENSE (10)
    case 0x88: // READ (16)
    case 0x8F: // VERIFY (16)
    case 0x9E: // SERVICE ACTION IN (READ CAPACITY (16))
    case 0xA0: // REPORT LUNS
    case 0xA8: // READ (12)
        return true;
    default:
        return false;
    }
}

// The caller against the disk's node, as an open of it would be checked
// (rwx bits in `want`): read access for anything, write access too for a
// command that is not a reader's.
bool may_open_node(const plat_scsi_path &p, unsigned want)
{
    // One class alone decides, as for files: an owner is judged by the owner bits even if the
    // group bits grant more. With mode 0640, a group member wanting 4 passes, but wanting 6 fails
    // because 4 & 6 is 4.
    const struct cred *c = current_cred();
    if (cred_capable(c, CAP_DAC_OVERRIDE)) return true;
    const unsigned perm = c->uid == p.uid   ? (p.mode >> 6) & 7
                          : c->gid == p.gid ? (p.mode >> 3) & 7
                                            : p.mode & 7;
    return (perm & want) == want;
}

// Data that flows to the disk needs write access whatever the opcode says:
// the driver may take a command's direction from its flag.
bool may_send(const plat_scsi_path &p, const u8 *cdb, bool data_out)
{
    // A READ (10) with an inbound buffer asks for 4; the same opcode with outbound data asks for
    // 6.
    return may_open_node(p, reads_only(cdb[0]) && !data_out ? 4u : 6u);
}

plat_scsi_cmd *cmd_get()
{
    std::lock_guard<brief_mutex> g(pool_mu);
    plat_scsi_cmd *c;
    // With exactly 256 retired a new record is still made; the 257th lets the oldest go. The pool
    // thus grows to the peak number in use plus the quarantine and does not shrink.
    if (retired.size() > quarantine) {
        c = retired.front();
        retired.pop_front();
    } else {
        all_cmds.push_back(std::make_unique<plat_scsi_cmd>());
        c = all_cmds.back().get();
        // Made once and kept with the record through its reuses; only the mapping inside it is
        // opened and closed per command.
        c->ma_win = plat::ma_window_new();
    }
    return c;
}

// Splits [buf, buf+len) at page boundaries or every `max` bytes.
void build_sg(plat_scsi_cmd *c, vmk_MA ma, u32 len, u32 max)
{
    c->elems.clear();
    u64 pos = 0;
    // With 4096-byte pages, a buffer of 0x300 bytes starting at page offset 0xF00 gives elements
    // of 0x100 and 0x200. With `max` 512, 1300 bytes give 512, 512 and 276, wherever the pages
    // fall. A zero length gives an empty list.
    while (pos < len) {
        u64 n = len - pos;
        if (max)
            n = std::min<u64>(n, max);
        else
            n = std::min<u64>(n, PAGE_SIZE - ((ma + pos) & (PAGE_SIZE - 1)));
        c->elems.push_back({ma + pos, (u32)n, 0});
        pos += n;
    }
    c->elems_io = c->elems;
    // The arrays point into the vectors' storage, so they are set after the vectors are complete,
    // and the vectors must not change while the driver has the command.
    c->sg = {(u32)c->elems.size(), (u32)c->elems.size(), c->elems.data()};
    c->sg_io = {(u32)c->elems_io.size(), (u32)c->elems_io.size(), c->elems_io.data()};
}

// A request with a callback gets that call and nothing else: its `finished` is not signalled, so
// scsi_wait is for requests without one.
void finish_request(plat::scsi_request *rq)
{
    if (rq->done)
        rq->done(rq);
    else
        complete(&rq->finished);
}

// Takes the command out of its path's count (under `mu`, shared).
void uncount_locked(plat_scsi_cmd *c, plat_scsi_host *h)
{
    if (!h) return;
    h->in_flight.fetch_sub(1, std::memory_order_relaxed);
    // A path with commands in flight cannot be removed, so a counted command still finds its path
    // here.
    if (plat_scsi_path *p = path_of(h, c->channel, c->target, c->lun))
        p->in_flight.fetch_sub(1, std::memory_order_relaxed);
}

// Unmaps the buffer and gives the record back (after `mu`), before the
// submitter learns of the outcome and may reuse the buffer.
void retire(plat_scsi_cmd *c)
{
    // The two kinds of mapping are undone differently: a table entry by its address, a window by
    // its number. A record that mapped nothing skips both.
    if (c->ma_live && c->ma_in_table)
        plat::ma_unregister(c->ma);
    else if (c->ma_live)
        plat::ma_window_close(c->ma_win);
    c->ma_live = false;
    // Goes to the back of the queue while cmd_get takes from the front, which gives each record
    // the longest possible rest.
    std::lock_guard<brief_mutex> g(pool_mu);
    retired.push_back(c);
}

// Must run before retire, after which another submitter may take the record and overwrite the
// results.
void copy_out(plat_scsi_cmd *c)
{
    plat::scsi_request *rq = c->rq;
    rq->host_status = c->cmd.status.host;
    rq->device_status = c->cmd.status.device;
    rq->driver_error = c->cmd.driverError;
    rq->bytes_xferred = c->cmd.bytesXferred;
    // Clamped so that it cannot wrap: 512 bytes moved of 4096 leave 3584, and a driver claiming
    // more than the buffer holds leaves 0.
    rq->residual = c->cmd.bytesXferred < rq->len ? rq->len - c->cmd.bytesXferred : 0;
    memcpy(rq->sense, c->cmd.senseData, sizeof(rq->sense));
}

// The driver calls this to complete a command. Under `mu` it claims the command, copies the
// results and drops the counts. With `mu` released it retires the record and finishes the request,
// so a done callback can submit again without this thread still holding the lock.
void cmd_done(vmk_ScsiCommand *cmd)
{
    plat_scsi_cmd *c = cmd->priv;
    plat::scsi_request *rq;
    {
        std::shared_lock<std::shared_mutex> g(mu);
        plat_scsi_host *h = host_by_id(c->host_id);
        // An adapter with paths cannot be unregistered, nor a path with commands in flight
        // removed. A command whose host is gone was therefore finished earlier, and there is only
        // the late call to report.
        if (!h || !h->registered) {
            scsi_error("command 0x%llx (opcode 0x%02x) completed after its adapter went",
                       (unsigned long long)cmd->cmdId, cmd->cdb[0]);
            return;
        }
        int prev = st_issued;
        // On failure `prev` receives the state found, which tells a refused command from one
        // completed twice. The request was finished by whoever moved the state first and is not
        // touched again.
        if (!c->state.compare_exchange_strong(prev, st_done)) {
            scsi_error("command 0x%llx (opcode 0x%02x) completed %s",
                       (unsigned long long)cmd->cmdId, cmd->cdb[0],
                       prev == st_refused ? "after its callback refused it" : "twice");
            return;
        }
        // Reported, but the completion still counts: the command goes on to finish normally.
        if (in_callback == c)
            scsi_error("command 0x%llx (opcode 0x%02x) completed inside its command callback",
                       (unsigned long long)cmd->cmdId, cmd->cdb[0]);
        if (cmd->bytesXferred > c->rq->len)
            scsi_error("command 0x%llx (opcode 0x%02x) moved %llu bytes of a %u-byte buffer",
                       (unsigned long long)cmd->cmdId, cmd->cdb[0],
                       (unsigned long long)cmd->bytesXferred, c->rq->len);
        // Kept in a local because the record may belong to another request once it is retired.
        rq = c->rq;
        copy_out(c);
        uncount_locked(c, h);
    }
    retire(c);
    finish_request(rq);
}

// Finds the path and takes a command for it; the command's outputs start
// at host OK, device GOOD, nothing moved. The buffer is mapped before the
// lookup, outside the lock.
int prepare(const char *adapter, plat::scsi_request *rq, plat_scsi_cmd **out, vmk_ScsiAdapter **ad,
            void **dev_data)
{
    // The record is taken before anything is checked, so each failure below has to retire it.
    plat_scsi_cmd *c = cmd_get();
    c->rq = rq;
    // The record's window is tried first, and 0 means the buffer did not fit, which sends it to
    // the table. A request without data maps nothing, so its 0 is not an error.
    c->ma = rq->len ? plat::ma_window_open(c->ma_win, rq->buf, rq->len) : 0;
    c->ma_in_table = rq->len && !c->ma;
    if (c->ma_in_table) c->ma = plat::ma_register(rq->buf, rq->len);
    c->ma_live = c->ma != 0;
    if (rq->len && !c->ma_live) {
        retire(c);
        return -ENOMEM;
    }
    build_sg(c, c->ma, rq->len, rq->sg_elem_max);
    int rc = 0;
    {
        std::shared_lock<std::shared_mutex> g(mu);
        plat_scsi_host *h = host_by_name(adapter);
        plat_scsi_path *p = h ? path_of(h, rq->channel, rq->target, rq->lun) : nullptr;
        // An adapter that leaves maxCmdLen at 0 gets the general limit. The check below applies
        // both limits, since an adapter's larger value must not let the copy run past the
        // command's cdb.
        const u32 max_cdb =
            h && h->adapter->maxCmdLen ? h->adapter->maxCmdLen : VMK_SCSI_MAX_CDB_LEN;
        // 0 means the adapter sets no limit on the number of elements.
        const u32 max_elems = h ? h->adapter->constraints.sgMaxEntries : 0;
        // The order matters: the later checks use the host and path that the earlier ones prove
        // present. A path still in discovery reads as missing, -ENXIO.
        if (!h)
            rc = -ENODEV;
        else if (!p)
            rc = -ENXIO;
        else if (rq->cdb_len == 0 || rq->cdb_len > max_cdb || rq->cdb_len > VMK_SCSI_MAX_CDB_LEN)
            rc = -EINVAL;
        else if (!may_send(*p, rq->cdb, !rq->is_read && rq->len))
            rc = -EACCES;
        else if (max_elems && c->sg.numElems > max_elems)
            rc = -E2BIG;
        if (rc == 0) {
            c->host_id = h->id;
            c->channel = rq->channel;
            c->target = rq->target;
            c->lun = rq->lun;
            // Raised under the same hold of the lock that found the path. From here until the
            // command finishes the path cannot be removed, so the adapter and device data stay
            // usable after the lock is dropped.
            h->in_flight.fetch_add(1, std::memory_order_relaxed);
            p->in_flight.fetch_add(1, std::memory_order_relaxed);
            *ad = h->adapter;
            *dev_data = p->dev_data;
        }
    }
    // Nothing was counted on this way out, so only the mapping and the record have to go back.
    if (rc) {
        retire(c);
        return rc;
    }
    vmk_ScsiCommand &cmd = c->cmd;
    // Clears what the record's last use left in the driver's view, the sense data and status
    // included.
    memset(&cmd, 0, sizeof(cmd));
    cmd.done = cmd_done;
    memcpy(cmd.cdb, rq->cdb, rq->cdb_len);
    cmd.cdbLen = rq->cdb_len;
    cmd.isReadCdb = rq->is_read;
    cmd.sgArray = &c->sg;
    cmd.sgIOArray = &c->sg_io;
    cmd.requiredDataLen = rq->required_len;
    cmd.cmdId = next_cmd_id.fetch_add(1, std::memory_order_relaxed);
    cmd.priv = c;
    // A reused record still reads st_done or st_refused up to here; without this store its first
    // completion would be reported as a second one.
    c->state.store(st_issued);
    // Set up anew on each submission, so a request that was already waited for can be sent again.
    init_completion(&rq->finished);
    rq->cmd = c;
    *out = c;
    return 0;
}

// A nonzero return means the request was rejected before the driver saw it and will not be
// finished: no callback, nothing to wait for. With 0 it is finished exactly once, even when the
// driver refuses it, and the refusal is then in issue_status.
int issue(const char *adapter, plat::scsi_request *rq, bool dump)
{
    plat_scsi_cmd *c;
    vmk_ScsiAdapter *ad;
    void *dev_data;
    int rc = prepare(adapter, rq, &c, &ad, &dev_data);
    if (rc) return rc;
    vmk_ScsiCommandFn fn = dump ? ad->dumpCommand : ad->command;
    // Stays in place when the adapter lacks the function, so the request takes the same way out as
    // one the driver refused.
    VMK_ReturnStatus st = VMK_NOT_SUPPORTED;
    if (fn) {
        // Saved and restored because a driver's callback may itself submit a command on this
        // thread.
        plat_scsi_cmd *outer = in_callback;
        in_callback = c;
        st = fn(ad->clientData, &c->cmd, dev_data);
        in_callback = outer;
    }
    rq->issue_status = st;
    // The driver took it, and cmd_done finishes the request; that may already have happened.
    if (st == VMK_OK) return 0;
    // Not taken: the command is the stack's again.
    {
        std::shared_lock<std::shared_mutex> g(mu);
        int prev = st_issued;
        // A driver may complete a command and still return an error. The exchange lets one side
        // win, so the request is not finished a second time.
        if (!c->state.compare_exchange_strong(prev, st_refused)) {
            scsi_error("command 0x%llx (opcode 0x%02x) refused (%s) after it was completed",
                       (unsigned long long)c->cmd.cmdId, c->cmd.cdb[0], vmk_StatusToString(st));
            return 0; // the completion already finished the request
        }
        // Outputs the driver left alone still hold prepare's zeroes, so a refused request can show
        // a good status with nothing moved; the reason is in issue_status.
        copy_out(c);
        uncount_locked(c, host_by_id(c->host_id));
    }
    retire(c);
    finish_request(rq);
    return 0;
}

VMK_ReturnStatus sg_copy(const vmk_SgArray *sg, u8 *buf, u64 len, bool to_sg)
{
    // A length beyond the list's total is refused before any byte moves; a shorter one is allowed
    // and ends partway. For 5000 bytes over two elements of 4096, 4096 and then 904 are copied.
    if (!sg || len > vmk_SgGetDataLen(sg)) return VMK_BAD_PARAM;
    u64 pos = 0;
    for (u32 i = 0; i < sg->numElems && pos < len; i++) {
        u64 n = std::min<u64>(sg->elem[i].length, len - pos);
        void *p = plat::ma_to_host(sg->elem[i].addr, n);
        // Elements before this one have already been copied and stay so.
        if (!p) return VMK_INVALID_ADDRESS;
        if (to_sg)
            memcpy(p, buf + pos, n);
        else
            memcpy(buf + pos, p, n);
        pos += n;
    }
    return VMK_OK;
}

u32 be16(const u8 *p)
{
    return (u32)p[0] << 8 | p[1];
}
u32 be32(const u8 *p)
{
    // The casts keep the top byte's shift out of the sign bit of int. Bytes 12 34 56 78 (hex) give
    // 0x12345678.
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}
u64 be64(const u8 *p)
{
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return (u64)be32(p) << 32 | be32(p + 4);
}
} // namespace

VMK_ReturnStatus vmk_NameFormat(vmk_Name *name, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(name->string, sizeof(name->string), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted without the terminator, so a result equal to the size
    // is already too long. The name then holds the cut text, still terminated.
    return n >= (int)sizeof(name->string) ? VMK_NAME_TOO_LONG : VMK_OK;
}

const char *vmk_NameToString(const vmk_Name *name)
{
    return name->string;
}

u64 vmk_SgGetDataLen(const vmk_SgArray *sg)
{
    u64 n = 0;
    // A null list counts as empty and gives 0.
    for (u32 i = 0; sg && i < sg->numElems; i++)
        n += sg->elem[i].length;
    return n;
}

VMK_ReturnStatus vmk_SgCopyTo(vmk_SgArray *sg, const void *buf, u64 len)
{
    // The cast drops const to fit the shared helper, which only reads `buf` in this direction.
    return sg_copy(sg, (u8 *)buf, len, true);
}

VMK_ReturnStatus vmk_SgCopyFrom(void *buf, const vmk_SgArray *sg, u64 len)
{
    return sg_copy(sg, (u8 *)buf, len, false);
}

// Decodes the start block and block count from a read, write or verify command. The outputs are
// written only on VMK_OK, and the length is checked against the opcode's form before its fields
// are read.
VMK_ReturnStatus vmk_ScsiGetLbaLbc(const u8 *cdb, u32 cdbLen, int, u64 *lba, u32 *lbc)
{
    if (!cdb || cdbLen < 1) return VMK_BAD_PARAM;
    switch (cdb[0]) {
    // The 6-byte form has a 21-bit address, whose top 5 bits are in byte 1, and a count byte where
    // 0 means 256. The bytes 08 01 02 03 00 00 give block 0x10203 and 256 blocks.
    case 0x08:
    case 0x0A:
        if (cdbLen < 6) return VMK_BAD_PARAM;
        *lba = (u64)(cdb[1] & 0x1F) << 16 | be16(cdb + 2);
        *lbc = cdb[4] ? cdb[4] : 256;
        return VMK_OK;
    // From this form on a count of 0 is returned as 0, with no special meaning.
    case 0x28:
    case 0x2A:
    case 0x2F:
        if (cdbLen < 10) return VMK_BAD_PARAM;
        *lba = be32(cdb + 2);
        *lbc = be16(cdb + 7);
        return VMK_OK;
    case 0xA8:
    case 0xAA:
        if (cdbLen < 12) return VMK_BAD_PARAM;
        *lba = be32(cdb + 2);
        *lbc = be32(cdb + 6);
        return VMK_OK;
    case 0x88:
    case 0x8A:
        if (cdbLen < 16) return VMK_BAD_PARAM;
        *lba = be64(cdb + 2);
        *lbc = be32(cdb + 10);
        return VMK_OK;
    default:
        return VMK_NOT_SUPPORTED;
    }
}

VMK_ReturnStatus vmk_ScsiAllocateAdapter(vmk_ScsiAdapter **adapter)
{
    auto *a = new (std::nothrow) vmk_ScsiAdapter();
    auto *h = new (std::nothrow) plat_scsi_host();
    // Deleting a null pointer does nothing, so this covers either allocation failing.
    if (!a || !h) {
        delete a;
        delete h;
        return VMK_NO_MEMORY;
    }
    std::unique_lock<std::shared_mutex> g(mu);
    h->adapter = a;
    h->id = next_host_id++;
    a->priv = h;
    // Listed at once but not registered, so lookups by name pass over it until
    // vmk_ScsiRegisterAdapter.
    hosts.push_back(h);
    *adapter = a;
    return VMK_OK;
}

void vmk_ScsiFreeAdapter(vmk_ScsiAdapter *adapter)
{
    if (!adapter) return;
    std::unique_lock<std::shared_mutex> g(mu);
    plat_scsi_host *h = adapter->priv;
    // Being unregistered also means having no paths: unregistering demands that, and scans only
    // add paths to registered adapters.
    if (h->registered) {
        g.unlock();
        scsi_error("adapter %s freed while registered", adapter->name.string);
        return;
    }
    hosts.erase(std::find(hosts.begin(), hosts.end(), h));
    delete h;
    delete adapter;
}

VMK_ReturnStatus vmk_ScsiRegisterAdapter(vmk_ScsiAdapter *adapter)
{
    // Only these are required. The dump, task management, ioctl and queue depth functions are
    // tested where they are used.
    if (!adapter || !adapter->name.string[0] || !adapter->command || !adapter->discover)
        return VMK_BAD_PARAM;
    std::unique_lock<std::shared_mutex> g(mu);
    // Names must be unique among registered adapters because requests are routed by name. An
    // adapter registered twice gets the same answer.
    if (adapter->priv->registered || host_by_name(adapter->name.string)) return VMK_EXISTS;
    adapter->priv->registered = true;
    return VMK_OK;
}

VMK_ReturnStatus vmk_ScsiUnregisterAdapter(vmk_ScsiAdapter *adapter)
{
    if (!adapter) return VMK_BAD_PARAM;
    std::unique_lock<std::shared_mutex> g(mu);
    plat_scsi_host *h = adapter->priv;
    if (!h->registered) return VMK_NOT_FOUND;
    // A path still in discovery counts too, which keeps the adapter registered while
    // vmk_ScsiScanAndClaimPaths calls the driver without the lock.
    if (!h->paths.empty()) return VMK_BUSY;
    h->registered = false;
    return VMK_OK;
}

u32 vmk_ScsiGetNumCompObjects()
{
    return comp_worlds.load();
}

// Works in two locked steps with the driver's discovery between them. The first inserts an
// unclaimed path to reserve the address; the second claims it or, if the driver declined, erases
// it.
VMK_ReturnStatus vmk_ScsiScanAndClaimPaths(const vmk_Name *adapterName, u32 channel, u32 target,
                                           u32 lun)
{
    vmk_ScsiAdapter *ad;
    {
        std::unique_lock<std::shared_mutex> g(mu);
        plat_scsi_host *h = host_by_name(adapterName->string);
        if (!h) return VMK_NOT_FOUND;
        if (scan_busy > 0) {
            scan_busy--;
            return VMK_BUSY;
        }
        ad = h->adapter;
        // An adapter that reports 0 channels or LUNs is taken to have one, so address 0 passes.
        if ((int)channel >= std::max(ad->channels, 1) || (int)lun >= std::max(ad->maxLUNs, 1))
            return VMK_BAD_PARAM;
        if (path_any(h, channel, target, lun)) return VMK_EXISTS;
        // While unclaimed it makes a second scan of the address return VMK_EXISTS and gives
        // vmk_ScsiSetPathXferLimit something to find, but no command can be sent to it.
        auto p = std::make_unique<plat_scsi_path>();
        p->channel = channel;
        p->target = target;
        p->lun = lun;
        p->dev_data = nullptr;
        p->xfer_limit = 0;
        p->claimed = false;
        p->uid = GLOBAL_ROOT_UID;
        p->gid = plat::SCSI_DISK_GID;
        p->mode = plat::SCSI_DISK_MODE;
        h->paths.push_back(std::move(p));
    }
    // The driver may sleep in discovery: no lock of ours is held.
    void *dev_data = nullptr;
    // The create step fills dev_data and the configure step, run only if create succeeded,
    // receives the same variable.
    VMK_ReturnStatus st = ad->discover(ad->clientData, VMK_SCSI_DISCOVER_CREATE_DEVICE,
                                       (int)channel, (int)target, (int)lun, &dev_data);
    if (st == VMK_OK)
        st = ad->discover(ad->clientData, VMK_SCSI_DISCOVER_CONFIGURE_DEVICE, (int)channel,
                          (int)target, (int)lun, &dev_data);
    std::unique_lock<std::shared_mutex> g(mu);
    // Still present: removal ignores unclaimed paths, and the adapter cannot be unregistered while
    // it has one.
    plat_scsi_path *p = path_any(ad->priv, channel, target, lun);
    if (st != VMK_OK) {
        erase_path(ad->priv, p);
        return st;
    }
    // Both change under the whole lock, so a lookup that sees the path claimed also sees its
    // device data.
    p->dev_data = dev_data;
    p->claimed = true;
    return VMK_OK;
}

// Returns false, with nothing changed, for an unknown or unclaimed path or one with commands in
// flight; the caller may try again once they finish.
bool vmk_ScsiRemovePath(vmk_ScsiAdapter *adapter, u32 channel, u32 target, u32 lun)
{
    void *dev_data;
    {
        std::unique_lock<std::shared_mutex> g(mu);
        plat_scsi_host *h = adapter->priv;
        plat_scsi_path *p = path_of(h, channel, target, lun);
        if (!p || p->in_flight) return false;
        dev_data = p->dev_data;
        // Taken out before the driver is told, so no new command can find the path while its
        // device is being destroyed. The driver is called without the lock, as in the scan.
        erase_path(h, p);
    }
    adapter->discover(adapter->clientData, VMK_SCSI_DISCOVER_DESTROY_DEVICE, (int)channel,
                      (int)target, (int)lun, &dev_data);
    return true;
}

VMK_ReturnStatus vmk_ScsiSetPathXferLimit(vmk_ScsiAdapter *adapter, u32 channel, u32 target,
                                          u32 lun, u64 bytes)
{
    std::unique_lock<std::shared_mutex> g(mu);
    // Discovery sets it before the path is claimed.
    plat_scsi_path *p = path_any(adapter->priv, channel, target, lun);
    if (!p) return VMK_NOT_FOUND;
    p->xfer_limit = bytes;
    return VMK_OK;
}

namespace plat
{
// Clears the whole request first, so channel, LUN, the element limit and the callback start at
// zero; set them after this call.
void scsi_request_init(scsi_request *rq, u32 target, const u8 *cdb, u32 cdb_len, void *buf, u32 len,
                       bool is_read)
{
    memset((void *)rq, 0, sizeof(*rq));
    rq->target = target;
    rq->cdb_len = cdb_len;
    // The copy is bounded by the field, while cdb_len keeps the caller's figure so that prepare
    // can refuse one that is too long.
    memcpy(rq->cdb, cdb, std::min<u32>(cdb_len, sizeof(rq->cdb)));
    rq->buf = buf;
    rq->len = len;
    rq->is_read = is_read;
    rq->required_len = 0;
    init_completion(&rq->finished);
}

int scsi_submit(const char *adapter, scsi_request *rq)
{
    return issue(adapter, rq, false);
}

void scsi_wait(scsi_request *rq)
{
    wait_for_completion(&rq->finished);
}

int scsi_run(const char *adapter, scsi_request *rq)
{
    // Cleared because finish_request signals `finished` only when there is no callback; with one
    // left in place the wait below would not end.
    rq->done = nullptr;
    int rc = scsi_submit(adapter, rq);
    // A rejected request is not signalled, so it must not be waited for.
    if (rc == 0) scsi_wait(rq);
    return rc;
}

// As scsi_run, but through the adapter's dumpCommand. Without one the call still returns 0, with
// VMK_NOT_SUPPORTED in issue_status.
int scsi_run_dump(const char *adapter, scsi_request *rq)
{
    rq->done = nullptr;
    int rc = issue(adapter, rq, true);
    if (rc == 0) scsi_wait(rq);
    return rc;
}

// Addresses channel 0 only. The driver's function runs after the lock is dropped, so it may sleep
// or complete commands, which takes the lock again.
VMK_ReturnStatus scsi_task_mgmt(const char *adapter, u32 target, u32 lun, vmk_ScsiTaskMgmt *tm)
{
    vmk_ScsiAdapter *ad;
    void *dev_data;
    {
        std::shared_lock<std::shared_mutex> g(mu);
        plat_scsi_host *h = host_by_name(adapter);
        plat_scsi_path *p = h ? path_of(h, 0, target, lun) : nullptr;
        if (!p || !h->adapter->taskMgmt) return VMK_NOT_FOUND;
        ad = h->adapter;
        dev_data = p->dev_data;
    }
    return ad->taskMgmt(ad->clientData, tm, dev_data);
}

// Access is judged by the open mode: O_RDONLY needs read permission, and any other mode needs both
// read and write. A denial returns VMK_FAILURE with -EACCES in drv_err, which may be null. The
// driver is called unlocked.
VMK_ReturnStatus scsi_ioctl(const char *adapter, u32 target, u32 lun, u32 file_flags, u32 cmd,
                            vmk_VA arg, u32 caller_size, s32 *drv_err)
{
    vmk_ScsiAdapter *ad;
    void *dev_data;
    {
        std::shared_lock<std::shared_mutex> g(mu);
        plat_scsi_host *h = host_by_name(adapter);
        plat_scsi_path *p = h ? path_of(h, 0, target, lun) : nullptr;
        if (!p || !h->adapter->ioctl) return VMK_NOT_FOUND;
        // An ioctl comes through an open node: opened as `file_flags` say.
        if (!may_open_node(*p, (file_flags & O_ACCMODE) == O_RDONLY ? 4u : 6u)) {
            if (drv_err) *drv_err = -EACCES;
            return VMK_FAILURE;
        }
        ad = h->adapter;
        dev_data = p->dev_data;
    }
    return ad->ioctl(ad->clientData, dev_data, file_flags, cmd, arg, caller_size, drv_err);
}

bool scsi_path_claimed(const char *adapter, u32 channel, u32 target, u32 lun)
{
    std::shared_lock<std::shared_mutex> g(mu);
    plat_scsi_host *h = host_by_name(adapter);
    return h && path_of(h, channel, target, lun);
}

// 0 stands both for a path with no limit set and for one that is missing or unclaimed.
u64 scsi_path_xfer_limit(const char *adapter, u32 channel, u32 target, u32 lun)
{
    std::shared_lock<std::shared_mutex> g(mu);
    plat_scsi_host *h = host_by_name(adapter);
    plat_scsi_path *p = h ? path_of(h, channel, target, lun) : nullptr;
    return p ? p->xfer_limit : 0;
}

// -1 means no such path on channel 0 or an adapter that cannot tell; otherwise the driver's answer
// is passed on.
int scsi_path_queue_depth(const char *adapter, u32 target, u32 lun)
{
    vmk_ScsiAdapter *ad;
    void *dev_data;
    {
        std::shared_lock<std::shared_mutex> g(mu);
        plat_scsi_host *h = host_by_name(adapter);
        plat_scsi_path *p = h ? path_of(h, 0, target, lun) : nullptr;
        if (!p || !h->adapter->queryDeviceQueueDepth) return -1;
        ad = h->adapter;
        dev_data = p->dev_data;
    }
    return ad->queryDeviceQueueDepth(ad->clientData, dev_data);
}

u32 scsi_in_flight(const char *adapter)
{
    std::shared_lock<std::shared_mutex> g(mu);
    plat_scsi_host *h = host_by_name(adapter);
    return h ? h->in_flight.load() : 0;
}

std::vector<scsi_path_info> scsi_paths()
{
    std::vector<scsi_path_info> out;
    std::shared_lock<std::shared_mutex> g(mu);
    for (plat_scsi_host *h : hosts) {
        if (!h->registered) continue;
        for (const auto &p : h->paths)
            if (p->claimed)
                out.push_back(
                    {h->adapter->name.string, p->channel, p->target, p->lun, p->xfer_limit});
    }
    // Hosts are kept in order of allocation and paths in order of scanning, so sorting makes the
    // result independent of both.
    std::sort(out.begin(), out.end(), [](const scsi_path_info &a, const scsi_path_info &b) {
        return std::tie(a.adapter, a.channel, a.target, a.lun) <
               std::tie(b.adapter, b.channel, b.target, b.lun);
    });
    return out;
}

int scsi_path_set_node(const char *adapter, u32 channel, u32 target, u32 lun, uid_t uid, gid_t gid,
                       unsigned mode)
{
    std::unique_lock<std::shared_mutex> g(mu);
    plat_scsi_host *h = host_by_name(adapter);
    plat_scsi_path *p = h ? path_of(h, channel, target, lun) : nullptr;
    if (!p) return -ENXIO;
    p->uid = uid;
    p->gid = gid;
    // Keeps the permission and set-id bits and drops a file type: 0100660 becomes 0660.
    // Permissions are checked per command, so the change applies from the next one sent.
    p->mode = mode & 07777u;
    return 0;
}

void scsi_set_completion_worlds(u32 n)
{
    comp_worlds.store(n);
}

// Each scan that names a registered adapter uses up one, whichever adapter that is; 0 ends the
// effect.
void scsi_set_scan_busy(int scans)
{
    std::unique_lock<std::shared_mutex> g(mu);
    scan_busy = scans;
}

std::vector<std::string> scsi_errors()
{
    std::lock_guard<std::mutex> g(err_mu);
    // Returns a copy, oldest first, so the caller can read it while new errors arrive.
    return {errors.begin(), errors.end()};
}

void scsi_errors_clear()
{
    std::lock_guard<std::mutex> g(err_mu);
    errors.clear();
}
} // namespace plat
