// The third-generation driver module: its descriptor, its entry and exit,
// and the init and exit of each submodule of its stack.
#pragma once

#include "ncx_module_self.h"
#include "plat/kernel.h"

namespace ncxv3
{
extern const plat_module_desc ncxv3_module_desc;

int init_module(void);
void cleanup_module(void);
int v3_multi_mega_module_init(void);
void v3_multi_mega_module_exit(void);

// `p` "ncxport": port layer.
int flash_module_init(void);
void flash_module_shutdown(void);
// `m` and `E` come with the shared code (ncx_module_self.h).
// `s` "ncxsch": scheduler.
int ndm_module_init(void);
void ndm_module_exit(void);
// `D` "ncxdrive": FTL and block devices.
int fmm_module_init(void);
void fmm_module_exit(void);
// Before a reload takes `D` down: -EBUSY while a device file of a zone is
// open; otherwise 0, and new opens are refused until the exit (or the
// resume, when the reload is refused after all).
int fmm_module_quiesce(void);
void fmm_module_resume(void);
// Tests: the FTL instance of the zone named `zone` while it is up, else
// null; valid until the zone goes down.
struct ftl_instance;
ftl_instance *fmm_zone_instance(const char *zone);
} // namespace ncxv3
