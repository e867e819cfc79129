// A second-generation card with its NOR on the bus, the common module's
// debug services loaded, and the NOR layer of ncxv2 driven directly.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "reg_show.h"
#include "card/gen2.h"
#include "card/gen2_nor.h"
#include "card/nor_flash.h"
#include "common_fixture.h"
#include "enor.h"
#include "hwdef/gen2/nor_layout.h"
#include "plat/io.h"
#include "plat/kernel.h"
#include "plat/pci.h"
#include "plat/seq_file.h"
#include "ynor.h"

namespace v2nor_test
{
using namespace ncxv2;
namespace gw2 = ncx_hw::gw2;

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

// The card's own table of a device's partitions.
inline std::span<const gw2::nor_part> card_table(u16 device)
{
    if (device == 0x31) return gw2::V1_PARTS;
    return gw2::V2_PARTS;
}

inline const gw2::nor_part &card_row(u16 device, u8 id)
{
    for (const gw2::nor_part &r : card_table(device))
        if (r.id == id) return r;
    ADD_FAILURE() << "no partition " << (int)id;
    return card_table(device)[0];
}

// Where byte `off` of a partition lies in the card's flash.
inline u64 flat(u16 device, u8 id, u64 off)
{
    const gw2::nor_part &r = card_row(device, id);
    return ncxcard::gen2_nor_regs::flat(device != 0x31, r.chip, r.offset + off);
}

// The text a register shows.
inline std::string show(ncxcommon::proc_reg *r)
{
    return ncx_test::reg_text_one(r);
}

class nor_on_gen2 : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(ncx_test::insmod_common({"mod_list=d"}, &why), 0) << why;
        enor_module_global_init();
    }
    void TearDown() override
    {
        drop_card();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }

    // A fresh card of `device` on the bus, its registers mapped.
    void add_card(u16 device)
    {
        drop_card();
        device_ = device;
        std::string why;
        ncxcard::gen2_config cfg;
        cfg.device = device;
        card_ = ncxcard::gen2_card::create(cfg, &why);
        ASSERT_TRUE(card_) << why;
        nor_ = card_->nor();
        ASSERT_EQ(card_->attach(), 0);
        pdev_ = card_->pdev();
        csr_ = (u8 *)ioremap_nocache(pci_resource_start(pdev_, 0), pci_resource_len(pdev_, 0));
        ASSERT_NE(csr_, nullptr);
    }
    void drop_card()
    {
        bring_down();
        if (csr_) iounmap(csr_);
        csr_ = nullptr;
        card_.reset();
    }
    int bring_up()
    {
        int err = enor_init(0, csr_, pdev_);
        up_ = err == 0;
        return err;
    }
    // The card's four listing registers, under a feature of the test's.
    void publish()
    {
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("enortest", 19, -1, 0, &dbg_, FMM_REVISION, nullptr),
            0);
        ASSERT_EQ(enor_init_stats(0, dbg_), 0);
    }
    void bring_down()
    {
        if (dbg_) {
            enor_cleanup_stats(0);
            ncxcommon::fmmdebug_unregister(dbg_);
            dbg_ = nullptr;
        }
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
    int allow_writes(enor_handle h, u64 value = 1)
    {
        enor_ioctl_req req{ENOR_IOCTL_SET_OPTIONS, ENOR_IOCTL_VERSION, value};
        return enor_ioctl(h, &req);
    }
    std::vector<u8> read(enor_handle h, u64 off, u64 len, int want = 0)
    {
        std::vector<u8> v(len, 0xee);
        EXPECT_EQ(enor_read(h, v.data(), off, len), want);
        return v;
    }
    std::vector<u8> inspect(u64 at, size_t len)
    {
        std::vector<u8> v(len);
        nor_->inspect(at, v.data(), len);
        return v;
    }
    // Stores one copy of a LEB in PEB `peb` of enhanced partition `id`, as
    // the layer writes it: every data byte `fill`; `trailer` false leaves
    // the PEB as a program cut short before its trailer leaves it.
    void put_copy(u8 id, u32 peb, u32 leb, u32 version, u8 fill, bool trailer = true,
                  bool bad_trailer_crc = false)
    {
        const gw2::nor_part &r = card_row(device_, id);
        const u64 leb_size = r.erase - ENOR_TRAILER_SIZE;
        std::vector<u8> blk(r.erase, 0xff);
        memset(blk.data(), fill, trailer ? leb_size : leb_size / 2);
        if (trailer) {
            enor_trailer t{};
            t.format = ENOR_TRAILER_FORMAT;
            t.data_crc = crc32_le(0, blk.data(), leb_size);
            t.leb = leb;
            t.sequence = version;
            t.trailer_crc = crc32_le(0, &t, 32) ^ (bad_trailer_crc ? 1 : 0);
            t.magic = ENOR_TRAILER_MAGIC;
            memcpy(blk.data() + leb_size, &t, sizeof(t));
        }
        ASSERT_TRUE(nor_->load(flat(device_, id, (u64)peb * r.erase), blk.data(), blk.size()));
    }

    ncx_test::virtual_clock clock_;
    u16 device_ = 0;
    std::unique_ptr<ncxcard::gen2_card> card_;
    ncxcard::nor_flash *nor_ = nullptr;
    pci_dev *pdev_ = nullptr;
    u8 *csr_ = nullptr;
    bool up_ = false;
    ncxcommon::debugctrl *dbg_ = nullptr;
};

} // namespace v2nor_test
