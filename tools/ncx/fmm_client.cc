// The user-space side of "ncx-fmm".
#include "fmm_client.h"

#include <cstring>
#include <vector>

#include "plat/uaccess.h"

namespace ncx
{

// A failed open is kept as a negative h_; callers test ok() and return handle() as their error.
fmm_file::fmm_file(fmode_t mode) : h_(plat::chrdev_open(FMM_DEVICE_NAME, mode)) {}

fmm_file::~fmm_file()
{
    if (h_ >= 0) plat::chrdev_close(h_);
}

int fmm_file::release()
{
    // The -EBADF left behind keeps the destructor from closing a handle the caller now owns, and
    // makes ok() false.
    int h = h_;
    h_ = -EBADF;
    return h;
}

namespace
{
// The request records carry addresses as 64-bit numbers.
u64 addr_of(const void *p)
{
    return (u64)(uintptr_t)p;
}

// A request record with version, operation and names filled in.
fmm_proc_req make_req(u32 op, const std::string &feature, const std::string &reg, u64 len)
{
    fmm_proc_req req;
    // Zeroes what is not set below, so a request starts at iterator 0.
    memset(&req, 0, sizeof(req));
    req.version = FMM_REQ_VERSION;
    req.op = op;
    // A name longer than its field is cut to fit and stays terminated.
    snprintf(req.feature, sizeof(req.feature), "%s", feature.c_str());
    snprintf(req.reg_name, sizeof(req.reg_name), "%s", reg.c_str());
    req.len = len;
    req.blocking = 1;
    return req;
}

// A listing or read: the text of one request.
int text_request(u32 op, const std::string &feature, const std::string &reg, std::string *out)
{
    fmm_file f(FMODE_READ);
    if (!f.ok()) return f.handle();
    std::vector<char> buf(FMM_PROC_MAX_BUF);
    fmm_proc_req req = make_req(op, feature, reg, buf.size());
    long r = fmm_proc_request(f.handle(), &req, buf.data());
    if (r < 0) return (int)r;
    // Ends at the first NUL or at the length the request came back with, whichever is first.
    out->assign(buf.data(), strnlen(buf.data(), req.len));
    return 0;
}
} // namespace

// req->len must hold the size of buf on entry, as it sizes the registration. Both registrations
// last until the ioctl has returned.
long fmm_proc_request(int handle, fmm_proc_req *req, void *buf)
{
    plat::user_buffer urec(req, sizeof(*req));
    plat::user_buffer ubuf(buf, req->len);
    req->buf = addr_of(buf);
    return plat::chrdev_ioctl(handle, FMM_IOC_PROC, (unsigned long)addr_of(req));
}

int fmm_features(std::string *out)
{
    return text_request(FMM_PROC_DIR, "", "", out);
}

int fmm_list(const std::string &feature, const std::string &reg, std::string *out)
{
    return text_request(FMM_PROC_LIST, feature, reg, out);
}

// Replaces *out and appends one piece per request. If a later request fails, the pieces already
// read stay in *out.
int fmm_read(const std::string &feature, const std::string &reg, std::string *out, size_t piece)
{
    fmm_file f(FMODE_READ);
    if (!f.ok()) return f.handle();
    std::vector<char> buf(piece);
    out->clear();
    u64 iter = 0;
    do {
        // Built anew each round, because the ioctl changes len and the iterator. If the first
        // answer moves the iterator from 0 to 4096 and the second to FMM_PROC_ITER_END, two
        // requests read the register.
        fmm_proc_req req = make_req(FMM_PROC_READ, feature, reg, buf.size());
        req.iterator = iter;
        long r = fmm_proc_request(f.handle(), &req, buf.data());
        if (r < 0) return (int)r;
        // Every byte the register gave: a binary register holds NULs.
        out->append(buf.data(), (size_t)req.len);
        // An iterator that does not move on would repeat forever.
        if (req.iterator != FMM_PROC_ITER_END && req.iterator <= iter) return -EIO;
        iter = req.iterator;
    } while (iter != FMM_PROC_ITER_END);
    return 0;
}

int fmm_write(const std::string &feature, const std::string &reg, const std::string &text)
{
    fmm_file f;
    if (!f.ok()) return f.handle();
    // A writable copy of exactly the text's bytes; no terminating NUL is sent.
    std::vector<char> buf(text.begin(), text.end());
    fmm_proc_req req = make_req(FMM_PROC_WRITE, feature, reg, buf.size());
    return (int)fmm_proc_request(f.handle(), &req, buf.data());
}

int fmm_mgmt_request(u32 module, void *buffer, size_t len)
{
    fmm_file f;
    if (!f.ok()) return f.handle();
    fmm_mgmt_req req = {FMM_REQ_VERSION, module, addr_of(buffer), len};
    // The record and the module's buffer are separate memory, so each needs its own registration.
    plat::user_buffer urec(&req, sizeof(req));
    plat::user_buffer ubuf(buffer, len);
    return (int)plat::chrdev_ioctl(f.handle(), FMM_IOC_MGMT, (unsigned long)addr_of(&req));
}

int fmm_event_register(int handle)
{
    return (int)plat::chrdev_ioctl(handle, FMM_IOC_EVENT_REGISTER, 0);
}

int fmm_event_unregister(int handle)
{
    return (int)plat::chrdev_ioctl(handle, FMM_IOC_EVENT_UNREGISTER, 0);
}

// The handle stays the caller's, and the payload need only live until the call returns.
int fmm_event_post(int handle, u32 type, u32 subtype, const void *payload, size_t len)
{
    fmm_event ev = {FMM_REQ_VERSION, type, subtype, 0, len, addr_of(payload)};
    plat::user_buffer urec(&ev, sizeof(ev));
    plat::user_buffer upay(payload, len);
    return (int)plat::chrdev_ioctl(handle, FMM_IOC_EVENT_PUT, (unsigned long)addr_of(&ev));
}

int fmm_event_fetch(int handle, size_t buflen, fmm_event_msg *out)
{
    // No event is longer than the payload cap: a larger buffer would only
    // cost memory.
    if (buflen > FMM_EVENT_MAX_PAYLOAD) buflen = FMM_EVENT_MAX_PAYLOAD;
    // At least one byte, so the address is valid even for a buflen of 0; the request still states
    // 0.
    std::vector<char> buf(buflen ? buflen : 1);
    fmm_event ev = {FMM_REQ_VERSION, 0, 0, 0, buflen, addr_of(buf.data())};
    plat::user_buffer urec(&ev, sizeof(ev));
    plat::user_buffer ubuf(buf.data(), buf.size());
    int r = (int)plat::chrdev_ioctl(handle, FMM_IOC_EVENT_GET, (unsigned long)addr_of(&ev));
    if (r < 0) return r;
    out->type = ev.type;
    out->subtype = ev.subtype;
    // ev.len may come back larger than the buffer: with buflen 100 and ev.len 300, 100 bytes are
    // kept.
    out->payload.assign(buf.data(), ev.len < buflen ? ev.len : buflen);
    return 0;
}

} // namespace ncx
