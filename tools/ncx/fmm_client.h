// The user-space side of "ncx-fmm": what a management tool does with the
// device, as the ncx commands (reg, events, bus) issue it. Every call goes
// through the platform's open/ioctl with its buffers registered as user
// memory, so the module sees exactly what a tool would hand it.
#pragma once

#include <string>

#include "fmm_ioctl.h"
#include "plat/chrdev.h"

namespace ncx
{

// An open file of "ncx-fmm"; closed with the object.
class fmm_file
{
  public:
    explicit fmm_file(fmode_t mode = FMODE_READ | FMODE_WRITE);
    ~fmm_file();
    fmm_file(const fmm_file &) = delete;
    fmm_file &operator=(const fmm_file &) = delete;

    // The handle, or the negative errno of the open.
    int handle() const { return h_; }
    bool ok() const { return h_ >= 0; }
    // Gives up the handle (the caller closes it with plat::chrdev_close).
    int release();

  private:
    int h_;
};

// Register requests. Each opens the device for the call. 0 or the ioctl's
// negative errno; texts are what the register tree returned.
int fmm_features(std::string *out);
int fmm_list(const std::string &feature, const std::string &reg, std::string *out);
// Reads the whole register, `piece` bytes per request, continuing from the
// iterator until it ends.
int fmm_read(const std::string &feature, const std::string &reg, std::string *out,
             size_t piece = FMM_PROC_MAX_BUF);
// The ioctl's result: what the register's write returned (often the length).
int fmm_write(const std::string &feature, const std::string &reg, const std::string &text);
// One register request on an open file, as given; `buf` of req.len bytes
// (its address is filled in). The ioctl's result.
long fmm_proc_request(int handle, fmm_proc_req *req, void *buf);

// A management request for `module` with the module's own request record in
// `buffer` (read and written by the module). The ioctl's result.
int fmm_mgmt_request(u32 module, void *buffer, size_t len);

// Asynchronous events on an open file.
int fmm_event_register(int handle);
int fmm_event_unregister(int handle);
int fmm_event_post(int handle, u32 type, u32 subtype, const void *payload, size_t len);
struct fmm_event_msg {
    u32 type = 0;
    u32 subtype = 0;
    std::string payload; // what was delivered (at most the buffer asked for)
};
// Waits for an event; a signal to the waiting thread ends it with -EINTR.
int fmm_event_fetch(int handle, size_t buflen, fmm_event_msg *out);

} // namespace ncx
