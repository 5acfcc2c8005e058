/*
 * Checks that a model download takes its folder name and its file list from one and the same
 * repository listing. A local hub answers the first listing with one model and later ones with a
 * different mix, so a second request would change the result. The test downloads into a temporary
 * folder, then checks the returned path, the file contents and the number of listings served.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Narvox/Core/Narvox.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"

namespace narvox {
namespace {

namespace fs = std::filesystem;
using sonavel::test::LocalHub;
using sonavel::test::TempDir;

// The machine's own network state must not turn the local hub's download into a cache check.
class NetworkMonitorOff {
public:
    NetworkMonitorOff() {
        // Copied into a string at once, because the setenv below may invalidate the pointer.
        if (const char* old = std::getenv("CI_DISABLE_NETWORK_MONITOR")) old_ = old;
        setenv("CI_DISABLE_NETWORK_MONITOR", "1", 1);
    }
    ~NetworkMonitorOff() {
        // An unset variable and one set to an empty string are told apart, so the environment ends
        // up as it was found.
        if (old_) {
            setenv("CI_DISABLE_NETWORK_MONITOR", old_->c_str(), 1);
        } else {
            unsetenv("CI_DISABLE_NETWORK_MONITOR");
        }
    }
    // A copy would restore the variable a second time, perhaps too early.
    NetworkMonitorOff(const NetworkMonitorOff&) = delete;
    NetworkMonitorOff& operator=(const NetworkMonitorOff&) = delete;

private:
    std::optional<std::string> old_;
};

constexpr const char* kRepo = "acme/speech";

// A hub whose repository changes after its first listing: from then on it lists a neighbouring model
// and only part of the first one.
struct ChangingHub {
    LocalHub hub;
    // Atomic because the hub's handler can run on a server thread while the test reads the count.
    std::atomic<int> listings{0};

    ChangingHub() {
        hub.setCommit(kRepo, std::string(40, 'a'));
        hub.addFile(kRepo, "openai_whisper-base/AudioEncoder.bin", "encoder of base");
        hub.addFile(kRepo, "openai_whisper-base/TextDecoder.bin", "decoder of base");
        hub.addFile(kRepo, "distil_whisper-base/AudioEncoder.bin", "encoder of distil");
        hub.intercept = [this](const httplib::Request& req, httplib::Response& res) {
            // Returning false hands the request back to the hub, so file contents still come from
            // the files added above.
            if (req.path.find("/revision/") == std::string::npos) return false;
            nlohmann::json siblings = nlohmann::json::array();
            // fetch_add returns the count before the increment, so the first request alone sees 0.
            if (listings.fetch_add(1) == 0) {
                siblings.push_back({{"rfilename", "openai_whisper-base/AudioEncoder.bin"}});
                siblings.push_back({{"rfilename", "openai_whisper-base/TextDecoder.bin"}});
            } else {
                siblings.push_back({{"rfilename", "distil_whisper-base/AudioEncoder.bin"}});
                siblings.push_back({{"rfilename", "openai_whisper-base/AudioEncoder.bin"}});
            }
            res.set_content(nlohmann::json({{"id", kRepo}, {"siblings", siblings}}).dump(), "application/json");
            return true;
        };
    }
};

TEST(NarvoxDownload, TheFolderReturnedHoldsTheFilesOfTheListingThatNamedIt) {
    NetworkMonitorOff monitorOff;
    ChangingHub server;
    TempDir dir;
    // The name "base" fits both folders, so the listing decides which one is meant.
    const fs::path folder = Narvox::download("base", dir.path(), false, kRepo, std::string(""),
                                             server.hub.endpoint());
    EXPECT_EQ(folder, dir / "models" / kRepo / "openai_whisper-base");
    EXPECT_EQ(sonavel::test::readFile(folder / "AudioEncoder.bin"), "encoder of base");
    EXPECT_EQ(sonavel::test::readFile(folder / "TextDecoder.bin"), "decoder of base");
    // Nothing of the model the hub listed later is fetched in its place.
    EXPECT_FALSE(fs::exists(dir / "models" / kRepo / "distil_whisper-base"));
    // A second listing would name the other model and lack TextDecoder.bin.
    EXPECT_EQ(server.listings.load(), 1);
}

}  // namespace
}  // namespace narvox
