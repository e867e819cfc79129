// The scheduler's part of the format record on a model card: the FTL's
// meta area lands at record bytes 630 to 757, its CRC at 758 covers the
// part from byte 97, a NOR failure is reported and the buffer keeps the
// bytes; the zone descriptor and the diagnostics' zone figures.
#include <cstring>

#include "card/gen3.h"
#include "card/nor_flash.h"
#include "enor.h"
#include "port_card.h"
#include "sch_diags.h"
#include "sch_fixture.h"
#include "sch_qformat.h"
#include "tsr_crc32.h"

namespace
{
using namespace ncx_test;

TEST_F(sch_stack, meta_area_reads_writes_and_persists)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    dev_instance *dev = initialised_dev_instances[0];
    ASSERT_NE(dev, nullptr);
    zone_desc *z = dev->zones[0];
    u8 *rec = dev->persist_card->qf.buf;
    ASSERT_EQ(dev->qformat, rec + 53);

    u8 in[128], out[128];
    for (int i = 0; i < 128; i++)
        in[i] = (u8)(i + 1);
    ASSERT_EQ(ndm_write_meta_area(z, in, 0, 16), 0);
    EXPECT_EQ(memcmp(rec + 630, in, 16), 0);
    memset(out, 0, sizeof(out));
    ASSERT_EQ(ndm_read_meta_area(z, out, 0, 16), 0);
    EXPECT_EQ(memcmp(out, in, 16), 0);
    // The record in NOR has them too.
    std::vector<u8> nor(dev->persist_card->qf.len);
    ASSERT_EQ(enor_read(dev->persist_card->qf.qf_part, nor.data(), 0, (u32)nor.size()), 0);
    EXPECT_EQ(memcmp(nor.data() + 630, in, 16), 0);

    // The last 28 bytes; one more is refused with nothing copied.
    ASSERT_EQ(ndm_write_meta_area(z, in + 50, 100, 28), 0);
    EXPECT_EQ(memcmp(rec + 730, in + 50, 28), 0);
    std::vector<u8> before(rec, rec + 762);
    const struct {
        int off, len;
    } bad[] = {{100, 29}, {-1, 4}, {0, -1}, {128, 1}};
    for (const auto &b : bad) {
        memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(ndm_read_meta_area(z, out, b.off, b.len), -EINVAL) << b.off << "/" << b.len;
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(ndm_write_meta_area(z, in, b.off, b.len), -EINVAL) << b.off << "/" << b.len;
        EXPECT_EQ(std::vector<u8>(rec, rec + 762), before);
    }
    ASSERT_EQ(ndm_read_meta_area(z, out, 100, 28), 0);
    EXPECT_EQ(memcmp(out, in + 50, 28), 0);

    // The CRC covers bytes 44 to 704 of the part, whatever follows it.
    u32 crc;
    memcpy(&crc, rec + 758, 4);
    EXPECT_EQ(crc, tsr_crc32_le(0, rec + 97, 661));

    // A NOR failure: the write's error, the buffer keeps the bytes.
    auto *card = static_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    card->nor()->fail_programs(1000);
    EXPECT_LT(ndm_write_meta_area(z, in + 7, 0, 4), 0);
    EXPECT_EQ(memcmp(rec + 630, in + 7, 4), 0);
    card->nor()->fail_programs(0);

    // The zone descriptor and the zone's diagnostics figures.
    diags_cfg_info info;
    ndm_get_diags_info(dev, &info);
    EXPECT_EQ(info.count, 1u);
    EXPECT_EQ(info.entry[0].start, 0u);
    EXPECT_EQ(info.entry[0].size, 12 * dev->slice_bytes);
    EXPECT_EQ(info.entry[0].slice_mask, 0xFFFu);
    EXPECT_EQ(info.entry[0].interleave, z->stripe_cols);
    u16 count, cols;
    u32 mask;
    memcpy(&count, rec + 97, 2);
    memcpy(&cols, rec + 618, 2);
    memcpy(&mask, rec + 626, 4);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(cols, z->stripe_cols);
    EXPECT_EQ(mask, 0xFFFu);
}

} // namespace
