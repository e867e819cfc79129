// Rings of log lines owned by debug features and their register "dbuf"; the
// names of boot drives shared by both drivers. The log gate writes the rings
// (fmmdebug.cc).
#include <cstring>

#include "fmm_log.h"

namespace ncxcommon
{

namespace
{
constexpr int drive_names = 26; // 'a' to 'z'

u64 drive_bitmap;
DEFINE_SPINLOCK(name_lock);

int fmmdebug_init_dbuf_internal(debugctrl *c, int size, int line_sz)
{
    if (!c) return -EINVAL;
    if (size < 0 || (size & (size - 1))) {
        FMM_ERR(c, "Inavlid request, the requested size %d is not a power of 2.\n", size);
        return -EINVAL;
    }
    unsigned npages = (unsigned)size / FMM_RING_PAGE;
    if (npages > FMM_RING_MAX_PAGES) {
        FMM_ERR(c, "Inavlid request, asked for %u buffers, max possible %u.\n", npages,
                (unsigned)FMM_RING_MAX_PAGES);
        return -EINVAL;
    }
    // A line holds at least its newline and terminator.
    if (line_sz < 2 || FMM_RING_PAGE % line_sz) {
        FMM_ERR(c, "dbuf line size of %d bytes not aligned at %d byte boundary.\n", line_sz,
                FMM_RING_PAGE);
        return -EINVAL;
    }
    // A ring records into whole pages; less than one would record into none.
    if (size && npages == 0) {
        FMM_ERR(c, "Inavlid request, the requested size %d is below one page of %d bytes.\n", size,
                FMM_RING_PAGE);
        return -EINVAL;
    }
    if (c->rb_npages || c->dbuf.owner) return -EEXIST;

    for (unsigned i = 0; i < npages; i++) {
        c->rb_pages[i] = (char *)kzalloc(FMM_RING_PAGE, GFP_KERNEL);
        if (!c->rb_pages[i]) {
            cleanup_rbuf_memory(c, (int)i);
            return -ENOMEM;
        }
    }
    c->rb_npages = (int)npages;
    c->rb_line = line_sz;
    c->rb_pos = 0;
    __atomic_store_n(&c->rb_size, size, __ATOMIC_RELEASE);

    int err = init_reg_single2(0, &c->dbuf, "dbuf", 0, 0x101, c, c);
    if (err) {
        cleanup_rbuf_memory(c, c->rb_npages);
        return err;
    }
    c->dbuf.seq_show = rd_rbuf;
    c->dbuf.items = size / line_sz;
    return 0;
}

// Index of a drive name: "a".."z" give 0-25, two letters 26 and up, else -1.
int drive_name_index(const char *name)
{
    if (!name) return -1;
    auto lower = [](char ch) { return ch >= 'a' && ch <= 'z'; };
    if (lower(name[0]) && name[1] == '\0') return name[0] - 'a';
    if (lower(name[0]) && lower(name[1]) && name[2] == '\0')
        return 26 * (name[0] - 'a' + 1) + (name[1] - 'a');
    return -1;
}
} // namespace

int fmmdebug_init_dbuf(debugctrl *c, int size)
{
    return fmmdebug_init_dbuf_with_line_sz(c, size, FMM_RING_LINE_DEFAULT);
}

int fmmdebug_init_dbuf_with_line_sz(debugctrl *c, int size, int line_sz)
{
    return fmmdebug_init_dbuf_internal(c, size, line_sz);
}

void cleanup_rbuf_memory(debugctrl *c, int npages)
{
    // Stop the gate from recording before the pages go.
    __atomic_store_n(&c->rb_size, 0, __ATOMIC_RELEASE);
    for (int i = npages - 1; i >= 0; i--) {
        kfree(c->rb_pages[i]);
        c->rb_pages[i] = nullptr;
    }
    c->rb_npages = 0;
}

void fmmdebug_deinit_dbuf(debugctrl *c)
{
    if (!c) return;
    cleanup_some_registers2(&c->dbuf, 1);
    cleanup_rbuf_memory(c, c->rb_npages);
}

int rd_rbuf(seq_file *m, proc_reg *reg, u64 *iter)
{
    auto *c = (debugctrl *)reg->data;
    int size = __atomic_load_n(&c->rb_size, __ATOMIC_ACQUIRE);
    if (!size) {
        *iter = REG_ITER_END;
        return 0;
    }
    int line_sz = c->rb_line;
    // Start four lines past the newest: the lines that messages logged
    // during the read overwrite come last.
    if (*iter == 0) c->rb_rdstart = __atomic_load_n(&c->rb_pos, __ATOMIC_RELAXED) + 4 * line_sz;
    u64 pos = ((u64)(unsigned)c->rb_rdstart + *iter * (u64)line_sz) & (u64)(size - 1);
    char line[FMM_RING_PAGE];
    fmm_ring_copy(line, c->rb_pages[pos / FMM_RING_PAGE] + pos % FMM_RING_PAGE, line_sz);
    line[line_sz - 1] = '\0';
    seq_puts(m, line);
    return 0;
}

int fmmdebug_get_boot_drive_name(const char *hint, char *out)
{
    int idx = drive_name_index(hint);
    if (idx < 0 || idx >= drive_names) return -EINVAL;
    spin_lock(&name_lock);
    for (int n = idx; n < drive_names; n++) {
        if (drive_bitmap & (1ull << n)) continue;
        drive_bitmap |= 1ull << n;
        spin_unlock(&name_lock);
        out[0] = (char)('a' + n);
        out[1] = '\0';
        return 0;
    }
    spin_unlock(&name_lock);
    return -EINVAL;
}

void fmmdebug_put_boot_drive_name(const char *name)
{
    int idx = drive_name_index(name);
    if (idx < 0 || idx >= drive_names) return;
    spin_lock(&name_lock);
    drive_bitmap &= ~(1ull << idx);
    spin_unlock(&name_lock);
}

void fmm_rbuf_module_reset(void)
{
    spin_lock(&name_lock);
    drive_bitmap = 0;
    spin_unlock(&name_lock);
}

} // namespace ncxcommon
