// What a user reading a sequence register sees: every item's lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plat/seq_file.h"
#include "proc_reg.h"

namespace ncx_test
{
inline std::string reg_text(ncxcommon::proc_reg *r)
{
    std::vector<char> buf(1 << 20);
    seq_file m;
    plat_seq_init(&m, buf.data(), buf.size());
    for (u64 it = 0; it < (u64)(r->items > 0 ? r->items : 1); it++) {
        EXPECT_EQ(r->seq_show(&m, r, &it), 0);
        if (it == REG_ITER_END) break;
    }
    return std::string(buf.data(), m.count);
}

// The text of a register that shows itself in one call.
inline std::string reg_text_one(ncxcommon::proc_reg *r)
{
    std::vector<char> buf(256 * 1024);
    seq_file m;
    plat_seq_init(&m, buf.data(), buf.size());
    u64 iter = 0;
    EXPECT_EQ(r->seq_show(&m, r, &iter), 0);
    EXPECT_EQ(iter, REG_ITER_END);
    return std::string(buf.data(), m.count);
}
} // namespace ncx_test
