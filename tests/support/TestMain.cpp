// The main of every test executable: gtest's, with the user's cache folder kept out of reach.
// The runtime keeps its kernel choice in $XDG_CACHE_HOME; tests point it at a folder of the
// build tree, shared by the run's processes so the kernels are calibrated once per tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

int main(int argc, char** argv) {
    const std::filesystem::path cache = std::filesystem::path(SONAVEL_BINARY_DIR) / "test-cache";
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    // The tests read what the programs they start print (pactl, sox, the shell's tools), which
    // would come in the developer's language, and a Qt application made by a test would take that
    // locale's decimal comma for the numbers a test writes. They run in the C locale's words and
    // numbers; a test of another locale sets its own.
    setenv("LC_ALL", "C.UTF-8", 1);
    unsetenv("LANGUAGE");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
