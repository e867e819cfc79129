// A module for end-to-end tests: a debug feature "ringtest" with a ring of
// 64-byte lines, into which init logs `lines` messages ("ringtest line N"),
// and a register "bytes" that reads as binary data: "ncx", a NUL, then the
// bytes 1 to 16.
#include "fmm_log.h"
#include "proc_reg.h"

namespace testmod_ring
{
namespace
{
// Builds a feature, then its ring, then a register on it, keeping all three in globals from load
// to unload. If a step fails, init undoes the earlier ones and returns the error; exit takes
// everything down in reverse. The loader reaches both through the exported descriptor.
plat_module *this_module_ptr;
int lines = 3;
ncxcommon::debugctrl *ctrl;
ncxcommon::proc_reg bytes_reg;

// The data has a NUL at its fourth byte, so the returned count, not a terminator, gives its
// length: 4 + 16 = 20 bytes, or `len` if that is smaller.
int show_bytes(ncxcommon::proc_reg *, char *buf, int len)
{
    int n = 0;
    for (char c : {'n', 'c', 'x', '\0'})
        if (n < len) buf[n++] = c;
    for (int i = 1; i <= 16 && n < len; i++)
        buf[n++] = (char)i;
    return n;
}

int mod_init()
{
    int err =
        ncxcommon::fmmdebug_register_impl("ringtest", 0x30, 3, 0, &ctrl, FMM_REVISION, nullptr);
    if (err) return err;
    // 4096 bytes at 64 per line make 64 lines, so a larger `lines` overwrites the oldest messages.
    err = ncxcommon::fmmdebug_init_dbuf_with_line_sz(ctrl, 4096, 64);
    if (err) {
        ncxcommon::fmmdebug_unregister(ctrl);
        return err;
    }
    err = ncxcommon::init_reg_single2(0, &bytes_reg, "bytes", 0, 0, ctrl, nullptr);
    if (err) {
        ncxcommon::fmmdebug_deinit_dbuf(ctrl);
        ncxcommon::fmmdebug_unregister(ctrl);
        return err;
    }
    // Set after init, to replace the default hex output.
    bytes_reg.show = show_bytes;
    for (int i = 1; i <= lines; i++)
        FMM_INFO(ctrl, "ringtest line %d\n", i);
    return 0;
}

void mod_exit()
{
    // Goes first, as removal waits for a read in progress that may still use the feature.
    ncxcommon::cleanup_some_registers2(&bytes_reg, 1);
    ncxcommon::fmmdebug_deinit_dbuf(ctrl);
    ncxcommon::fmmdebug_unregister(ctrl);
    ctrl = nullptr;
}

const plat_module_param params[] = {
    PLAT_PARAM(lines, PLAT_PARAM_INT, "messages init logs into the ring"),
};
const char *const requires_list[] = {"com.vmware.ncx 9.2.2.0", nullptr};

const plat_module_desc desc = {"testmod_ring",
                               mod_init,
                               mod_exit,
                               params,
                               ARRAY_SIZE(params),
                               nullptr,
                               requires_list,
                               &this_module_ptr,
                               "1.0",
                               "proprietary",
                               "test module with a ringed debug feature"};
} // namespace
} // namespace testmod_ring

PLAT_MODINFO(requires, "requires=com.vmware.ncx 9.2.2.0");

// C linkage keeps the symbol's name unmangled and default visibility exports it, so it can be
// looked up by name.
extern "C" __attribute__((visibility("default"))) const plat_module_desc *
plat_module_descriptor(void)
{
    return &testmod_ring::desc;
}
