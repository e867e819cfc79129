// Loading and unloading modules.
#include <malloc.h>

#include <cstdio>

#include "commands.h"
#include "plat/kernel.h"

namespace ncx
{
namespace
{

int cmd_insmod(const args_t &args)
{
    if (!check_args(args, 2, SIZE_MAX)) return 1;
    std::vector<std::string> params(args.begin() + 2, args.end());
    std::string why;
    int err = plat::module_insert(args[1], params, &why);
    if (err)
        return fail("insmod %s: %s: %s", args[1].c_str(), errno_text(err).c_str(), why.c_str());
    printf("module %s: loaded\n", args[1].c_str());
    return 0;
}

int cmd_rmmod(const args_t &args)
{
    if (!check_args(args, 2, 2)) return 1;
    std::string why;
    int err = plat::module_remove(args[1], &why);
    if (err) return fail("rmmod %s: %s: %s", args[1].c_str(), errno_text(err).c_str(), why.c_str());
    // The C library keeps what the module and its threads freed resident, in
    // every thread's arena, and each load brings new threads: a script that
    // loads and unloads for hours would grow without end. Given back here,
    // it stays near the size of one load (tools/ncx/README.md).
    malloc_trim(0);
    printf("module %s: unloaded\n", args[1].c_str());
    return 0;
}

int cmd_lsmod(const args_t &args)
{
    if (!check_args(args, 1, 1)) return 1;
    auto mods = plat::module_list();
    if (mods.empty()) printf("modules: none\n");
    for (const auto &m : mods) {
        std::string by;
        for (const std::string &u : m.used_by)
            by += (by.empty() ? "" : ",") + u;
        printf("module %s: use %d, heap %zu/%zu, used by %s\n", m.name.c_str(), m.use_count,
               m.heap_used, m.heap_max, by.empty() ? "-" : by.c_str());
    }
    return 0;
}

const command_group modules{{
    {"insmod", "insmod NAME [PARAM=VALUE ...]", "load module NAME.so from the module dir",
     cmd_insmod},
    {"rmmod", "rmmod NAME", "unload a module", cmd_rmmod},
    {"lsmod", "lsmod", "list loaded modules: use count, heap used/max, users", cmd_lsmod},
}};

} // namespace
} // namespace ncx
