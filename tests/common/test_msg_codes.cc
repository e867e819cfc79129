// Message numbers: each module source file owns a range, so no two log sites
// of the build share a number and a number leads back to its file and line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "common_fixture.h"
#include "fmm_log.h"

using namespace ncxcommon;

namespace
{
namespace fs = std::filesystem;

size_t line_count(const fs::path &p)
{
    std::ifstream in(p);
    size_t n = 0;
    std::string s;
    while (std::getline(in, s))
        n++;
    return n;
}

std::string source_line(const std::string &path, unsigned line)
{
    std::ifstream in(fs::path(NCX_SOURCE_DIR) / path);
    std::string s;
    for (unsigned i = 0; i < line && std::getline(in, s); i++) {
    }
    return s;
}

// The file and line an operator finds for a message number.
bool where(unsigned number, std::string *path, unsigned *line)
{
    for (const fmm_msg_file &f : fmm_msg_files)
        if (number >= f.base && number <= f.last) {
            *path = f.path;
            *line = number - f.base + 1;
            return true;
        }
    return false;
}

TEST(MessageNumbers, EveryModuleFileOwnsARangeOfItsOwn)
{
    unsigned next = 0x1000;
    for (const fmm_msg_file &f : fmm_msg_files) {
        SCOPED_TRACE(f.path);
        EXPECT_GE(f.base, next); // in order, no overlap
        EXPECT_LE(f.base, f.last);
        EXPECT_LT(f.last, FMM_MSG_ALWAYS);
        next = f.last + 1;
    }
    // Every source file of the modules is listed with room for all its
    // lines.
    size_t seen = 0;
    for (const char *top : {"drivers", "v2_drivers", "module"}) {
        fs::path dir = fs::path(NCX_SOURCE_DIR) / top;
        if (!fs::exists(dir)) continue;
        for (const auto &ent : fs::recursive_directory_iterator(dir)) {
            std::string ext = ent.path().extension().string();
            if (!ent.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
            std::string rel = fs::relative(ent.path(), NCX_SOURCE_DIR).string();
            SCOPED_TRACE(rel);
            const fmm_msg_file *row = nullptr;
            for (const fmm_msg_file &f : fmm_msg_files)
                if (rel == f.path) row = &f;
            ASSERT_NE(row, nullptr);
            EXPECT_GE(row->last - row->base + 1, line_count(ent.path()));
            seen++;
        }
    }
    EXPECT_EQ(seen, std::size(fmm_msg_files));
}

TEST(MessageNumbers, LoggedCodesLeadBackToTheirSites)
{
    plat::log_capture cap;
    ASSERT_EQ(ncx_test::insmod_common({"mod_list=di"}), 0);
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
    // Sites in different files whose numbers were once their bare lines.
    const struct {
        const char *text;
        const char *file;
        const char *site;
    } rows[] = {
        {"INFO. Loading ncxinit driver", "drivers/busif/busif.cc", "INFO. Loading %s driver"},
        {"Driver init: loading submodule ncxdebug", "module/src/ncx_stack.cc",
         "Driver init: loading submodule"},
        {"INFO. Unloading ncxinit driver.", "drivers/busif/busif.cc", "INFO. Unloading %s"},
    };
    std::regex code_re(R"(\[([0-9a-f]{16}):.\] )");
    std::set<unsigned> numbers;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        std::string found;
        for (const std::string &t : cap.texts())
            if (t.find(r.text) != std::string::npos) found = t;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(found, m, code_re)) << found;
        unsigned number = (unsigned)(std::stoull(m[1].str(), nullptr, 16) >> 16) & 0xffffu;
        EXPECT_TRUE(numbers.insert(number).second);
        std::string path;
        unsigned line = 0;
        ASSERT_TRUE(where(number, &path, &line)) << number;
        EXPECT_EQ(path, r.file);
        // The site's statement starts on its line or the one before.
        std::string near = source_line(path, line - 1) + source_line(path, line);
        EXPECT_NE(near.find(r.site), std::string::npos) << near;
    }
}

TEST(MessageNumbers, OutsideTheModulesANumberIsTheLine)
{
    EXPECT_EQ(FMM_MSG_HERE, (unsigned)__LINE__);
    static_assert(fmm_msg_same_file("../drivers/busif/gw.cc", "drivers/busif/gw.cc"));
    static_assert(fmm_msg_same_file("/x/drivers/busif/gw.cc", "drivers/busif/gw.cc"));
    static_assert(fmm_msg_same_file("drivers/busif/gw.cc", "drivers/busif/gw.cc"));
    static_assert(!fmm_msg_same_file("v2_drivers/busif/gw.cc", "drivers/busif/gw.cc"));
    static_assert(!fmm_msg_same_file("drivers/port/src/gw.cc", "drivers/busif/gw.cc"));
}

} // namespace
