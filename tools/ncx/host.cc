// Boot and shutdown of the simulated host.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "commands.h"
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
} // namespace

void host_boot(bool quiet)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    plat::set_panic_handler(on_panic);
    plat::clock_set_mode(plat::clock_mode::real);
    plat::log_set_console(!quiet);
}

int host_shutdown()
{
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
    return rc;
}
} // namespace ncx
