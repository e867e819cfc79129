// A third-generation card with its NOR on the bus, the common module's debug
// services loaded, and the NOR layer of ncxv3 driven directly.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "reg_show.h"
#include "card/gen3.h"
#include "card/gen3_nor.h"
#include "common_fixture.h"
#include "enor.h"
#include "plat/io.h"
#include "plat/kernel.h"
#include "plat/pci.h"
#include "plat/seq_file.h"

namespace enor_test
{
using namespace ncxv3;

constexpr u64 kib = 1024;
constexpr u64 peb = 512 * kib;
constexpr u64 leb = peb - ENOR_TRAILER_SIZE; // 524,248
// NOR addresses of the partitions the tests use.
constexpr u64 qformat_at = 0, diags_at = 0x200000, pecounts_at = 0x900000, bb_at = 0x300000;

// The trailers' CRC, written independently of the driver's.
inline u32 crc32_le(u32 crc, const void *buf, size_t len)
{
    auto *p = (const u8 *)buf;
    while (len--) {
        crc ^= *p++;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320u : 0);
    }
    return crc;
}

// One stored copy of a LEB, as the layer writes it.
struct leb_copy {
    u32 leb = 0;
    u32 seq = 0;
    u8 fill = 0; // the data: every byte
    bool bad_data_crc = false;
    bool bad_trailer_crc = false;
    bool no_trailer = false; // torn before the trailer
};

inline void put_copy(ncxcard::nor_flash &f, u64 part_at, u32 pebno, const leb_copy &c)
{
    std::vector<u8> blk(peb, 0xff);
    memset(blk.data(), c.fill, leb);
    if (!c.no_trailer) {
        enor_trailer t{};
        t.format = ENOR_TRAILER_FORMAT;
        t.data_crc = crc32_le(0, blk.data(), leb) ^ (c.bad_data_crc ? 1 : 0);
        t.leb = c.leb;
        t.sequence = c.seq;
        t.trailer_crc = crc32_le(0, &t, 32) ^ (c.bad_trailer_crc ? 1 : 0);
        t.magic = ENOR_TRAILER_MAGIC;
        memcpy(blk.data() + leb, &t, sizeof(t));
    }
    f.load(part_at + pebno * peb, blk.data(), blk.size());
}

// The text a register shows.
inline std::string show(ncxcommon::proc_reg *r)
{
    return ncx_test::reg_text_one(r);
}

class enor_card : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(ncx_test::insmod_common({"mod_list=d"}, &why), 0) << why;
        enor_module_global_init();
        card_ = ncxcard::gen3_card::create({}, &why);
        ASSERT_TRUE(card_) << why;
        nor_ = &ncxcard::gen3_nor_attach(*card_);
        ASSERT_EQ(card_->attach(), 0);
        pdev_ = card_->pdev();
        csr_ = (u8 *)ioremap_nocache(pci_resource_start(pdev_, 0), pci_resource_len(pdev_, 0));
        ASSERT_NE(csr_, nullptr);
    }
    void TearDown() override
    {
        bring_down();
        if (csr_) iounmap(csr_);
        card_.reset();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }

    int bring_up()
    {
        int err = enor_init(0, csr_, pdev_);
        up_ = err == 0;
        return err;
    }
    void bring_down()
    {
        if (up_) {
            EXPECT_EQ(enor_cleanup(0, pdev_), 0);
        }
        up_ = false;
    }
    enor_handle open(u32 part)
    {
        enor_handle h = nullptr;
        EXPECT_EQ(enor_open(0, part, &h), 0) << part;
        return h;
    }
    std::vector<u8> read(enor_handle h, u64 off, u64 len, int want = 0)
    {
        std::vector<u8> v(len, 0xee);
        EXPECT_EQ(enor_read(h, v.data(), off, len), want);
        return v;
    }

    ncx_test::virtual_clock clock_;
    std::unique_ptr<ncxcard::gen3_card> card_;
    ncxcard::nor_flash *nor_ = nullptr;
    pci_dev *pdev_ = nullptr;
    u8 *csr_ = nullptr;
    bool up_ = false;
};

// The same, brought up.
class enor_up : public enor_card
{
  protected:
    void SetUp() override
    {
        enor_card::SetUp();
        ASSERT_EQ(bring_up(), 0);
    }
};
} // namespace enor_test
