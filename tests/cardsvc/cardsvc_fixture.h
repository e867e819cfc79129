// The card services on a model card's NOR: the card brought up as drive 0
// through the NOR partition layer (records_fixture.h), and helpers to read
// registers and raw NOR.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "b2mu.h"
#include "card/nor_flash.h"
#include "fmm_debug.h"
#include "ndm_dev.h" // the drive state names these units: the types must agree
#include "pemu.h"
#include "plat/seq_file.h"
#include "records_fixture.h"
#include "reg_show.h"
#include "sdf.h"

namespace cardsvc_test
{
using namespace ncxv3;

// NOR addresses of the partitions.
constexpr u64 bb_at = 0x300000;

// Every item of a register, as a read through the tree gives them.
inline std::string show(ncxcommon::proc_reg *r)
{
    return ncx_test::reg_text(r);
}

class cardsvc : public ncx_test::records_nor
{
  protected:
    // The units here lay tables out by geometries of their own: they start
    // from an erased bad-block table, not the factory's.
    void SetUp() override
    {
        records_nor::SetUp();
        if (nor_) {
            ASSERT_TRUE(nor_->erase_raw(bb_at, 0x600000));
        }
    }
    std::vector<u8> nor_bytes(u64 addr, size_t len)
    {
        std::vector<u8> v(len);
        nor_->inspect(addr, v.data(), len);
        return v;
    }
    u16 nor_word(u64 addr)
    {
        auto v = nor_bytes(addr, 2);
        return (u16)(v[0] | v[1] << 8);
    }
};
} // namespace cardsvc_test
