// The scheduler's part of the format record and the software data fields of
// a second-generation card, on the card model brought up through the port:
// format, persist, reload from NOR, validate; damaged records; meta areas;
// slice allocation; the flash identity checks.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/gen2.h"
#include "common_fixture.h"
#include "v2_port_stack.h"
#include "enor.h"
#include "gw.h"
#include "microcode.h"
#include "ncxv2.h"
#include "plat/log.h"
#include "plat/seq_file.h"
#include "port_init.h"
#include "port_qformat.h"
#include "port_regs.h"
#include "sch_qformat.h"
#include "tsr_crc32.h"

namespace
{
using namespace ncxv2;

std::atomic<int> init_rc{1000};
int rec_init(int gw)
{
    return init_rc = chip_init_lock(gw);
}
int rec_start(int gw)
{
    return chip_complete_init_lock(gw);
}
int rec_stop(int gw)
{
    return chip_shutdown_lock(gw);
}
const ncxcommon::gw_ops card_ops = {rec_init, rec_start, rec_stop, chip_handle_interrupt_pardix20};

constexpr u32 kHdr = QF_PORT_HDR_LEN;

class v2_qformat : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ncx_test::load_v2_port_stack(&v2_));
        std::string why;
        ncxcommon::default_severity = 7;
        ncxcard::gen2_config cfg;
        cfg.device = 0x41;
        cfg.controllers = 2;
        model_ = ncxcard::gen2_card::create(cfg, &why);
        ASSERT_TRUE(model_) << why;
        ASSERT_EQ(model_->attach(), 0);
        up();
    }

    void TearDown() override
    {
        down();
        port_release_cards();
        enor_module_global_cleanup();
        ncxcommon::default_severity = 3;
        EXPECT_EQ(plat::module_remove("ncxv2"), 0);
        model_.reset();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }

    // The card comes up (reading its format record from NOR), and the
    // device's fields are set as the scheduler's bring-up sets them.
    void up()
    {
        {
            plat::module_scope scope(v2_);
            init_rc = 1000;
            ASSERT_EQ(ncxcommon::gw_register_cb(0x41, &card_ops, nullptr), 0);
            registered_ = true;
        }
        ASSERT_EQ(init_rc, 0);
        pc_ = find_gateway_by_id(0);
        ASSERT_NE(pc_, nullptr);
        make_dev();
    }
    void down()
    {
        if (!registered_) return;
        cleanup_sdf(&dev_.sdf);
        plat::module_scope scope(v2_);
        EXPECT_EQ(ncxcommon::gw_unregister_cb(0x41, nullptr), 0);
        registered_ = false;
    }

    // Compact slices, meta-channel m pairing slices 2m and 2m + 1, each
    // controller owning an equal run of them.
    void make_dev(u32 gen_code = 0)
    {
        cleanup_sdf(&dev_.sdf);
        dev_ = {};
        qformat_dev_attach(&dev_, pc_);
        dev_.dbg = pc_->dbg;
        WRITE_ONCE(dev_.dbg->severity, 7); // the fields' informational lines too
        qformat_nand_params &np = dev_.np;
        np.flags = QF2_NP_DIEID_CHECK | QF2_NP_SLICE_IDS;
        np.subchans_per_chan = 2;
        np.chans_per_slice = 4;
        np.slices_per_fm = 4;
        np.controllers = card_controller_count(pc_);
        np.gen_code = gen_code;
        const u32 slices = (u32)__builtin_popcountll(pc_->slice_mask);
        const u32 mcs_per_ctl = slices / 2 / np.controllers;
        for (u32 m = 0; m < slices / 2; m++) {
            np.mc_slices[m][0] = (u8)(2 * m);
            np.mc_slices[m][1] = (u8)(2 * m + 1);
            const u32 c = m / mcs_per_ctl;
            np.ctl_slices[c] |= 3ull << (2 * m);
            dev_.ctl_free_mc[c] |= 1ull << m;
            dev_.free_mc |= 1ull << m;
        }
        dev_.present_slices = (1ull << slices) - 1;
        dev_.def_bi_half = 4;
        dev_.def_rps = 512;
        dev_.def_slices = 4;
        dev_.slice_size = 1ull << 32;
        for (u32 z = 0; z < 2; z++) {
            zones_[z] = {};
            zones_[z].pzone = z;
            zones_[z].name = z ? "nxa1" : "nxa0";
            zones_[z].dev = &dev_;
            dev_.zones[z] = &zones_[z];
        }
        dev_.zone_count = 2;
    }

    // The scheduler's bring-up: the device's and each zone's format.
    void bring_up(int *valid, int *loaded, int *old, dev_format_request *req = nullptr)
    {
        dev_format_request r{};
        if (!req) req = &r;
        ASSERT_EQ(validate_get_dev_format(&dev_, req, valid, loaded, old), 0);
        dev_.format_valid = *valid;
        for (u32 z = 0; z < dev_.zone_count; z++) {
            zone_format_info info{};
            int zv = -1;
            ASSERT_EQ(validate_get_zone_format(&dev_, z, &info, &zv, nullptr), 0);
            zones_[z].format_recorded = zv;
            zones_[z].bi_half = info.bi / 2;
            zones_[z].rps = info.rps;
            zones_[z].slice_mask = info.slice_mask;
        }
    }

    // The format operation: the die identities the card reads now kept in
    // NOR (the port's part), every zone's entry, the device's fields, the
    // slice identities, then NOR.
    void format()
    {
        ASSERT_EQ(erase_write_dieid(&pc_->qf), 0);
        memcpy(pc_->dieid[1], pc_->dieid[0], sizeof(pc_->dieid[1]));
        for (u32 z = 0; z < dev_.zone_count; z++) {
            ASSERT_EQ(ndm_make_zone_qformat(&dev_, (int)z), 0);
            zones_[z].format_recorded = 1;
        }
        ASSERT_EQ(ndm_make_dev_qformat(&dev_), 0);
        ASSERT_EQ(ndm_qformat_update_sliceids(&dev_, dev_.present_slices), 0);
    }

    // The record as the port reads it from NOR at bring-up.
    void reload()
    {
        ASSERT_EQ(format_check(&pc_->qf, 0), 0);
        make_dev();
    }

    // NOR is read and written whole, as the port does.
    std::vector<u8> nor(u32 off, u32 len)
    {
        std::vector<u8> v(pc_->qf.len);
        EXPECT_EQ(enor_read(pc_->qf.qf_part, v.data(), 0, pc_->qf.len), 0);
        return std::vector<u8>(v.begin() + kHdr + off, v.begin() + kHdr + off + len);
    }
    void nor_write(u32 off, const void *p, u32 len)
    {
        std::vector<u8> v(pc_->qf.len);
        ASSERT_EQ(enor_read(pc_->qf.qf_part, v.data(), 0, pc_->qf.len), 0);
        memcpy(&v[kHdr + off], p, len);
        ASSERT_EQ(enor_write(pc_->qf.qf_part, v.data(), 0, pc_->qf.len), 0);
    }
    u32 part32(u32 off)
    {
        u32 v;
        memcpy(&v, dev_.part + off, 4);
        return v;
    }

    std::string show_sdf()
    {
        std::vector<char> buf(1 << 16);
        seq_file m;
        plat_seq_init(&m, buf.data(), buf.size());
        u64 it = 0;
        EXPECT_EQ(dev_.sdf.reg.seq_show(&m, &dev_.sdf.reg, &it), 0);
        return std::string(buf.data(), m.count);
    }

    ncx_test::virtual_clock clock_;
    plat::log_capture log_;
    plat_module *v2_ = nullptr;
    std::unique_ptr<ncxcard::gen2_card> model_;
    bool registered_ = false;
    port_card *pc_ = nullptr;
    qformat_dev dev_{};
    qformat_zone zones_[2]{};
};

// ---- format, persist, reload, validate

TEST_F(v2_qformat, AFormattedCardComesBackWithItsConfiguration)
{
    int valid, loaded, old;
    // A blank record: its zeros pass the header CRC and fail on the id.
    bring_up(&valid, &loaded, &old);
    EXPECT_EQ(valid, 0);
    EXPECT_TRUE(log_.contains("Magic ID mismatch -- expected 1, found 0."));
    // Zone 0 from controller 0, zone 1 from controller 1, two meta-channels
    // each, lowest first.
    EXPECT_EQ(zones_[0].slice_mask, 0xFull);
    EXPECT_EQ(zones_[1].slice_mask, 0x3C0ull);
    format();
    const u8 meta[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(ndm_write_meta_area(&zones_[1], meta, 0, sizeof(meta)), 0);

    down();
    up();
    dev_format_request req{};
    bring_up(&valid, &loaded, &old, &req);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(old, 0);
    EXPECT_EQ(req.zones, 2u);
    EXPECT_EQ(req.bi, 8u);
    EXPECT_EQ(req.changed_slices, 0u); // every slice's identity as stored
    const u64 masks[2] = {0xF, 0x3C0};
    for (u32 z = 0; z < 2; z++) {
        EXPECT_EQ(zones_[z].format_recorded, 1);
        EXPECT_EQ(zones_[z].slice_mask, masks[z]);
        EXPECT_EQ(zones_[z].bi_half, 4u);
        EXPECT_EQ(zones_[z].rps, 512u);
        int phys = -1;
        ndm_validate_zone_phys_config(&zones_[z], &phys);
        EXPECT_EQ(phys, 1);
    }
    u8 back[16];
    ASSERT_EQ(ndm_read_meta_area(&zones_[1], back, 0, sizeof(back)), 0);
    EXPECT_EQ(memcmp(back, meta, sizeof(meta)), 0);

    partition_summary sum;
    ndm_get_diags_info(&dev_, &sum);
    EXPECT_EQ(sum.zones, 2u);
    EXPECT_EQ(sum.zone[1].start, 6 * dev_.slice_size);
    EXPECT_EQ(sum.zone[1].size, 4 * dev_.slice_size);
    EXPECT_EQ(sum.zone[1].slice_mask, 0x3C0u);
    EXPECT_EQ(sum.zone[1].bi, 8u);
    // The header carries the time of its writing; only a record not in use
    // gets a new one.
    EXPECT_EQ(dev_.part[8], 0);
    EXPECT_EQ(dev_.part[11], 0xFF);
    EXPECT_STREQ((const char *)dev_.part + QF2_TEXT_OFF, "10");
}

// Damage in NOR: the device comes up with the default configuration.
TEST_F(v2_qformat, ADamagedRecordGivesTheDefaultConfiguration)
{
    int valid, loaded, old;
    bring_up(&valid, &loaded, &old);
    format();
    ASSERT_EQ(ndm_persist_qformat(&dev_), 0);
    const std::vector<u8> good = nor(0, QF2_SDF_OFF);

    struct row {
        const char *what;
        u32 off;
        u8 value;
        bool fix_hdr_crc;
        int loaded, old;
        const char *says;
    } rows[] = {
        {"header byte", 20, 0x00, false, 0, 0, "Software configuration Header CRC check failed."},
        {"version 8", QF2_VERSION_OFF, 8, true, 0, 1,
         "Version mismatch -- expected 9, found 8.  Please run ncx-config on ncxa"},
        {"version 10", QF2_VERSION_OFF, 10, true, 0, 0,
         "Version mismatch -- expected 9, found 10."},
        {"zone entry", QF2_ZONE_OFF + 8, 0x0E, false, 0, 0,
         "Software configuration data CRC check failed."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<u8> bad = good;
        bad[r.off] = r.value;
        if (r.fix_hdr_crc) {
            u32 c = tsr_crc32_le(0, bad.data(), QF2_HDR_CRC_OFF);
            memcpy(&bad[QF2_HDR_CRC_OFF], &c, 4);
        }
        nor_write(0, bad.data(), (u32)bad.size());
        reload();
        log_ = plat::log_capture();
        bring_up(&valid, &loaded, &old);
        EXPECT_EQ(valid, 0);
        EXPECT_EQ(loaded, r.loaded);
        EXPECT_EQ(old, r.old);
        EXPECT_TRUE(log_.contains(r.says));
        // Fresh defaults, not the stored entries.
        for (u32 z = 0; z < 2; z++)
            EXPECT_EQ(zones_[z].format_recorded, 0);
        EXPECT_EQ(zones_[0].slice_mask, 0xFull);
        EXPECT_EQ(zones_[1].slice_mask, 0x3C0ull);
    }
    EXPECT_TRUE(log_.contains("Byte Dump for QFORMAT-DATA(len: 1645)."));
}

TEST_F(v2_qformat, HeaderDumpAndOptionsThatSetTheStoredPartAside)
{
    int valid, loaded, old;
    bring_up(&valid, &loaded, &old);
    format();
    dev_format_request req{};
    dev_.part[5] ^= 1;
    ASSERT_EQ(validate_get_dev_format(&dev_, &req, &valid, &loaded, &old), 0);
    EXPECT_EQ(valid, 0);
    EXPECT_TRUE(log_.contains("Byte Dump for QFORMAT-HDR(len: 44)."));
    dev_.part[5] ^= 1;

    struct row {
        dev_format_request req;
        u32 zones;
        const char *says;
    } rows[] = {
        {{0, 0, 0, 1, 0}, 1, "ignored in accordance with 'init_config' option."},
        {{3, 0, 0, 0, 0}, 3, "Number of Zones mismatch -- expected 3, found 2"},
    };
    for (row &r : rows) {
        log_ = plat::log_capture();
        ASSERT_EQ(validate_get_dev_format(&dev_, &r.req, &valid, &loaded, &old), 0);
        EXPECT_EQ(valid, 0);
        EXPECT_EQ(loaded, 1);
        EXPECT_EQ(r.req.zones, r.zones);
        EXPECT_TRUE(log_.contains(r.says));
    }
}

// ---- meta areas

TEST_F(v2_qformat, MetaAreaRanges)
{
    int valid, loaded, old;
    bring_up(&valid, &loaded, &old);
    format();
    struct row {
        int offset, length, rc;
    } rows[] = {{100, 28, 0}, {100, 29, -EINVAL}, {0, -1, -EINVAL},      {-1, 1, -EINVAL},
                {0, 128, 0},  {128, 0, 0},        {INT_MAX, 1, -EINVAL}, {1, INT_MAX, -EINVAL}};
    u8 buf[128] = {};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.offset) + "/" + std::to_string(r.length));
        EXPECT_EQ(ndm_read_meta_area(&zones_[0], buf, r.offset, r.length), r.rc);
        EXPECT_EQ(ndm_write_meta_area(&zones_[0], buf, r.offset, r.length), r.rc);
    }
    EXPECT_TRUE(log_.contains("Write MetaArea failed with invalid parameters.  Offset=100 "
                              "Length=29 Valid Range(0-128)."));

    // A write changes the data CRC, not the header's, and reaches NOR.
    const u32 hdr = part32(QF2_HDR_CRC_OFF), data = part32(QF2_DATA_CRC_OFF);
    const u8 v[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(ndm_write_meta_area(&zones_[1], v, 124, 4), 0);
    EXPECT_EQ(part32(QF2_HDR_CRC_OFF), hdr);
    EXPECT_NE(part32(QF2_DATA_CRC_OFF), data);
    EXPECT_EQ(nor(QF2_META_OFF + QF2_META_LEN + 124, 4), std::vector<u8>(v, v + 4));
    u32 stored;
    memcpy(&stored, nor(QF2_DATA_CRC_OFF, 4).data(), 4);
    EXPECT_EQ(stored, part32(QF2_DATA_CRC_OFF));
}

// ---- slices

TEST_F(v2_qformat, DefaultSliceMasks)
{
    // 12 slices: controller 0 owns meta-channels 0-2, controller 1 3-5.
    struct row {
        u32 zone, slices;
        u64 mask;
    } rows[] = {
        {0, 3, 0},     // odd
        {1, 4, 0x3C0}, // from controller 1 (meta-channels 3 and 4), lowest first
        {0, 4, 0xF},   // from controller 0 (0 and 1)
        {0, 6, 0},     // two meta-channels left for three
        {0, 4, 0xC30}, // one of each controller (2 and 5)
        {0, 2, 0},     // none left
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.slices);
        EXPECT_EQ(ndm_gen_default_slicemask(&dev_, r.zone, r.slices), r.mask);
    }
    EXPECT_EQ(dev_.free_mc, 0u);
    EXPECT_EQ(dev_.ctl_free_mc[0], 0u);
    EXPECT_EQ(dev_.ctl_free_mc[1], 0u);

    // A controller too small for one block of the zone.
    make_dev();
    dev_.def_bi_half = 16;
    EXPECT_EQ(ndm_gen_default_slicemask(&dev_, 1, 4), 0u);
    EXPECT_TRUE(log_.contains("Not enough meta-channels in a controller 1 atleast for one mcb in "
                              "zone 1."));
}

TEST_F(v2_qformat, AStoredMaskWithAnAbsentSliceIsKeptAndReported)
{
    int valid, loaded, old;
    bring_up(&valid, &loaded, &old);
    format();
    dev_.format_valid = 1;
    dev_.present_slices &= ~0x200ull;
    zone_format_info info{};
    int zv = 0;
    ASSERT_EQ(validate_get_zone_format(&dev_, 1, &info, &zv, nullptr), 0);
    EXPECT_EQ(zv, 1);
    EXPECT_EQ(info.slice_mask, 0x3C0u);
    EXPECT_EQ(info.missing_slices, 0x200u);
    EXPECT_TRUE(log_.contains(std::string("SN ") + pc_->serial +
                              ": CRITICAL. Missing flash slices (detail: a1 0x3c0/0xdff)."));
}

// A configure request names its zones; a zone past them has no entry and
// gets the defaults.
TEST_F(v2_qformat, ConfigureRequestEntries)
{
    const zone_config_entry e[1] = {{16, 8, 1024}};
    const zone_config cfg = {1, e};
    zone_format_info info{};
    int zv = -1;
    ASSERT_EQ(validate_get_zone_format(&dev_, 0, &info, &zv, &cfg), 0);
    EXPECT_EQ(info.bi, 16u);
    EXPECT_EQ(info.rps, 1024u);
    EXPECT_EQ(__builtin_popcountll(info.slice_mask), 8);
    ASSERT_EQ(validate_get_zone_format(&dev_, 1, &info, &zv, &cfg), 0);
    EXPECT_EQ(info.bi, 8u);
    EXPECT_EQ(info.rps, 512u);
    EXPECT_EQ(__builtin_popcountll(info.slice_mask), 4);
    EXPECT_EQ(zv, 0);
    // Nothing left for a third.
    EXPECT_EQ(validate_get_zone_format(&dev_, 2, &info, &zv, &cfg), -ENOMEM);
    EXPECT_TRUE(log_.contains("Zero slices in the params, for zone 2."));
    EXPECT_EQ(validate_get_zone_format(&dev_, QF2_ZONES, &info, &zv, nullptr), -EINVAL);
}

// A slice whose flash identity changed since the format.
TEST_F(v2_qformat, ChangedSliceIdentities)
{
    int valid, loaded, old;
    bring_up(&valid, &loaded, &old);
    format();
    pc_->dieid[0][3 * 16 * DIEID_ENTRY_SIZE] ^= 0xFF; // slice 3's first die
    dev_format_request req{};
    ASSERT_EQ(validate_get_dev_format(&dev_, &req, &valid, &loaded, &old), 0);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(req.changed_slices, 0x8u);
    // Without identities kept in the record, none counts as changed.
    dev_.np.flags &= ~QF2_NP_SLICE_IDS;
    ASSERT_EQ(validate_get_dev_format(&dev_, &req, &valid, &loaded, &old), 0);
    EXPECT_EQ(req.changed_slices, 0u);
}

// Stored and current die identities of a zone's subchannels: on the earlier
// revisions every mismatch fails the zone; on the later ones only a
// controller whose every subchannel mismatched.
TEST_F(v2_qformat, PhysicalConfiguration)
{
    auto stored_id = [&](u32 s, u32 c, u32 u) -> u8 & {
        return pc_->dieid[1][(s * 16 + c * 4 + u) * DIEID_ENTRY_SIZE];
    };
    struct row {
        u32 gen_code;
        bool whole_slices; // every subchannel of the zone's slices changed
        int valid;
        const char *says;
    } rows[] = {
        {0, false, 0, "Flash ID mismatch for slice: 1 channel: 2 subchannel: 1."},
        {4, false, 1, nullptr},
        {0, true, 0, "Slice 2 in Flash Module 0 has changed. Please contact Support"},
        {4, true, 0, "Flash ID mismatch for controller number 0."},
    };
    // The card's flash as it was at its format.
    memcpy(pc_->dieid[1], pc_->dieid[0], sizeof(pc_->dieid[1]));
    for (const row &r : rows) {
        SCOPED_TRACE(r.gen_code);
        make_dev(r.gen_code);
        zones_[0].slice_mask = 0xF;
        std::vector<u8 *> changed;
        for (u32 s = 0; s < 4; s++)
            for (u32 c = 0; c < 4; c++)
                for (u32 u = 0; u < 2; u++)
                    if (r.whole_slices || (s == 1 && c == 2 && u == 1))
                        changed.push_back(&stored_id(s, c, u));
        for (u8 *b : changed)
            *b ^= 0x5A;
        log_ = plat::log_capture();
        int phys = -1;
        ndm_validate_zone_phys_config(&zones_[0], &phys);
        for (u8 *b : changed)
            *b ^= 0x5A;
        EXPECT_EQ(phys, r.valid);
        if (r.says) {
            EXPECT_TRUE(log_.contains(r.says));
        }
        EXPECT_EQ(log_.contains("Physical configuration check failed on partition nxa0."),
                  r.valid == 0);
    }
}

// A subchannel the port cannot compare counts as matching, with a warning.
TEST_F(v2_qformat, AnIdentityThatCannotBeComparedCountsAsTheSame)
{
    memcpy(pc_->dieid[1], pc_->dieid[0], sizeof(pc_->dieid[1]));
    dev_.np.chans_per_slice = 5; // the port knows channels 0 to 3
    zones_[0].slice_mask = 0x1;
    int phys = -1;
    ndm_validate_zone_phys_config(&zones_[0], &phys);
    EXPECT_EQ(phys, 1);
    EXPECT_TRUE(log_.contains("WARNING: at v2_drivers/sch/src/sch_qformat:526/"
                              "ndm_validate_zone_phys_config() (inside vmklinux)"));
    EXPECT_TRUE(log_.contains("Call Trace: (thread "));
}

TEST_F(v2_qformat, ASliceWithoutAControllerStopsTheCard)
{
    plat::host_stopping_scope stopping; // the park returns at once
    dev_.np.ctl_slices[0] &= ~0x4ull;
    zones_[0].slice_mask = 0xF;
    int phys = -1;
    ndm_validate_zone_phys_config(&zones_[0], &phys);
    EXPECT_EQ(phys, 0);
    EXPECT_EQ(dev_.frozen, 1u);
    EXPECT_TRUE(log_.contains("Got a bad controller of -2 for absolute slice 2, drive 0"));
    plat::release_parks();
}

// The summary holds the record's zones only, whatever count is stored.
TEST_F(v2_qformat, DiagnosticsSummary)
{
    const u16 many = 200;
    memcpy(dev_.part + QF2_ZONES_OFF, &many, 2);
    const u32 none = 0, high = 0x80000001u;
    memcpy(dev_.part + QF2_ZONE_OFF + 8, &none, 4);
    memcpy(dev_.part + QF2_ZONE_OFF + 12 + 8, &high, 4);
    partition_summary sum;
    ndm_get_diags_info(&dev_, &sum);
    EXPECT_EQ(sum.zones, QF2_ZONES);
    EXPECT_EQ(sum.zone[0].start, (u64) - (s64)dev_.slice_size);
    EXPECT_EQ(sum.zone[0].size, 0u);
    EXPECT_EQ(sum.zone[1].slice_mask, 0xFFFFFFFF80000001ull);
    EXPECT_EQ(sum.zone[1].size, 2 * dev_.slice_size);
}

// ---- software data fields

TEST_F(v2_qformat, SoftwareDataFields)
{
    const u32 len = dev_.part_len;
    dev_.part_len = 4657;
    EXPECT_EQ(qformat_init_sdf(&dev_), -ENOMEM);
    dev_.part_len = len;
    ASSERT_EQ(qformat_init_sdf(&dev_), 0);
    EXPECT_EQ(dev_.sdf.area_start, dev_.part + QF2_SDF_OFF);
    memset(dev_.sdf.area_start, 0xFF, dev_.sdf.area_end - dev_.sdf.area_start);

    // Erased: every lookup names the area start as the free slot.
    int found = 0;
    EXPECT_EQ((u8 *)find_sdf(&dev_.sdf, 3, &found), dev_.sdf.area_start);
    EXPECT_EQ(found, -1);
    // Informational, in the thermal and power category.
    u64 code = 0;
    for (const std::string &t : log_.texts())
        if (t.find("sdf (field id = 3) not found.") != std::string::npos)
            code = strtoull(t.substr(t.find('[') + 1).c_str(), nullptr, 16);
    EXPECT_EQ(code & 0xFF, 6u);
    EXPECT_EQ(code >> 32 & 0xFF, 0x08u);
    EXPECT_EQ(show_sdf(), "");

    u8 v[SDF_VALUE_SIZE] = {};
    v[0] = 85;
    ASSERT_EQ(add_modify_sdf(&dev_.sdf, 4, SDF_U32, v), 0);
    memset(v, 'x', sizeof(v)); // no terminating zero
    ASSERT_EQ(add_modify_sdf(&dev_.sdf, 9, SDF_STR, v), 0);
    // The same id again further on: the first one counts.
    memcpy(dev_.sdf.area_start + 2 * SDF_RECORD_SIZE, dev_.sdf.area_start, SDF_RECORD_SIZE);
    dev_.sdf.area_start[2 * SDF_RECORD_SIZE + 20] = 99;
    EXPECT_EQ((u8 *)find_sdf(&dev_.sdf, 4, &found), dev_.sdf.area_start);
    EXPECT_EQ(found, 1);

    char want[512];
    snprintf(want, sizeof(want),
             "%-30s  :4\n%-30s  :85\n%-30s  :9\n%-30s  :%s\n%-30s  :4\n%-30s  :99\n", "Field id ",
             "Value of field ", "Field id ", "Value of field ", std::string(40, 'x').c_str(),
             "Field id ", "Value of field ");
    EXPECT_EQ(show_sdf(), want);

    // Committed with the record; erased at once in NOR.
    ASSERT_EQ(commit_sdf(&dev_.sdf), 0);
    EXPECT_EQ(nor(QF2_SDF_OFF, 4), std::vector<u8>({0xCB, 0xED, 0x96, 0x78}));
    ASSERT_EQ(erase_all_sdf(&dev_.sdf), 0);
    EXPECT_EQ(show_sdf(), "");
    EXPECT_EQ(nor(QF2_SDF_OFF, 4), std::vector<u8>(4, 0xFF));
    const std::vector<u8> tail = nor(dev_.part_len - 64, 64);
    EXPECT_EQ(tail, std::vector<u8>(64, 0xFF));
}

// The last slot that would cross the end of the scheduler part is no slot.
TEST_F(v2_qformat, SoftwareDataFieldsFillWholeSlotsOnly)
{
    dev_.part_len = 4658; // 46 slots and 25 bytes
    ASSERT_EQ(qformat_init_sdf(&dev_), 0);
    memset(dev_.sdf.area_start, 0xFF, dev_.sdf.area_end - dev_.sdf.area_start);
    u8 v[SDF_VALUE_SIZE] = {};
    for (int id = 0; id < 46; id++)
        ASSERT_EQ(add_modify_sdf(&dev_.sdf, id, SDF_U8, v), 0) << id;
    const u8 after = dev_.part[4658];
    int found = 0;
    EXPECT_EQ(find_sdf(&dev_.sdf, 46, &found), nullptr);
    EXPECT_EQ(add_modify_sdf(&dev_.sdf, 46, SDF_U8, v), -ENOSPC);
    EXPECT_EQ(dev_.part[4658], after);
}

} // namespace
