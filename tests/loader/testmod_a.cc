/*
 * Drives a loader from a module whose parameters choose how its init and exit behave: succeed,
 * return a given error, panic, leak or park. desc ties together the entry points, the parameter
 * table and the slot that self() reads. Init can take one heap block and then publishes a /proc
 * entry whose handlers show greeting and note and replace note. Exit removes that entry before it
 * deals with the block. Apart from this cycle, testmod_a_counter_add keeps a running total for its
 * callers.
 */
#include <cstdio>
#include <cstring>

#include "plat/proc.h"
#include "testmod_a.h"

namespace testmod_a
{
namespace
{
plat_module *this_module_ptr;
char default_greeting[] = "hello";
int fail_init;
int alloc_in_init;
bool leak;
bool park_in_exit;
bool panic_in_init;
int heap_initial = 262144;
int heap_max = 1073741824;
int init_calls; // shows whether the module's state survives an unload
int counter;
// Null unless init allocated it, so the kfree calls below may get null, which kfree accepts.
void *block;
// Kept where the leak checker sees it: nothing reads it, and an optimiser
// would drop a plain store.
void *volatile leaked;
char note[64];

int proc_read(char *page, char **, long, int count, int *eof, void *)
{
    *eof = 1;
    return snprintf(page, count, "greeting: %s\nnote: %s\n", greeting, note);
}

// Keeps the text written, without its newline.
int proc_write(struct file *, const char __user *buffer, unsigned long count, void *)
{
    // The text buffer holds 64 bytes, so 63 is the longest write taken: the last zero byte stays
    // as the terminator strcspn relies on.
    if (count >= sizeof note) return -EINVAL;
    char text[sizeof note] = {};
    if (copy_from_user(text, buffer, count)) return -EFAULT;
    // Cuts at the first newline, so "hi\nyo" is kept as "hi"; with no newline it rewrites the
    // terminator already there.
    text[strcspn(text, "\n")] = '\0';
    // note changes only after the copy has succeeded, so a failed write leaves the old text.
    memcpy(note, text, sizeof note);
    return (int)count;
}

int mod_init()
{
    // Counted before any early return, so failed inits count too.
    init_calls++;
    printk(KERN_INFO "testmod_a: init greeting=%s given=%d count=%d size=%lu verbose=%d calls=%d\n",
           greeting, greeting_given, count, size, verbose, init_calls);
    if (panic_in_init) vmk_PanicWithModuleID(0, "testmod_a: asked to panic");
    if (alloc_in_init) {
        block = kmalloc(alloc_in_init, GFP_KERNEL);
        if (!block) return -ENOMEM;
    }
    if (fail_init) {
        kfree(block);
        block = nullptr;
        return fail_init;
    }
    proc_dir_entry *e = create_proc_entry("testmod_a", 0644, nullptr);
    if (!e) {
        kfree(block);
        block = nullptr;
        return -ENOMEM;
    }
    e->read_proc = proc_read;
    e->write_proc = proc_write;
    return 0;
}

void mod_exit()
{
    // The log shows whether a reference can still be had during exit; one that was granted is put
    // back at once.
    bool got = try_module_get(THIS_MODULE);
    printk(KERN_INFO "testmod_a: exit get=%d\n", got);
    if (got) module_put(THIS_MODULE);
    remove_proc_entry("testmod_a", nullptr);
    note[0] = '\0';
    // At this point the /proc entry is gone but the block is still held.
    if (park_in_exit)
        plat::park_thread("testmod_a: frozen at exit");
    if (leak)
        leaked = block;
    else
        kfree(block);
    block = nullptr;
}

const plat_module_param params[] = {
    PLAT_PARAM_GIVEN(greeting, PLAT_PARAM_CHARP, "text shown at init", greeting_given),
    PLAT_PARAM(count, PLAT_PARAM_INT, "a signed integer"),
    PLAT_PARAM(size, PLAT_PARAM_ULONG, "an unsigned long"),
    PLAT_PARAM(verbose, PLAT_PARAM_BOOL, "a flag"),
    PLAT_PARAM(fail_init, PLAT_PARAM_INT, "init returns this when nonzero"),
    PLAT_PARAM(alloc_in_init, PLAT_PARAM_INT, "bytes init takes from the heap"),
    PLAT_PARAM(leak, PLAT_PARAM_BOOL, "exit keeps its block"),
    PLAT_PARAM(park_in_exit, PLAT_PARAM_BOOL, "exit parks its thread, as a frozen card does"),
    PLAT_PARAM(panic_in_init, PLAT_PARAM_BOOL, "init panics the host"),
    PLAT_PARAM(heap_initial, PLAT_PARAM_INT, "initial heap size"),
    PLAT_PARAM(heap_max, PLAT_PARAM_INT, "heap limit"),
};
} // namespace

// The header declares these, so the functions above can use them before they are defined.
char *greeting = default_greeting;
bool greeting_given;
int count = 1;
unsigned long size = 7;
bool verbose;

plat_module *self()
{
    return this_module_ptr;
}

const plat_module_desc desc = {"testmod_a",
                               mod_init,
                               mod_exit,
                               params,
                               ARRAY_SIZE(params),
                               "com.example.test 1.0",
                               nullptr,
                               &this_module_ptr,
                               "1.0",
                               "proprietary",
                               "loader test module"};
} // namespace testmod_a

extern "C" __attribute__((visibility("default"))) int testmod_a_counter_add(int n)
{
    return testmod_a::counter += n;
}
