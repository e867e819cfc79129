// What `ncx` alone shows: the host as an operator finds it.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "commands.h"
#include "plat/kernel.h"

namespace ncx
{

int default_scenario()
{
    printf("host: up\n");
    std::string dir = plat::module_dir();
    printf("module dir: %s\n", dir.c_str());

    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        // Shared libraries of the platform live beside the modules.
        if (e.path().extension() == ".so" && e.path().stem().string().rfind("lib", 0) != 0)
            found.push_back(e.path().stem().string());
    std::sort(found.begin(), found.end());
    for (const std::string &name : found)
        printf("module available: %s\n", name.c_str());
    if (found.empty()) printf("module available: none\n");

    return run_script("card list; insmod ncxcommon; cat /proc/ncxcommon; lsmod; rmmod ncxcommon");
}

} // namespace ncx
