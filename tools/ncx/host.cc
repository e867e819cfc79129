// Boot and shutdown of the simulated host.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "card/host.h"
#include "commands.h"
#include "plat/chrdev.h"
#include "plat/cred.h"
#include "plat/kernel.h"

namespace ncx
{
namespace
{
void on_panic(const char *text)
{
    printf("panic: %s\n", text);
    fflush(stdout);
    fflush(stderr);
    // Other threads may still run module code: leave without destructors.
    _exit(2);
}

// The host and its cards lose power together: nothing runs on, the card
// images hold what powered-off cards hold, the next run is the reboot.
void on_power_loss(const std::string &where)
{
    printf("power lost: %s\n", where.c_str());
    fflush(stdout);
    fflush(stderr);
    _exit(3);
}
} // namespace

int host_boot(bool quiet)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    plat::set_panic_handler(on_panic);
    ncxcard::host_set_power_loss(on_power_loss);
    plat::clock_set_mode(plat::clock_mode::real);
    plat::log_set_console(!quiet);
    // The host's own card lives in ./ncx-host, so it survives between runs.
    std::string why;
    if (ncxcard::host_boot("ncx-host", &why) < 0) return fail("ncx-host: %s", why.c_str());
    return 0;
}

int host_shutdown()
{
    // As a process exit would: close the device files commands left open.
    plat::chrdev_close_all();
    // What is left is the host's to take down, not the operator's.
    plat::set_current_cred(plat::root_cred());
    // Parks made from here on (a frozen card found while shutting down)
    // return at once, so the process always ends.
    plat::host_stopping_scope stopping;
    plat::release_parks();
    int rc = 0;
    auto mods = plat::module_list();
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) {
        std::string why;
        int err = plat::module_remove(it->name, &why);
        if (err && err != -ENOENT)
            rc = fail("shutdown: cannot unload %s: %s", it->name.c_str(), why.c_str());
    }
    plat::release_parks();
    disarm_timed_cuts();
    ncxcard::host_remove_all();
    return rc;
}
} // namespace ncx
