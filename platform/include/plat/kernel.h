// Everything a module of this system needs from the platform core.
#pragma once

#include "plat/types.h"
#include "plat/list.h"
#include "plat/sync.h"
#include "plat/clock.h"
#include "plat/sched.h"
#include "plat/wait.h"
#include "plat/mem.h"
#include "plat/log.h"
#include "plat/panic.h"
#include "plat/fault.h"
#include "plat/module.h"
