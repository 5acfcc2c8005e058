// Every test of this executable runs with its own data and config folders, so nothing touches
// the real ones of the user running the tests.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

struct PrivateHome {
    std::string root;
    PrivateHome() {
        char templ[] = "/tmp/sonavel-home-XXXXXX";
        if (char* made = mkdtemp(templ)) {
            root = made;
            setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        }
    }
    ~PrivateHome() {
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
};

const PrivateHome privateHome;

}  // namespace
