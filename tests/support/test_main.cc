#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's shadow is several times the memory the tests touch, and
// this machine pays dearly for every page fault: huge pages for the shadow
// take a seventh off the heavy bring-up suites. Reports are unchanged.
extern "C" const char *__tsan_default_options() { return "no_huge_pages_for_shadow=0"; }
#endif

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Tests start threads; death tests must re-run the binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
