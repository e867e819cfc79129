// What a port test checks at its end, on either generation: nothing of the
// port layer is left (no card listed or named, no feature, no NOR device)
// and the module's heap and the DMA mappings are back where they started.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "enor.h"
#include "fmm_debug.h"
#include "gw.h"
#include "plat/dma.h"
#include "plat/module.h"
#include "port_init.h"

namespace ncx_test
{
inline size_t heap_of(const std::string &name)
{
    for (const auto &m : plat::module_list())
        if (m.name == name) return m.heap_used;
    return 0;
}

inline bool port_nothing_left(const char *module, size_t heap0, size_t dma0)
{
    using namespace NCX_NS;
    bool ok = true;
    for (u32 id = 0; id < PORT_MAX_DRIVES; id++) {
        if (find_gateway_by_id(id) || name_to_fc[id]) {
            ADD_FAILURE() << "drive " << id << " still listed";
            ok = false;
        }
    }
    for (const char *f : {"ncxporta", "ncxporta0", "ncxporta1"}) {
        if (ncxcommon::debugctrl *c = ncxcommon::fmmdebug_name_to_ctrl(f)) {
            atomic_dec(&c->refcnt);
            ADD_FAILURE() << "feature " << f << " still registered";
            ok = false;
        }
    }
    enor_handle h = nullptr;
    if (enor_open(0, ENOR_PART_QFORMAT, &h) == 0) {
        enor_close(h);
        ADD_FAILURE() << "NOR device 0 still up";
        ok = false;
    }
    EXPECT_EQ(heap_of(module), heap0);
    EXPECT_EQ(plat::dma_live_mappings(), dma0);
    return ok && heap_of(module) == heap0 && plat::dma_live_mappings() == dma0;
}
} // namespace ncx_test
