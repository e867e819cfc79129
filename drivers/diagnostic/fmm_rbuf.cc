// Rings of log lines owned by debug features: set-up and release. The log
// gate writes them (fmmdebug.cc); reading them back through the register
// "dbuf" comes with the register tree.
#include "fmm_log.h"

namespace ncxcommon
{

namespace
{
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
    if (line_sz <= 0 || FMM_RING_PAGE % line_sz) {
        FMM_ERR(c, "dbuf line size of %d bytes not aligned at %d byte boundary.\n", line_sz,
                FMM_RING_PAGE);
        return -EINVAL;
    }
    // A line must hold its newline and terminator, and a nonzero ring at
    // least one page to record into.
    if (line_sz < 2 || (size && npages == 0)) return -EINVAL;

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
    return 0;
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

} // namespace ncxcommon
