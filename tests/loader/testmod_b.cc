// A module that needs testmod_a's namespace and calls its export.
#include "testmod_a.h"

namespace testmod_b
{
namespace
{
plat_module *this_module_ptr;

int mod_init()
{
    // Logs the total after the addition: a counter at 0 prints 1.
    printk(KERN_INFO "testmod_b: init counter=%d\n", testmod_a_counter_add(1));
    return 0;
}

void mod_exit()
{
    printk(KERN_INFO "testmod_b: exit\n");
}

// The null ends the list. The string equals the one in testmod_a's desc.
const char *const requires_list[] = {"com.example.test 1.0", nullptr};
} // namespace

// A const at namespace scope is local to its file by default; this declaration lets
// testmod_b_entry.cc link to it.
extern const plat_module_desc desc;
const plat_module_desc desc = {"testmod_b",
                               mod_init,
                               mod_exit,
                               nullptr,
                               0,
                               nullptr,
                               requires_list,
                               &this_module_ptr,
                               "1.0",
                               "proprietary",
                               "loader test module that needs testmod_a"};
} // namespace testmod_b
