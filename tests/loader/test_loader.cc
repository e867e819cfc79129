/*
 * Exercises the module loader through insert, remove, find and list calls, checking return codes,
 * the explanation left in `why`, captured log lines and the module's own variables. A module
 * arrives either as a .so file from the module folder or as a descriptor linked into this program;
 * with the descriptor, testmod_a's variables can be read directly. The loader's list and folder
 * setting are shared by the tests, so the fixture unloads whatever a test left and resets the
 * folder. A derived fixture feeds altered copies of testmod_a.so from a temporary folder, and the
 * last test races threads over one module name.
 */
#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "plat/cred.h"
#include "test_support.h"
#include "testmod_a.h"

namespace
{

namespace fs = std::filesystem;

class loader_test : public ::testing::Test
{
  protected:
    void SetUp() override { plat::module_set_dir(NCX_TEST_MODULE_DIR); }
    // Runs after a test that stopped early at an ASSERT too, so a test may simply leave its
    // modules loaded.
    void TearDown() override
    {
        // Iterates over a copy, since each removal changes the loader's list. Going from the end
        // takes a later module such as testmod_b away first; testmod_a answers -EBUSY while
        // testmod_b uses it.
        auto mods = plat::module_list();
        for (auto it = mods.rbegin(); it != mods.rend(); ++it)
            EXPECT_EQ(plat::module_remove(it->name), 0) << it->name;
        // A derived fixture may have pointed the loader at its own folder, which is about to be
        // deleted.
        plat::module_set_dir(NCX_TEST_MODULE_DIR);
    }

    // Returns a copy taken at the moment of the call, or nullopt if no such module is loaded. Call
    // it again after a change: use_count, used_by and heap_used in an earlier copy do not follow.
    static std::optional<plat::module_info> info(const std::string &name)
    {
        for (auto &i : plat::module_list())
            if (i.name == name) return i;
        return std::nullopt;
    }
};

TEST_F(loader_test, file_module_loads_and_unloads)
{
    // Created before the load so that the line printed by init is captured.
    plat::log_capture log;
    std::string why;
    ASSERT_EQ(plat::module_insert("testmod_a", {}, &why), 0) << why;
    auto i = info("testmod_a");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->use_count, 0);
    EXPECT_EQ(i->provides, "com.example.test 1.0");
    // 1 GiB (1 << 30), the limit that applies when heap_max is not passed.
    EXPECT_EQ(i->heap_max, 1073741824u);
    EXPECT_TRUE(i->used_by.empty());
    EXPECT_TRUE(log.contains("testmod_a: init greeting=hello given=0 count=1"));

    EXPECT_EQ(plat::module_remove("testmod_a", &why), 0) << why;
    EXPECT_EQ(plat::module_find("testmod_a"), nullptr);
    EXPECT_TRUE(plat::module_list().empty());
    // A module being unloaded cannot be taken any more.
    EXPECT_TRUE(log.contains("testmod_a: exit get=0"));
}

TEST_F(loader_test, loading_and_unloading_need_the_capability)
{
    std::string why;
    {
        // The user's credentials last until the end of this block; the load that follows it runs
        // with the test's own again and succeeds.
        plat::cred_scope as(plat::user_cred(1000, 1000));
        EXPECT_EQ(plat::module_insert("testmod_a", {}, &why), -EPERM);
        EXPECT_NE(why.find("not permitted"), std::string::npos) << why;
    }
    EXPECT_EQ(plat::module_find("testmod_a"), nullptr);
    ASSERT_EQ(plat::module_insert("testmod_a", {}, &why), 0) << why;
    {
        // An administrator without the module capability is still refused.
        struct cred admin = plat::user_cred(0, 0);
        // The mask holds this one capability, so neither uid 0 nor administrator rights stand in
        // for the module capability.
        admin.cap_effective = 1ull << CAP_SYS_ADMIN;
        plat::cred_scope as(admin);
        EXPECT_EQ(plat::module_remove("testmod_a", &why), -EPERM);
        // testmod_a is already loaded, yet the answer is -EPERM and not -EEXIST: permission is
        // checked before the name.
        EXPECT_EQ(plat::module_insert_builtin(&testmod_a::desc, {}, &why), -EPERM);
    }
    EXPECT_NE(plat::module_find("testmod_a"), nullptr);
    EXPECT_EQ(plat::module_remove("testmod_a", &why), 0) << why;
}

TEST_F(loader_test, unload_resets_a_file_modules_state)
{
    plat::log_capture log;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(plat::module_insert("testmod_a", {}), 0);
        ASSERT_EQ(plat::module_remove("testmod_a"), 0);
    }
    // One match per round. A counter that survived the unload would print a higher value in the
    // second round and leave a single match.
    EXPECT_EQ(log.count("calls=1"), 2u);
}

TEST_F(loader_test, file_module_gets_its_parameters)
{
    plat::log_capture log;
    // A bare "verbose" switches the flag on; size is not passed and keeps its default of 7.
    ASSERT_EQ(plat::module_insert("testmod_a", {"greeting=hi there", "count=-3", "verbose"}), 0);
    EXPECT_TRUE(log.contains("greeting=hi there given=1 count=-3 size=7 verbose=1"));
}

TEST_F(loader_test, missing_and_duplicate_modules)
{
    std::string why;
    EXPECT_EQ(plat::module_insert("no_such_module", {}, &why), -ENOENT);
    EXPECT_NE(why.find("no_such_module"), std::string::npos);
    // The argument is a module name and not a path, so a folder part gives -EINVAL instead of the
    // -ENOENT of a name without a file.
    EXPECT_EQ(plat::module_insert("../lib/testmod_a", {}), -EINVAL);
    EXPECT_EQ(plat::module_insert("", {}), -EINVAL);
    EXPECT_EQ(plat::module_remove("testmod_a", &why), -ENOENT);

    ASSERT_EQ(plat::module_insert("testmod_a", {}), 0);
    EXPECT_EQ(plat::module_insert("testmod_a", {}, &why), -EEXIST);
    // File and built-in modules share one set of names, so the descriptor collides with the loaded
    // file.
    EXPECT_EQ(plat::module_insert_builtin(&testmod_a::desc, {}, &why), -EEXIST);
    EXPECT_EQ(plat::module_list().size(), 1u);
}

// One load: the arguments and the value each variable must then have. Variables that args does not
// mention must show the defaults: "hello", false, 1, 7, false.
struct param_case {
    std::vector<std::string> args;
    const char *greeting;
    // Tells an empty greeting from an absent one: "greeting=" gives "" with given true, while no
    // argument leaves "hello" with given false.
    bool given;
    int count;
    unsigned long size;
    bool verbose;
};

TEST_F(loader_test, builtin_parameters_apply_and_are_restored_at_unload)
{
    // The edges covered: 0x10 is read as hexadecimal 16, 18446744073709551615 is 2^64 - 1 and so
    // ULONG_MAX, -2147483648 is INT_MIN, and of "count=1", "count=2" the last one wins.
    const param_case cases[] = {
        {{}, "hello", false, 1, 7, false},
        {{"greeting=hi there", "count=-5", "verbose"}, "hi there", true, -5, 7, true},
        {{"greeting=", "count=0x10", "size=18446744073709551615", "verbose=n"},
         "",
         true,
         16,
         ULONG_MAX,
         false},
        {{"verbose=true", "count=1", "count=2"}, "hello", false, 2, 7, true},
        {{"verbose=Y", "count=-2147483648"}, "hello", false, INT_MIN, 7, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::string why;
        ASSERT_EQ(plat::module_insert_builtin(&testmod_a::desc, c.args, &why), 0) << why;
        EXPECT_STREQ(testmod_a::greeting, c.greeting);
        EXPECT_EQ(testmod_a::greeting_given, c.given);
        EXPECT_EQ(testmod_a::count, c.count);
        EXPECT_EQ(testmod_a::size, c.size);
        EXPECT_EQ(testmod_a::verbose, c.verbose);
        EXPECT_EQ(testmod_a::self(), plat::module_find("testmod_a"));
        EXPECT_NE(testmod_a::self(), nullptr);

        ASSERT_EQ(plat::module_remove("testmod_a"), 0);
        // A built-in module's variables belong to this program and outlive the unload, so the
        // loader has to put the defaults back itself; otherwise the next case would start from
        // this one's values.
        EXPECT_STREQ(testmod_a::greeting, "hello");
        EXPECT_FALSE(testmod_a::greeting_given);
        EXPECT_EQ(testmod_a::count, 1);
        EXPECT_EQ(testmod_a::size, 7u);
        EXPECT_FALSE(testmod_a::verbose);
        EXPECT_EQ(testmod_a::self(), nullptr);
    }
}

TEST_F(loader_test, bad_parameters_are_refused)
{
    // `named` is text that `why` must contain. 2147483648 is one above INT_MAX, and -1 must not
    // wrap into the unsigned size. Unlike the flag verbose, greeting and count need a value. "=1"
    // has no name to report, so the message is matched on "parameter".
    const struct {
        std::vector<std::string> args;
        const char *named;
    } cases[] = {
        {{"nosuch=1"}, "nosuch"},           {{"count=abc"}, "count"},
        {{"count=12x"}, "count"},           {{"count="}, "count"},
        {{"count=2147483648"}, "count"},    {{"size=-1"}, "size"},
        {{"verbose=maybe"}, "verbose"},     {{"greeting"}, "greeting"},
        {{"greeting=x", "count"}, "count"}, {{"=1"}, "parameter"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::string why;
        EXPECT_EQ(plat::module_insert_builtin(&testmod_a::desc, c.args, &why), -EINVAL);
        EXPECT_NE(why.find(c.named), std::string::npos) << why;
        EXPECT_TRUE(plat::module_list().empty());
        EXPECT_EQ(testmod_a::self(), nullptr);
        // Matters most for {"greeting=x", "count"}: the first argument is valid and the second is
        // not, and the greeting must still be back at its default.
        EXPECT_STREQ(testmod_a::greeting, "hello");
        EXPECT_FALSE(testmod_a::greeting_given);
        EXPECT_EQ(testmod_a::count, 1);
    }
}

TEST_F(loader_test, heap_is_sized_by_parameters_and_charged_to_the_module)
{
    std::string why;
    // Init asks for 100000 bytes from a heap limited to 65536, and its -ENOMEM becomes the result
    // of the load.
    EXPECT_EQ(plat::module_insert("testmod_a", {"heap_max=65536", "alloc_in_init=100000"}, &why),
              -ENOMEM);
    EXPECT_FALSE(info("testmod_a"));

    // The initial size, 131072, is above the maximum of 65536, so the pair is refused as a bad
    // parameter.
    EXPECT_EQ(plat::module_insert("testmod_a", {"heap_initial=131072", "heap_max=65536"}, &why),
              -EINVAL);
    EXPECT_NE(why.find("heap"), std::string::npos);

    // 40000 bytes exceed the initial 4096 but fit under 65536, so the load succeeds only if the
    // heap can grow.
    ASSERT_EQ(plat::module_insert("testmod_a",
                                  {"heap_initial=4096", "heap_max=65536", "alloc_in_init=40000"},
                                  &why),
              0)
        << why;
    auto i = info("testmod_a");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->heap_max, 65536u);
    EXPECT_GE(i->heap_used, 40000u);
    EXPECT_LT(i->heap_used, 65536u);

    // The test itself is not the module: its allocations go elsewhere.
    void *p = kmalloc(100000, GFP_KERNEL);
    // 100000 bytes would not fit in the module's 65536-byte heap, so getting them shows that the
    // heap is chosen by the caller.
    EXPECT_NE(p, nullptr);
    kfree(p);
    EXPECT_LT(info("testmod_a")->heap_used, 65536u);
}

TEST_F(loader_test, memory_left_at_unload_is_reported)
{
    plat::log_capture log;
    ASSERT_EQ(plat::module_insert_builtin(&testmod_a::desc, {"alloc_in_init=100", "leak"}), 0);
    ASSERT_EQ(plat::module_remove("testmod_a"), 0);
    EXPECT_TRUE(log.contains("testmod_a: 100 bytes still allocated"));

    // A second capture is needed because the first one already holds the message whose absence is
    // checked here.
    plat::log_capture clean;
    ASSERT_EQ(plat::module_insert_builtin(&testmod_a::desc, {"alloc_in_init=100"}), 0);
    ASSERT_EQ(plat::module_remove("testmod_a"), 0);
    EXPECT_FALSE(clean.contains("still allocated"));
}

// A frozen card met while unloading parks the thread; the unload still ends.
TEST_F(loader_test, park_during_unload_returns)
{
    ASSERT_EQ(plat::module_insert_builtin(&testmod_a::desc, {"park_in_exit"}), 0);
    std::atomic<bool> done{false};
    // The unload runs on a thread of its own so that one that never returns can be noticed and
    // ended.
    std::thread t([&] {
        EXPECT_EQ(plat::module_remove("testmod_a"), 0);
        done = true;
    });
    bool ended = ncx_test::eventually([&] { return done.load(); });
    // Without this, a stuck unload would block the join below and hang the whole run instead of
    // failing this test.
    if (!ended)
        plat::release_parks();
    ncx_test::join_idle(t);
    EXPECT_TRUE(ended);
    // The park record is still listed after the unload has returned; it is found by its reason
    // text.
    bool recorded = false;
    for (const auto &p : plat::parked_threads())
        recorded |= p.reason == "testmod_a: frozen at exit";
    EXPECT_TRUE(recorded);
    plat::release_parks();
}

TEST_F(loader_test, failed_init_leaves_nothing_loaded)
{
    std::string why;
    // The load passes on init's own error code, and count, set to 9 for this attempt, is back at 1
    // afterwards.
    EXPECT_EQ(plat::module_insert_builtin(&testmod_a::desc, {"fail_init=-5", "count=9"}, &why), -5);
    EXPECT_NE(why.find("init"), std::string::npos);
    EXPECT_EQ(plat::module_find("testmod_a"), nullptr);
    EXPECT_EQ(testmod_a::self(), nullptr);
    EXPECT_EQ(testmod_a::count, 1);

    EXPECT_EQ(plat::module_insert("testmod_a", {"fail_init=-19", "alloc_in_init=64"}), -19);
    EXPECT_TRUE(plat::module_list().empty());

    // The failed attempts must not keep the name taken: the same file loads normally now.
    ASSERT_EQ(plat::module_insert("testmod_a", {}), 0);
    EXPECT_TRUE(info("testmod_a"));
}

TEST_F(loader_test, required_namespace_must_be_loaded)
{
    plat::log_capture log;
    std::string why;
    EXPECT_EQ(plat::module_insert("testmod_b", {}, &why), -ENOPKG);
    EXPECT_NE(why.find("com.example.test 1.0"), std::string::npos) << why;
    EXPECT_TRUE(plat::module_list().empty());

    ASSERT_EQ(plat::module_insert("testmod_a", {}), 0);
    ASSERT_EQ(plat::module_insert("testmod_b", {}, &why), 0) << why;
    // testmod_b's init called the function testmod_a exports.
    EXPECT_TRUE(log.contains("testmod_b: init counter=1"));
    // The loader records who uses a namespace when the dependent module loads; the refusal below
    // rests on that record, as the test takes no reference itself.
    EXPECT_EQ(info("testmod_a")->used_by, std::vector<std::string>{"testmod_b"});

    EXPECT_EQ(plat::module_remove("testmod_a", &why), -EBUSY);
    EXPECT_NE(why.find("testmod_b"), std::string::npos) << why;
    EXPECT_TRUE(info("testmod_a"));
    EXPECT_EQ(plat::module_remove("testmod_b"), 0);
    EXPECT_EQ(plat::module_remove("testmod_a"), 0);
}

TEST_F(loader_test, descriptor_namespaces_are_checked)
{
    static const char *const wants_v2[] = {"com.example.test 2.0", nullptr};
    static const char *const wants_platform[] = {"com.vmware.vmkapi v2_2_0_0",
                                                 "com.vmware.driverAPI 9.2.2.0", nullptr};
    // The descriptors and this pointer are static because needs_platform is still loaded when the
    // test body returns and is unloaded later, in TearDown.
    static plat_module *self;
    static const plat_module_desc needs_v2 = {"needs_v2", nullptr, nullptr,  nullptr,
                                              0,          nullptr, wants_v2, &self};
    static const plat_module_desc needs_platform = {
        "needs_platform", nullptr, nullptr, nullptr, 0, nullptr, wants_platform, &self};
    // Offers the namespace testmod_a already provides, at another version. The differing version
    // does not help: a namespace has one provider at a time.
    static const plat_module_desc rival = {"rival", nullptr, nullptr,
                                           nullptr, 0,       "com.example.test 3.0"};

    ASSERT_EQ(plat::module_insert_builtin(&testmod_a::desc, {}), 0);
    std::string why;
    EXPECT_EQ(plat::module_insert_builtin(&needs_v2, {}, &why), -ENOPKG);
    EXPECT_NE(why.find("only version 1.0"), std::string::npos) << why;
    EXPECT_EQ(self, nullptr);
    EXPECT_EQ(plat::module_insert_builtin(&rival, {}, &why), -EEXIST);
    EXPECT_NE(why.find("testmod_a"), std::string::npos) << why;
    // No loaded module provides these two namespaces; the platform itself satisfies them.
    EXPECT_EQ(plat::module_insert_builtin(&needs_platform, {}, &why), 0) << why;
    // Neither the refused needs_v2 nor needs_platform may count as a user of testmod_a, or it
    // could not be unloaded.
    EXPECT_TRUE(info("testmod_a")->used_by.empty());
}

TEST_F(loader_test, module_in_use_cannot_be_unloaded)
{
    ASSERT_EQ(plat::module_insert("testmod_a", {}), 0);
    plat_module *m = plat::module_find("testmod_a");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(module_name(m), "testmod_a");
    ASSERT_TRUE(try_module_get(m));
    ASSERT_TRUE(try_module_get(m));
    EXPECT_EQ(module_refcount(m), 2);
    EXPECT_EQ(info("testmod_a")->use_count, 2);

    std::string why;
    EXPECT_EQ(plat::module_remove("testmod_a", &why), -EBUSY);
    EXPECT_NE(why.find("use count 2"), std::string::npos) << why;
    module_put(m);
    // One of the two references is still held. Each successful try_module_get needs its own
    // module_put before the unload can go through.
    EXPECT_EQ(plat::module_remove("testmod_a"), -EBUSY);
    module_put(m);
    EXPECT_EQ(plat::module_remove("testmod_a"), 0);

    // Code that was not loaded has no identity and is always allowed.
    EXPECT_TRUE(try_module_get(nullptr));
    module_put(nullptr);
}

// Copies testmod_a.so into a folder of its own under another name, damaged
// by `damage`.
class damaged_file_test : public loader_test
{
  public:
    // Does not call the base SetUp, since the loader must look in the temporary folder. The
    // process id in the folder name keeps test processes running at the same time apart.
    void SetUp() override
    {
        dir_ = fs::path(testing::TempDir()) / ("ncx_loader_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        plat::module_set_dir(dir_.string());
        std::ifstream in(fs::path(NCX_TEST_MODULE_DIR) / "testmod_a.so", std::ios::binary);
        image_.assign(std::istreambuf_iterator<char>(in), {});
        // ehdr() casts the start of the buffer without a check, so the image must hold at least a
        // full header. A file that could not be read leaves it empty and stops here.
        ASSERT_GT(image_.size(), sizeof(Elf64_Ehdr));
    }
    void TearDown() override
    {
        // Modules are unloaded and the loader pointed elsewhere before the folder is deleted.
        loader_test::TearDown();
        fs::remove_all(dir_);
    }
    // Refers into image_, so changes through it alter the bytes to be written; resizing or
    // reassigning image_ can leave it dangling.
    Elf64_Ehdr &ehdr() { return *reinterpret_cast<Elf64_Ehdr *>(image_.data()); }
    // Finds a section by comparing names in the string table that e_shstrndx selects. Offsets are
    // followed unchecked, so call it while the image is still intact. Returns null if there is no
    // such section.
    Elf64_Shdr *section(const char *name)
    {
        auto *sh = reinterpret_cast<Elf64_Shdr *>(image_.data() + ehdr().e_shoff);
        const char *names = image_.data() + sh[ehdr().e_shstrndx].sh_offset;
        for (int i = 0; i < ehdr().e_shnum; i++)
            if (strcmp(names + sh[i].sh_name, name) == 0) return &sh[i];
        return nullptr;
    }
    // Replaces an existing file of that name, which lets the cases below reuse broken.so.
    void write(const std::string &name, const std::vector<char> &bytes)
    {
        std::ofstream out(dir_ / (name + ".so"), std::ios::binary);
        out.write(bytes.data(), (std::streamsize)bytes.size());
    }

    fs::path dir_;
    std::vector<char> image_;
};

TEST_F(damaged_file_test, malformed_files_are_refused)
{
    // The damage functions below use the result of section() without a null check.
    ASSERT_NE(section(".ncx_modinfo"), nullptr);
    // Each case spoils one thing in an otherwise intact image. For the overflow case, ~0ull - 16
    // is 2^64 - 17; adding a single 64-byte section header wraps round to 47, which a plain
    // end-of-table comparison would accept.
    const struct {
        const char *what;
        std::function<void(damaged_file_test *)> damage;
    } cases[] = {
        {"text",
         [](auto *t) {
             t->image_.assign({'h', 'e', 'l', 'l', 'o', '\n'});
         }},
        {"truncated header", [](auto *t) { t->image_.resize(20); }},
        {"32-bit class", [](auto *t) { t->ehdr().e_ident[EI_CLASS] = ELFCLASS32; }},
        {"section table past the end", [](auto *t) { t->ehdr().e_shoff = t->image_.size() - 8; }},
        {"section table offset overflows", [](auto *t) { t->ehdr().e_shoff = ~0ull - 16; }},
        {"bad name table index", [](auto *t) { t->ehdr().e_shstrndx = t->ehdr().e_shnum + 3; }},
        {"bad entry size", [](auto *t) { t->ehdr().e_shentsize = 12; }},
        {"modinfo past the end",
         [](auto *t) { t->section(".ncx_modinfo")->sh_offset = t->image_.size() - 2; }},
        {"huge modinfo", [](auto *t) { t->section(".ncx_modinfo")->sh_size = 1ull << 40; }},
        {"unterminated modinfo",
         [](auto *t) {
             Elf64_Shdr *s = t->section(".ncx_modinfo");
             // The section stays within the file; just its last byte changes, so its final string
             // no longer ends inside it.
             t->image_[s->sh_offset + s->sh_size - 1] = 'x';
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Damage may change the length as well as the bytes, so the whole image is saved and put
        // back before the next case.
        std::vector<char> saved = image_;
        c.damage(this);
        write("broken", image_);
        image_ = saved;
        std::string why;
        EXPECT_EQ(plat::module_insert("broken", {}, &why), -EINVAL);
        EXPECT_NE(why.find("broken.so"), std::string::npos) << why;
        EXPECT_TRUE(plat::module_list().empty());
    }

    // Intact, under its own name, it loads.
    write("testmod_a", image_);
    // Shows that the refusals came from the damage and not from loading a copy out of this folder.
    EXPECT_EQ(plat::module_insert("testmod_a", {}), 0);
}

TEST_F(damaged_file_test, file_name_must_match_the_module)
{
    // The bytes are intact, but the module information inside still says testmod_a, and `why` must
    // mention that name.
    write("renamed", image_);
    std::string why;
    EXPECT_EQ(plat::module_insert("renamed", {}, &why), -EINVAL);
    EXPECT_NE(why.find("testmod_a"), std::string::npos) << why;
    EXPECT_TRUE(plat::module_list().empty());
}

TEST_F(loader_test, concurrent_loads_and_unloads_of_one_module)
{
    constexpr int nthreads = 4;
    for (int round = 0; round < 20; round++) {
        // In the load phase `gone` collects unexpected errors, in the unload phase `exists` does.
        // With four threads, one success and three of the expected error account for all of them.
        std::atomic<int> ok{0}, exists{0}, gone{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < nthreads; i++)
            ts.emplace_back([&] {
                int r = plat::module_insert_builtin(&testmod_a::desc, {});
                (r == 0 ? ok : r == -EEXIST ? exists : gone)++;
                // Lists the modules while other threads may still be loading, so that reading the
                // list is part of the race.
                plat::module_list();
            });
        for (auto &t : ts)
            t.join();
        ASSERT_EQ(ok.load(), 1);
        ASSERT_EQ(exists.load(), nthreads - 1);

        ts.clear();
        // `gone` needs no reset: the two checks above account for all four loads, so it is still
        // 0.
        ok = 0;
        for (int i = 0; i < nthreads; i++)
            ts.emplace_back([&] {
                int r = plat::module_remove("testmod_a");
                (r == 0 ? ok : r == -ENOENT ? gone : exists)++;
            });
        for (auto &t : ts)
            t.join();
        ASSERT_EQ(ok.load(), 1);
        ASSERT_EQ(gone.load(), nthreads - 1);
    }
}

} // namespace
