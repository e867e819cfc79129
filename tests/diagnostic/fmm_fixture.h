// The common module with submodule `d` loaded, and requests to "ncx-fmm" as
// user space sends them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common_fixture.h"
#include "fmm_client.h"
#include "fmm_log.h"

namespace ncx_test
{

// What a request left behind. `iterator` and `len` are read from the record after the call, and
// `text` stays empty for writes and for failed requests.
struct reg_reply {
    long rc;
    std::string text;
    u64 iterator;
    u64 len;
};

class fmm_test : public common_module
{
  protected:
    void TearDown() override
    {
        // Derived fixtures remove their own registers before calling this, since a register holds
        // a reference on its feature. The ring goes first for the same reason: it has a "dbuf"
        // register of its own.
        for (auto *c : features_) {
            ncxcommon::fmmdebug_deinit_dbuf(c);
            EXPECT_EQ(ncxcommon::fmmdebug_unregister(c), 0);
        }
        common_module::TearDown();
    }

    // Registers a feature with severity threshold 5 and, if `ring` is not 0, a ring of that many
    // bytes cut into lines of `line` bytes. TearDown unregisters it, so callers keep the pointer
    // but don't free it.
    ncxcommon::debugctrl *feature(const char *name, int ring = 0, int line = 128)
    {
        ncxcommon::debugctrl *c = nullptr;
        EXPECT_EQ(ncxcommon::fmmdebug_register_impl(name, 0x21, 5, 0, &c, FMM_REVISION, nullptr),
                  0);
        // Recorded before the ring is set up, so a ring that fails still leaves the feature to be
        // unregistered.
        if (c) features_.push_back(c);
        if (c && ring) {
            EXPECT_EQ(ncxcommon::fmmdebug_init_dbuf_with_line_sz(c, ring, line), 0);
        }
        return c;
    }

    // Zeroes the record before filling it, and snprintf cuts a long name to its field with a
    // terminator. Requests wait for a busy register unless the caller clears `blocking`.
    static fmm_proc_req make(u32 op, const char *feature, const char *reg, u64 len, u64 iter = 0)
    {
        fmm_proc_req req;
        memset(&req, 0, sizeof(req));
        req.version = FMM_REQ_VERSION;
        req.op = op;
        snprintf(req.feature, sizeof(req.feature), "%s", feature);
        snprintf(req.reg_name, sizeof(req.reg_name), "%s", reg);
        req.len = len;
        req.iterator = iter;
        req.blocking = 1;
        return req;
    }

    // One register request through a fresh open file. For 'w', `text` is
    // what is written.
    static reg_reply send(fmm_proc_req req, const std::string &text = "",
                          fmode_t mode = FMODE_READ | FMODE_WRITE)
    {
        ncx::fmm_file f(mode);
        EXPECT_TRUE(f.ok()) << f.handle();
        // One byte more than the request's length, so data() is usable even for length 0; the 0x7f
        // filling makes bytes that were never written stand out.
        std::vector<char> buf(req.len + 1, '\x7f');
        if (req.op == FMM_PROC_WRITE)
            memcpy(buf.data(), text.data(), std::min(text.size(), buf.size()));
        long rc = ncx::fmm_proc_request(f.handle(), &req, buf.data());
        reg_reply r{rc, "", req.iterator, req.len};
        // `req.len` is now the length of the result. The text is taken by length, so a terminator
        // that is part of a listing stays in it.
        if (rc >= 0 && req.op != FMM_PROC_WRITE) r.text.assign(buf.data(), req.len);
        return r;
    }

    static reg_reply read(const char *feature, const char *reg, u64 len = FMM_PROC_MAX_BUF,
                          u64 iter = 0)
    {
        return send(make(FMM_PROC_READ, feature, reg, len, iter));
    }

    static long write(const char *feature, const char *reg, const std::string &text)
    {
        return send(make(FMM_PROC_WRITE, feature, reg, text.size()), text).rc;
    }

  private:
    std::vector<ncxcommon::debugctrl *> features_;
};

} // namespace ncx_test
