/*
 * Checks where the tokenizer files are loaded from: the hub-style folder under the base, the base
 * itself, the extra folders in their order, and at last a download. Each test builds its folders
 * in a temporary directory and redirects the hub endpoint through the environment, so that no
 * outside server is needed. The log lines and the returned folder show which source was used, and
 * a short encode and decode shows that the files really work.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/LogCapture.h"
#include "Narvox/Core/WhisperTokenizerWrapper.h"
#include "Narvox/Utilities/TokenizerLoading.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"

using namespace narvox;
namespace fs = std::filesystem;
using sonavel::test::readFile;

namespace {

fs::path fixture() {
    return sonavel::test::sharedDataDir() / "whisper-multilingual-tokenizer";
}

// Both files are copied. Overwriting lets it run on a folder that already holds a tokenizer.
void installTokenizer(const fs::path& folder) {
    fs::create_directories(folder);
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
        fs::copy_file(fixture() / name, folder / name, fs::copy_options::overwrite_existing);
    }
}

// Points the hub client's default endpoint at `endpoint` for the life of the object.
class EndpointOverride {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive the change.
    explicit EndpointOverride(const std::string& endpoint) {
        if (const char* old = std::getenv("HF_ENDPOINT")) previous_ = old;
        setenv("HF_ENDPOINT", endpoint.c_str(), 1);
    }
    // A variable that was not set before is removed and not left empty, since code reading it can
    // tell the two apart.
    ~EndpointOverride() {
        if (previous_) {
            setenv("HF_ENDPOINT", previous_->c_str(), 1);
        } else {
            unsetenv("HF_ENDPOINT");
        }
    }

private:
    std::optional<std::string> previous_;
};

// The round trip must return the text exactly, leading space included, and the id of the
// Portuguese token shows that the special tokens were loaded too.
bool worksAsWhisperTokenizer(const tessar::TokenizerWrapper& tokenizer) {
    auto ids = tokenizer.encode(" Bom dia", false);
    return !ids.empty() && tokenizer.decode(ids) == " Bom dia" &&
           tokenizer.convertTokenToId("<|pt|>") == 50267;
}

}  // namespace

TEST(TokenizerLoading, LocalFoldersInSearchOrder) {
    // An endpoint meant to be unreachable, so that success here has to come from the local
    // folders.
    EndpointOverride offline("http://127.0.0.1:1");
    sonavel::test::TempDir dir;
    const fs::path base = dir / "base";
    const fs::path hubFolder = base / "models/openai/whisper-base";
    const std::vector<fs::path> extra = {dir / "extra1", dir / "extra2"};

    // Folders are filled from the lowest priority upwards, so each later install must take over
    // from the one before.
    installTokenizer(extra[1]);
    {
        tessar::test::LogCapture log;
        auto loaded = ModelUtilities::loadTokenizerFiles(ModelVariant::base, base, extra);
        EXPECT_EQ(loaded.folder, extra[1]);
        EXPECT_TRUE(worksAsWhisperTokenizer(loaded.tokenizer));
        const std::vector<std::string> expected = {
            "Checking for local tokenizer at " + (hubFolder / "tokenizer.json").string() + " - not found",
            "Checking for local tokenizer at " + (base / "tokenizer.json").string() + " - not found",
            "Checking for local tokenizer at " + (extra[0] / "tokenizer.json").string() + " - not found",
            "Checking for local tokenizer at " + (extra[1] / "tokenizer.json").string() + " - found",
            "Found local tokenizer at " + extra[1].string(),
            "Loading tokenizer from " + extra[1].string(),
        };
        auto lines = log.lines();
        // Has to be an ASSERT: the next check takes the first six lines and would run past the end
        // of a shorter log.
        ASSERT_GE(lines.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), expected);
    }

    installTokenizer(base);
    EXPECT_EQ(ModelUtilities::loadTokenizerFiles(ModelVariant::base, base, extra).folder, base);
    installTokenizer(hubFolder);
    EXPECT_EQ(ModelUtilities::loadTokenizerFiles(ModelVariant::base, base, extra).folder, hubFolder);
    // The repository follows the variant: another variant's hub folder is not consulted.
    EXPECT_EQ(ModelUtilities::loadTokenizerFiles(ModelVariant::small, base, extra).folder, base);

    auto whisper = ModelUtilities::loadTokenizer(ModelVariant::base, base, extra);
    // loadTokenizer returns the general interface; the cast gives access to the folder the files
    // came from.
    auto wrapper = std::dynamic_pointer_cast<WhisperTokenizerWrapper>(whisper);
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper->tokenizerFolder(), hubFolder);
    EXPECT_EQ(whisper->specialTokens().startOfTranscriptToken, 50258);
    EXPECT_EQ(whisper->allLanguageTokens().size(), 99u);  // this vocabulary predates the Cantonese token
}

TEST(TokenizerLoading, BrokenLocalCopyFallsBackToTheHub) {
    sonavel::test::LocalHub hub;
    const std::string repo = "openai/whisper-tiny";
    hub.setCommit(repo, "89abcdef0123456789abcdef0123456789abcdef");
    hub.addFile(repo, "tokenizer.json", readFile(fixture() / "tokenizer.json"));
    hub.addFile(repo, "tokenizer_config.json", readFile(fixture() / "tokenizer_config.json"));
    // Declared after the hub, so it is destroyed first and the environment is restored before the
    // server goes away.
    EndpointOverride endpoint(hub.endpoint());

    sonavel::test::TempDir dir;
    const fs::path broken = dir / "broken";
    fs::create_directories(broken);
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // loading. The file exists, so the search accepts the folder and the failure comes only when
    // it is read.
    std::ofstream(broken / "tokenizer.json") << "{ not a tokenizer";
    const fs::path hubFolder = dir / "cache/models/openai/whisper-tiny";

    tessar::test::LogCapture log;
    auto loaded = ModelUtilities::loadTokenizerFiles(ModelVariant::tiny, dir / "cache", {broken});
    // The download goes into the hub-style folder under the base, where the next search looks
    // first.
    EXPECT_EQ(loaded.folder, hubFolder);
    EXPECT_TRUE(worksAsWhisperTokenizer(loaded.tokenizer));
    EXPECT_TRUE(log.contains("Error loading local tokenizer: "));
    EXPECT_TRUE(log.contains("Downloading tokenizer from Hub at file://" + hubFolder.string() + "/"));
    EXPECT_TRUE(fs::exists(hubFolder / "tokenizer.json"));

    // Downloaded once, found locally afterwards.
    hub.clearRequests();
    // The broken folder is still passed in, but the downloaded copy comes earlier in the search
    // order and is used before it.
    EXPECT_EQ(ModelUtilities::loadTokenizerFiles(ModelVariant::tiny, dir / "cache", {broken}).folder,
              hubFolder);
    // No request at all, not even one to ask whether the files have changed.
    EXPECT_TRUE(hub.requests().empty());
}

TEST(TokenizerLoading, NothingLocalAndNoHubFails) {
    EndpointOverride offline("http://127.0.0.1:1");
    sonavel::test::TempDir dir;
    // Accepts any exception type, so the test fixes that loading fails and not how.
    EXPECT_ANY_THROW(ModelUtilities::loadTokenizerFiles(ModelVariant::largev3, dir / "cache"));
}
