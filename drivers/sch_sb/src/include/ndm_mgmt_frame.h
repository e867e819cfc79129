// The frame of a management-module-1 request, the same for both drivers:
// the length and version checks, the copy in, the drive name, the
// operation's range, the administrator's right for the operations that
// change a drive, and the copy back. Each generation gives its operations.
#pragma once

#include "plat/kernel.h"
#include "plat/seq_file.h"

#include "dm.h"

#include "../../include/sch_mgmt_req.h"

namespace NCX_NS
{

using namespace ncx_mgmt;

#define NDM_MGMT_OP_BIT(op) (1u << (op))

struct port_card;

// The operations whose whole buffer goes back when they succeed.
#define NDM_MGMT_ANSWER_OPS                                                                        \
    (NDM_MGMT_OP_BIT(NDM_MGMT_OP_GET_CONFIG) | NDM_MGMT_OP_BIT(NDM_MGMT_OP_GET_DIAG) |             \
     NDM_MGMT_OP_BIT(NDM_MGMT_OP_GET_PWR) | NDM_MGMT_OP_BIT(NDM_MGMT_OP_GET_TEMP))

struct ndm_mgmt_gen {
    u32 refused_ops; // answered -22 once the request passed its checks
    u32 admin_ops;   // need CAP_SYS_ADMIN
    // The cards the port layer has announced, by drive.
    port_card *const *active;
    // The operation on a kernel copy of the request: 0 or a negative errno.
    int (*run)(int drive, ndm_mgmt_request *r);
    // A further line when the diagnostics cannot be copied back, or null.
    const char *diag_copy_note;
};

// The management callback's work for one generation: 0 or a negative errno.
int ndm_mgmt_frame(const ndm_mgmt_gen *g, u64 addr, u64 len);

// "a" to "x": 0-23; anything else -1.
int ndm_mgmt_drive_of(const char *name);
// The name of a drive index: one letter below 26, else two.
void ndm_mgmt_drive_name(int drive, char out[4]);

inline u32 ndm_mgmt_rd32(const u8 *p, u32 off)
{
    u32 v;
    __builtin_memcpy(&v, p + off, 4);
    return v;
}
inline u64 ndm_mgmt_rd64(const u8 *p, u32 off)
{
    u64 v;
    __builtin_memcpy(&v, p + off, 8);
    return v;
}
inline void ndm_mgmt_wr32(u8 *p, u32 off, u32 v)
{
    __builtin_memcpy(p + off, &v, 4);
}
inline void ndm_mgmt_wr64(u8 *p, u32 off, u64 v)
{
    __builtin_memcpy(p + off, &v, 8);
}

// The device monitor's settings as operations 5 (power mode, limit) and 7
// (shutdown, warning, throttle thresholds) answer them.
void ndm_mgmt_put_dm_settings(u32 op, const device_monitor *dm, u8 *payload);
// The thresholds of operation 8 (shutdown, warning, throttle at 0, 4, 8;
// -1 keeps the monitor's): whether they are valid, with the values they
// come to in eff[] (the same order). A refusal is logged to `log` in the
// generation's form.
struct ndm_mgmt_log {
    ncxcommon::debugctrl *feature;
    char letter;
    u32 cat;
    const char *end; // before the line end
    const char *serial, *name;
};
bool ndm_mgmt_temp_valid(const u8 *payload, const dm_card_settings *cur, u32 eff[3],
                         const ndm_mgmt_log *log);

// The first lines the drive's "stats" register shows: bytes read, by DW,
// written and erased, then the I/O structures' allocations (allocated,
// freed, failed), their use (submitted, called back) and the early ones'
// allocations.
void ndm_show_io_totals(seq_file *m, const u64 v[12]);

} // namespace NCX_NS
