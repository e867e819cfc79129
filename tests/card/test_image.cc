// Card images: blobs in memory and in folders, and a card that finds its
// state again in its folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "card/gen3_bringup.h"
#include "card/host.h"
#include "card/nor_flash.h"
#include "card/image.h"
#include "plat/io.h"
#include "plat/kernel.h"

namespace {
using namespace ncxcard;
namespace fs = std::filesystem;

// Makes a fresh folder under /tmp and deletes it with everything in it on destruction. Declare it
// before the images and cards that live in it, so that they are destroyed first and still have
// their files.
struct temp_dir {
    fs::path path;
    temp_dir()
    {
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/ncx-card-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { fs::remove_all(path); }
    std::string sub(const char *name) const { return (path / name).string(); }
};

// Counts allocated space, not file length: st_blocks is in units of 512 bytes, so a hole costs
// nothing. A failed stat gives the largest u64, which makes a "less than" check fail too.
u64 disk_bytes(const std::string &file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? (u64)st.st_blocks * 512 : ~0ull;
}

// The same behaviour in memory and in a folder.
class blob_kinds : public ::testing::TestWithParam<bool> {
  protected:
    // Must stay above img: members are destroyed in reverse order, so the image closes before its
    // folder goes.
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
    // The write starts 6 bytes before the end of a 4096-byte chunk. The text is 24 bytes with its
    // terminator, so 6 land in one chunk and 18 in the next, which is why two chunks count as
    // written.
    ASSERT_TRUE(b->write((1ull << 30) + 4090, text, sizeof(text)));
    char back[sizeof(text)];
    b->read((1ull << 30) + 4090, back, sizeof(back));
    EXPECT_STREQ(back, text);
    u8 around[2];
    b->read((1ull << 30) + 4088, around, 2); // rest of a written chunk keeps the fill
    EXPECT_EQ(around[0], 0xff);
    EXPECT_EQ(b->chunks_written(), 2u);

    // 8192 bytes from a chunk boundary cover exactly the two written chunks, so the count drops to
    // zero and reads give the fill again.
    EXPECT_TRUE(b->discard(1ull << 30, 8192));
    b->read((1ull << 30) + 4090, back, sizeof(back));
    EXPECT_EQ((u8)back[0], 0xff);
    EXPECT_EQ(b->chunks_written(), 0u);

    // Only 2 of the 4 bytes fit. The call reports failure, yet the part inside the blob is stored,
    // as the read below shows.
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
        // The inner scope closes the image before the second open, since a folder serves one user
        // at a time.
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
    // The record of written chunks survives as well as the data: offset 8 GB with 4096-byte chunks
    // is chunk 2097152.
    EXPECT_TRUE(b->chunk_written((1ull << 33) / 4096));
}

TEST(Image, ABlobKeptWithAnotherShapeIsRefusedAndKept)
{
    temp_dir tmp;
    std::string dir = tmp.sub("card0");
    {
        auto img = image::open(dir, nullptr);
        u8 v = 1;
        img->get_blob("nor", 1 << 20, 0xff)->write(0, &v, 1);
    }
    auto img = image::open(dir, nullptr);
    std::string why;
    // Same size but another fill byte: unwritten chunks would read differently, so the blob is
    // refused with its map file named.
    EXPECT_EQ(img->get_blob("nor", 1 << 20, 0x00, 4096, &why), nullptr);
    EXPECT_NE(why.find("nor.map"), std::string::npos) << why;
    EXPECT_EQ(img->get_blob("nor", 1 << 19, 0xff, 4096, &why), nullptr); // smaller
    // A larger one keeps the data.
    blob *b = img->get_blob("nor", 1 << 21, 0xff, 4096, &why);
    // Growing from 1 MB to 2 MB works after both refusals, and byte 0 still holds 1, so the
    // refusals changed nothing on disk.
    ASSERT_NE(b, nullptr) << why;
    u8 v = 0;
    b->read(0, &v, 1);
    EXPECT_EQ(v, 1);
}

// Registers are the card's power-on state; only the flash is kept.
TEST(Image, ReopenedGen3CardStartsWithPowerOnRegistersAndItsNor)
{
    temp_dir tmp;
    gen3_config cfg;
    cfg.image_dir = tmp.sub("card0");
    cfg.revision = 5;
    std::string why;
    {
        auto c = gen3_assemble(cfg, &why);
        ASSERT_TRUE(c) << why;
        ASSERT_EQ(c->attach(), 0);
        auto *csr = (u8 *)ioremap_nocache(pci_resource_start(c->pdev(), 0), 0x1000);
        writel(0xfeedf00d, csr + 0x40);
        writel(0x7, csr + 0x900); // over the board id
        iounmap(csr);
        u16 w = 0x4242;
        // The sector is unlocked before it is programmed. This one word is what must outlive the
        // card.
        c->nor()->unlock(0x900000);
        ASSERT_TRUE(c->nor()->program(0x900000, &w, 1));
    }
    cfg.revision = 1; // the image's own settings win
    auto c = gen3_assemble(cfg, &why);
    ASSERT_TRUE(c) << why;
    EXPECT_FALSE(c->img().created());
    EXPECT_EQ(c->config().revision, 5);
    // Zero and not 0xfeedf00d: the value written before closing went with the first card object.
    EXPECT_EQ(c->regs().peek(0x40, 4), 0u);
    EXPECT_EQ(c->regs().peek(0x900, 4), GEN3_BOARD_REV);
    u16 w = 0;
    c->nor()->read_word(0x900000, &w);
    EXPECT_EQ(w, 0x4242);
    EXPECT_FALSE(fs::exists(cfg.image_dir + "/regs.bin"));

    // A folder that holds another kind of card is refused.
    c->img().set("kind", "gen2");
    // Closing the card frees the folder, so the refusal below is about the changed kind and not
    // about a folder in use.
    c.reset();
    EXPECT_FALSE(gen3_card::create(cfg, &why));
    EXPECT_NE(why.find("gen2"), std::string::npos);
}

// ---- image safety

void write_file(const std::string &path, const std::string &text)
{
    // A failed ASSERT returns from this helper only; the calling test goes on.
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return "<none>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// The factory's serial record block of a nor.bin.
std::string records(const std::string &bin)
{
    std::string s(4096, 0);
    FILE *f = fopen(bin.c_str(), "r");
    if (!f) return "<none>";
    fseek(f, 0x180000, SEEK_SET);
    // Shrinks the string to what was really read; a file ending before 0x180000 gives an empty
    // string.
    s.resize(fread(s.data(), 1, s.size(), f));
    fclose(f);
    return s;
}

// A card whose NOR holds the factory records, then `damage` done to its
// folder: the card is refused with the file named, and nor.bin is kept.
struct damage_case {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    std::function<void(const std::string &dir)> damage;
    const char *named; // file the reason names
};

class nor_files : public ::testing::TestWithParam<damage_case> {};

TEST_P(nor_files, DamagedNorFilesRefuseTheCardAndKeepItsData)
{
    temp_dir tmp;
    gen3_config cfg;
    cfg.image_dir = tmp.sub("card0");
    std::string why;
    // The returned card is a temporary that dies within this statement, so the folder is already
    // closed when the damage is done.
    ASSERT_TRUE(gen3_assemble(cfg, &why)) << why;
    const std::string bin = cfg.image_dir + "/nor.bin";
    const u64 used = disk_bytes(bin);
    ASSERT_GT(used, 0u);
    GetParam().damage(cfg.image_dir);
    const std::string before = records(bin);

    EXPECT_FALSE(gen3_assemble(cfg, &why));
    EXPECT_NE(why.find(GetParam().named), std::string::npos) << why;
    EXPECT_NE(why.find(cfg.image_dir), std::string::npos) << why;
    if (fs::is_regular_file(bin)) {
        EXPECT_EQ(disk_bytes(bin), used);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 4096 bytes of binary
        // data twice.
        EXPECT_TRUE(records(bin) == before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Image, nor_files,
    ::testing::Values(
        damage_case{"MapMissing", [](const std::string &d) { fs::remove(d + "/nor.map"); },
                    "nor.map"},
        damage_case{"MapDamaged", [](const std::string &d) { write_file(d + "/nor.map", "junk"); },
                    "nor.map"},
        damage_case{"DataMissing", [](const std::string &d) { fs::remove(d + "/nor.bin"); },
                    "nor.bin"},
        damage_case{"DataUnopenable",
                    [](const std::string &d) {
                        // A directory under the data file's name exists but can't be opened as a
                        // data file.
                        fs::rename(d + "/nor.bin", d + "/nor.old");
                        fs::create_directory(d + "/nor.bin");
                    },
                    "nor.bin"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Image, AFolderServesOneCardAtATime)
{
    temp_dir tmp;
    gen3_config cfg;
    cfg.image_dir = tmp.sub("card0");
    std::string why;
    auto first = gen3_assemble(cfg, &why);
    ASSERT_TRUE(first) << why;
    EXPECT_FALSE(gen3_assemble(cfg, &why));
    EXPECT_NE(why.find("in use"), std::string::npos) << why;
    EXPECT_NE(why.find(cfg.image_dir), std::string::npos) << why;
    // Opening the bare image fails too, so the exclusion belongs to the folder and not to card
    // assembly.
    EXPECT_FALSE(image::open(cfg.image_dir, &why));
    first.reset();
    EXPECT_TRUE(gen3_assemble(cfg, &why)) << why;
}

TEST(Image, SecondUserOfAHostFolderIsRefused)
{
    temp_dir tmp;
    std::string host = tmp.sub("ncx-host");
    std::string why;
    ASSERT_EQ(host_boot(host, &why), 1) << why;
    EXPECT_LT(host_boot(host, &why), 0);
    EXPECT_NE(why.find("in use"), std::string::npos) << why;
    // The refused second boot neither adds a card nor drops the first one.
    EXPECT_EQ(host_list().size(), 1u);
    // The host's card list outlives the test body, so it is emptied here, before the temporary
    // folder is deleted.
    host_remove_all();
}

TEST(Image, FilesAreNeverOpenedThroughLinks)
{
    temp_dir tmp;
    const std::string victim = tmp.sub("victim");
    write_file(victim, "keep me");

    // A link in place of an image file.
    gen3_config cfg;
    cfg.image_dir = tmp.sub("card0");
    fs::create_directories(cfg.image_dir);
    fs::create_symlink(victim, cfg.image_dir + "/nor.bin");
    std::string why;
    EXPECT_FALSE(gen3_assemble(cfg, &why));
    EXPECT_NE(why.find("nor.bin"), std::string::npos) << why;
    // Unchanged text shows that the link's target was neither truncated nor written.
    EXPECT_EQ(read_file(victim), "keep me");

    // A link as the description.
    cfg.image_dir = tmp.sub("card1");
    fs::create_directories(cfg.image_dir);
    fs::create_symlink(victim, cfg.image_dir + "/card.conf");
    EXPECT_FALSE(gen3_assemble(cfg, &why));
    EXPECT_NE(why.find("card.conf"), std::string::npos) << why;
    EXPECT_EQ(read_file(victim), "keep me");

    // A link as the image folder itself.
    const std::string real = tmp.sub("real");
    fs::create_directories(real);
    cfg.image_dir = tmp.sub("card2");
    fs::create_directory_symlink(real, cfg.image_dir);
    EXPECT_FALSE(gen3_assemble(cfg, &why));
    EXPECT_NE(why.find("card2"), std::string::npos) << why;
    // Still empty, so no image file was created through the folder link.
    EXPECT_TRUE(fs::is_empty(real));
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
    // Removing the cards closes their images but leaves the files, which lets the next boot open
    // the same folder.
    host_remove_all();

    ASSERT_EQ(host_boot(host, &why), 1) << why;
    // The second boot again returns 1, and created() is now false: it reopened the existing card
    // instead of making another.
    EXPECT_FALSE(host_card(host_list()[0].index)->img().created());
    host_remove_all();
}

} // namespace
