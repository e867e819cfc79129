// Card images: blobs in memory and in folders, and a card that finds its
// state again in its folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "card/gen3.h"
#include "card/host.h"
#include "card/image.h"
#include "plat/io.h"
#include "plat/kernel.h"

namespace {
using namespace ncxcard;
namespace fs = std::filesystem;

struct temp_dir {
    fs::path path;
    temp_dir()
    {
        char tmpl[] = "/tmp/ncx-card-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { fs::remove_all(path); }
    std::string sub(const char *name) const { return (path / name).string(); }
};

u64 disk_bytes(const std::string &file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? (u64)st.st_blocks * 512 : ~0ull;
}

// The same behaviour in memory and in a folder.
class blob_kinds : public ::testing::TestWithParam<bool> {
  protected:
    temp_dir tmp;
    std::unique_ptr<image> img;
    void SetUp() override
    {
        img = GetParam() ? image::open(tmp.sub("img"), nullptr) : std::make_unique<image>();
        ASSERT_TRUE(img);
    }
};

TEST_P(blob_kinds, UnwrittenReadsFillAndWritesLand)
{
    blob *b = img->get_blob("nand", 1ull << 32, 0xff, 4096);
    ASSERT_NE(b, nullptr);
    u8 buf[16];
    ASSERT_TRUE(b->read(123456789, buf, sizeof(buf)));
    EXPECT_EQ(buf[0], 0xff);
    EXPECT_EQ(buf[15], 0xff);
    const char text[] = "across a chunk boundary";
    ASSERT_TRUE(b->write((1ull << 30) + 4090, text, sizeof(text)));
    char back[sizeof(text)];
    b->read((1ull << 30) + 4090, back, sizeof(back));
    EXPECT_STREQ(back, text);
    u8 around[2];
    b->read((1ull << 30) + 4088, around, 2); // rest of a written chunk keeps the fill
    EXPECT_EQ(around[0], 0xff);
    EXPECT_EQ(b->chunks_written(), 2u);

    EXPECT_TRUE(b->discard(1ull << 30, 8192));
    b->read((1ull << 30) + 4090, back, sizeof(back));
    EXPECT_EQ((u8)back[0], 0xff);
    EXPECT_EQ(b->chunks_written(), 0u);

    EXPECT_FALSE(b->write((1ull << 32) - 2, text, 4)); // cut at the end
    b->read((1ull << 32) - 2, back, 2);
    EXPECT_EQ(back[1], text[1]);
}

INSTANTIATE_TEST_SUITE_P(Card, blob_kinds, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "folder" : "memory"; });

TEST(Image, FolderBlobsAreSparseAndSurviveReopening)
{
    temp_dir tmp;
    std::string dir = tmp.sub("card0");
    {
        auto img = image::open(dir, nullptr);
        ASSERT_TRUE(img);
        EXPECT_TRUE(img->created());
        img->set("kind", "test");
        blob *b = img->get_blob("big", 1ull << 34, 0xff);
        u64 v = 0x0123456789abcdef;
        b->write(1ull << 33, &v, sizeof(v));
    }
    EXPECT_LT(disk_bytes(dir + "/big.bin"), 1u << 20); // 16 GB with one chunk written
    auto img = image::open(dir, nullptr);
    ASSERT_TRUE(img);
    EXPECT_FALSE(img->created());
    EXPECT_EQ(img->get("kind"), "test");
    blob *b = img->get_blob("big", 1ull << 34, 0xff);
    u64 v = 0;
    b->read(1ull << 33, &v, sizeof(v));
    EXPECT_EQ(v, 0x0123456789abcdefu);
    EXPECT_TRUE(b->chunk_written((1ull << 33) / 4096));
}

TEST(Image, ABlobKeptWithAnotherFillStartsAfresh)
{
    temp_dir tmp;
    std::string dir = tmp.sub("card0");
    {
        auto img = image::open(dir, nullptr);
        u8 v = 1;
        img->get_blob("nor", 1 << 20, 0xff)->write(0, &v, 1);
    }
    auto img = image::open(dir, nullptr);
    blob *b = img->get_blob("nor", 1 << 20, 0x00);
    u8 v = 9;
    b->read(0, &v, 1);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(b->chunks_written(), 0u);
}

TEST(Image, Gen3CardFindsItsRegistersInItsFolder)
{
    temp_dir tmp;
    gen3_config cfg;
    cfg.image_dir = tmp.sub("card0");
    cfg.revision = 5;
    std::string why;
    {
        auto c = gen3_card::create(cfg, &why);
        ASSERT_TRUE(c) << why;
        ASSERT_EQ(c->attach(), 0);
        auto *csr = (u8 *)ioremap_nocache(pci_resource_start(c->pdev(), 0), 0x1000);
        writel(0xfeedf00d, csr + 0x40);
        iounmap(csr);
    }
    cfg.revision = 1; // the image's own settings win
    auto c = gen3_card::create(cfg, &why);
    ASSERT_TRUE(c) << why;
    EXPECT_FALSE(c->img().created());
    EXPECT_EQ(c->config().revision, 5);
    EXPECT_EQ(c->regs().peek(0x40, 4), 0xfeedf00du);

    // A folder that holds another kind of card is refused.
    c->img().set("kind", "gen2");
    EXPECT_FALSE(gen3_card::create(cfg, &why));
    EXPECT_NE(why.find("gen2"), std::string::npos);
}

TEST(Image, HostFolderGetsOneCardAndFindsItAgain)
{
    temp_dir tmp;
    std::string host = tmp.sub("ncx-host");
    std::string why;
    ASSERT_EQ(host_boot(host, &why), 1) << why;
    auto list = host_list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, "gen3");
    EXPECT_EQ(list[0].image_dir, host + "/card0");
    EXPECT_TRUE(host_card(list[0].index)->img().created());
    host_remove_all();

    ASSERT_EQ(host_boot(host, &why), 1) << why;
    EXPECT_FALSE(host_card(host_list()[0].index)->img().created());
    host_remove_all();
}

} // namespace
