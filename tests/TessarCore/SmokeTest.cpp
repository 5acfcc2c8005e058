/*
 * Checks that the shared fixtures are found where sharedDataDir() points.
 */
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

TEST(SharedData, FixturesAreReachable) {
    EXPECT_TRUE(std::filesystem::exists(sonavel::test::sharedDataDir() / "audio" / "jfk.flac"));
}
