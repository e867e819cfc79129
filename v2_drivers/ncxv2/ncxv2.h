// The second-generation driver module: its descriptor, its entry and exit,
// and the init and exit of each submodule of its stack.
#pragma once

#include "ncx_module_self.h"
#include "plat/kernel.h"

namespace ncxv2
{
extern const plat_module_desc ncxv2_module_desc;

int init_module(void);
void cleanup_module(void);
int v2_multi_mega_module_init(void);
void v2_multi_mega_module_exit(void);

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
} // namespace ncxv2
