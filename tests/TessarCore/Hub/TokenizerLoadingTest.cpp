/*
 * Checks how a tokenizer and its configuration load from a folder on disk and from a hub server
 * that runs inside the test. Tests that load files build a HubApiWrapper over a fresh TempDir,
 * with either the local server or a loopback address as its endpoint. They then write the model
 * files and compare what AutoTokenizerWrapper or LanguageModelConfigurationFromHub makes of them.
 * Failures mostly go through errorText, which turns an exception into a string that can be
 * compared. The last test needs no files and covers the JSON form of a repository's id and type.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "TessarCore/AutoTokenizerWrapper.h"
#include "TessarCore/External/Hub/HubApi.h"
#include "TessarCore/External/Hub/HubErrors.h"
#include "TessarCore/External/Hub/LanguageModelConfigurationFromHub.h"
#include "TessarCore/External/Tokenizers/TokenizerError.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace sonavel::test;
using tessar::AutoTokenizerWrapper;
using tessar::HubApiWrapper;
using tessar::LanguageModelConfigurationFromHub;

namespace {

// The folder test and the hub test both read these files, so both can expect the same token ids.
fs::path whisperFolder() {
    return sonavel::test::sharedDataDir() / "whisper-multilingual-tokenizer";
}

// Runs the callable and returns the text of the std::exception it throws. A call that returns
// normally gives "<no error>", so the comparison fails with a readable value instead of passing
// unnoticed.
template <typename F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Five words with their leading spaces give five ids, and decoding must bring back the text with
// its first space. The id of <|endoftext|> also tells the vocabularies apart: the multilingual one
// has it at 50257, the English-only one at 50256.
void expectWhisperRoundTrip(const tessar::TokenizerWrapper& tokenizer) {
    auto ids = tokenizer.encode(" And so my fellow Americans", false);
    EXPECT_EQ(ids, (std::vector<int64_t>{400, 370, 452, 7177, 6280}));
    EXPECT_EQ(tokenizer.decode(ids), " And so my fellow Americans");
    EXPECT_EQ(tokenizer.convertTokenToId("<|endoftext|>"), 50257);
}

}  // namespace

TEST(TokenizerLoading, WhisperFromAFolder) {
    TempDir dir;
    // The endpoint is loopback port 1, where no server is expected, so a folder load that turned
    // to the network would show up as a failure.
    HubApiWrapper hub(dir.path(), std::string(""), std::string("http://127.0.0.1:1"));
    expectWhisperRoundTrip(AutoTokenizerWrapper::fromModelFolder(whisperFolder(), hub));
}

TEST(TokenizerLoading, WhisperFromTheLocalHubThenOffline) {
    LocalHub server;
    server.setCommit("openai/whisper-tiny", std::string(40, '1'));
    for (auto name : {"tokenizer.json", "tokenizer_config.json"}) {
        server.addFile("openai/whisper-tiny", name, readFile(whisperFolder() / name));
    }
    // Offered by the server so that the check after the download can show that the tokenizer load
    // picks its files and doesn't fetch the whole repository.
    server.addFile("openai/whisper-tiny", "model.safetensors", "not wanted");
    TempDir dir;
    HubApiWrapper hub(dir.path(), std::string(""), server.endpoint());
    // Offline mode is set by hand before each of the two loads, so the outcome depends on this
    // value and not on what the wrapper would choose itself.
    hub.impl.useOfflineMode = false;
    expectWhisperRoundTrip(AutoTokenizerWrapper::fromPretrained("openai/whisper-tiny", hub));
    auto folder = hub.localRepoLocation({"openai/whisper-tiny", HubApiWrapper::RepoType::models});
    EXPECT_EQ(folder, dir / "models/openai/whisper-tiny");
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
    EXPECT_FALSE(fs::exists(folder / "model.safetensors"));

    hub.impl.useOfflineMode = true;
    // The download above left its requests on record. Without this the check for an empty list
    // would fail even if the offline load sent nothing.
    server.clearRequests();
    expectWhisperRoundTrip(AutoTokenizerWrapper::fromPretrained("openai/whisper-tiny", hub));
    EXPECT_TRUE(server.requests().empty());
    // This repository was not downloaded before, so offline mode has no folder to fall back on and
    // must report that.
    EXPECT_EQ(errorText([&] { AutoTokenizerWrapper::fromPretrained("openai/other", hub); }),
              "Offline mode error: Repository not available locally");
}

TEST(TokenizerLoading, ConfigurationFilesAndTheirErrors) {
    TempDir dir;
    HubApiWrapper hub(dir.path(), std::string(""), std::string("http://127.0.0.1:1"));
    auto folder = dir / "m";
    writeFile(folder / "tokenizer_config.json", R"({"bos_token": "a"})");
    writeFile(folder / "config.json", R"({"model_type": "llama"})");
    // Two of the three files exist, yet the call must fail: tokenizer.json is required, and the
    // error names it.
    EXPECT_EQ(errorText([&] { LanguageModelConfigurationFromHub(folder, hub).tokenizerConfig(); }),
              "Required configuration file missing: tokenizer.json");

    writeFile(folder / "tokenizer.json", R"({"model": {}})");
    writeFile(folder / "chat_template.jinja", "{{ messages }}");
    // Both template files now exist. The .jinja one must win, so the word "ignored" may not appear
    // in the first configuration.
    writeFile(folder / "chat_template.json", R"({"chat_template": "ignored"})");
    LanguageModelConfigurationFromHub loaded(folder, hub);
    auto config = loaded.tokenizerConfig();
    ASSERT_TRUE(config);
    // No file holds a tokenizer_class. It is derived from the model_type in config.json, so
    // "llama" becomes "LlamaTokenizer".
    EXPECT_EQ((*config)["tokenizer_class"].string(), "LlamaTokenizer");
    EXPECT_EQ((*config)["chat_template"].string(), "{{ messages }}");
    EXPECT_EQ((*config)["bos_token"].string(), "a");
    EXPECT_EQ(loaded.modelType(), "llama");

    // Template only, no tokenizer_config.json: the configuration holds just the template.
    fs::remove(folder / "tokenizer_config.json");
    fs::remove(folder / "config.json");
    fs::remove(folder / "chat_template.jinja");
    // Only tokenizer.json and chat_template.json are left, so the JSON template that lost to the
    // .jinja file before is now the one used.
    auto onlyTemplate = LanguageModelConfigurationFromHub(folder, hub).tokenizerConfig();
    ASSERT_TRUE(onlyTemplate && onlyTemplate->dictionary());
    EXPECT_EQ(onlyTemplate->dictionary()->size(), 1u);
    EXPECT_EQ((*onlyTemplate)["chat_template"].string(), "ignored");

    // Broken template files are ignored; nothing at all gives the tokenizer's missing-config error.
    writeFile(folder / "chat_template.json", "{broken");
    EXPECT_FALSE(LanguageModelConfigurationFromHub(folder, hub).tokenizerConfig());
    EXPECT_EQ(errorText([&] { AutoTokenizerWrapper::fromModelFolder(folder, hub); }),
              tessar::TokenizerError::missingConfig().what());

    writeFile(folder / "config.json", "{not json");
    // Only the fixed start of the message is searched for, since what follows depends on the
    // folder and the parser.
    auto text = errorText([&] { LanguageModelConfigurationFromHub(folder, hub).modelType(); });
    EXPECT_NE(text.find("JSON Serialization failed for file://"), std::string::npos) << text;
}

// A pipe at the template's name held the loading of the tokenizer until something wrote to it, and
// a link to a device that never ends (/dev/zero) was read without end: neither is a template, and
// the rest of the configuration loads.
TEST(TokenizerLoading, APipeOrADeviceAtTheTemplatesNameIsNoTemplate) {
    // If the load blocked on the pipe, no assertion after it would run, so the time limit has to
    // come from outside the loading call.
    Watchdog watchdog(std::chrono::seconds(90));
    TempDir dir;
    HubApiWrapper hub(dir.path(), std::string(""), std::string("http://127.0.0.1:1"));
    // Each case pairs a label with a function that creates the odd file at the given path.
    // ASSERT_EQ needs a function returning void; if mkfifo fails it leaves just the lambda, but
    // the test still counts as failed.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
        {"pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        // The label "link to /dev/zero" contains slashes and can't serve as one folder name, so
        // the first letter picks "m-pipe" or "m-zero".
        const auto folder = dir / (std::string("m-") + (what[0] == 'p' ? "pipe" : "zero"));
        writeFile(folder / "tokenizer.json", R"({"model": {}})");
        writeFile(folder / "tokenizer_config.json", R"({"bos_token": "a"})");
        writeFile(folder / "config.json", R"({"model_type": "llama"})");
        make(folder / "chat_template.jinja");
        watchdog.step(std::string("loading beside a template that is a ") + what);
        const auto config = LanguageModelConfigurationFromHub(folder, hub).tokenizerConfig();
        ASSERT_TRUE(config);
        EXPECT_EQ((*config)["bos_token"].string(), "a");
        EXPECT_FALSE((*config)["chat_template"].string());
    }
}

// A model's settings file or chat template larger than any real one (of small nested lists, which
// parse to some ninety times their size) is refused with the file named before it is parsed; the
// tokenizer's own files keep no such bound.
TEST(TokenizerLoading, ASettingsFileLargerThanAnyModelsIsRefusedUnparsed) {
    TempDir dir;
    HubApiWrapper hub(dir.path(), std::string(""), std::string("http://127.0.0.1:1"));
    // Builds valid JSON that is just over the limit: "[]," is added until the text is longer than
    // maxSettingsFileBytes, then a last "[]" without a comma and the closing brackets end it. As
    // the syntax is correct, size is the one reason left to refuse it.
    std::string nested = R"({"model_type": "llama", "x": [)";
    while (nested.size() <= tessar::HubApi::maxSettingsFileBytes) nested += "[],";
    nested += "[]]}";
    const auto folder = dir / "large";
    writeFile(folder / "tokenizer.json", R"({"model": {}})");
    writeFile(folder / "tokenizer_config.json", R"({"bos_token": "a"})");
    writeFile(folder / "config.json", nested);
    // Taken after the large string is built and written, so that memory isn't counted against the
    // load. A peak never falls, so later growth shows even if the parser has freed everything
    // again.
    const long before = peakResidentKilobytes();
    try {
        LanguageModelConfigurationFromHub(folder, hub).modelType();
        ADD_FAILURE() << "loaded";
    } catch (const tessar::Hub::HubClientError& e) {
        EXPECT_EQ(e.message(), "File system error: File too large");
        try {
            // The message itself names no file. The path is in the wrapped exception, which has to
            // be rethrown from its pointer before its type and path1() can be read.
            std::rethrow_exception(e.underlying());
        } catch (const fs::filesystem_error& underlying) {
            EXPECT_EQ(underlying.path1(), folder / "config.json");
        }
    }
    // Kilobytes divided by 1024 give megabytes: a growth of 51200 counts as 50 and passes, while
    // 307200 counts as 300 and fails.
    const long grownMB = (peakResidentKilobytes() - before) / 1024;
    EXPECT_LT(grownMB, 200) << "loading grew the peak memory by " << grownMB << " MB";

    // A template as large is no template; the rest loads.
    writeFile(folder / "config.json", R"({"model_type": "llama"})");
    for (const char* name : {"chat_template.jinja", "chat_template.json"}) {
        SCOPED_TRACE(name);
        // For .json the template's value alone fills the limit and the 21 characters of JSON
        // around it push the file over. For .jinja the file is one byte over, the smallest size
        // that must be refused.
        const std::string text = std::string(name).ends_with(".json")
                                     ? R"({"chat_template": ")" + std::string(tessar::HubApi::maxSettingsFileBytes, 'a') + "\"}"
                                     : std::string(tessar::HubApi::maxSettingsFileBytes + 1, 'a');
        writeFile(folder / name, text);
        const auto config = LanguageModelConfigurationFromHub(folder, hub).tokenizerConfig();
        ASSERT_TRUE(config);
        EXPECT_EQ((*config)["bos_token"].string(), "a");
        EXPECT_FALSE((*config)["chat_template"].string());
        // The oversized .jinja file must be gone before the .json case, or that case would no
        // longer test the .json file alone.
        fs::remove(folder / name);
    }
}

// The tokenizer's class comes from the model's type whatever the user's locale: in a Turkish one
// the C library's case mapping changes no 'i' or 'I'.
TEST(TokenizerLoading, TheClassNamedFromTheModelTypeIsTheSameInATurkishLocale) {
    ProcessLocale locale("tr_TR.UTF-8");
    if (!locale.ok()) SONAVEL_SKIP_MISSING("localedef or the tr_TR locale sources (Debian's locales)");
    TempDir dir;
    HubApiWrapper hub(dir.path(), std::string(""), std::string("http://127.0.0.1:1"));
    // "idefics" needs its first 'i' raised to 'I', "INTERNLM" starts with 'I' and needs the other
    // letters lowered, and "llama" has neither letter and serves as a control.
    const std::pair<std::string, std::string> cases[] = {
        {"idefics", "IdeficsTokenizer"}, {"INTERNLM", "InternlmTokenizer"}, {"llama", "LlamaTokenizer"}};
    for (const auto& [type, tokenizerClass] : cases) {
        const auto folder = dir / type;
        writeFile(folder / "tokenizer.json", R"({"model": {}})");
        // An empty object names no class, so the expected one can come only from model_type.
        writeFile(folder / "tokenizer_config.json", "{}");
        writeFile(folder / "config.json", R"({"model_type": ")" + type + "\"}");
        const auto config = LanguageModelConfigurationFromHub(folder, hub).tokenizerConfig();
        ASSERT_TRUE(config) << type;
        EXPECT_EQ((*config)["tokenizer_class"].string(), tokenizerClass) << type;
    }
}

TEST(TokenizerLoading, HubFailuresReachTheCaller) {
    LocalHub server;
    TempDir dir;
    HubApiWrapper hub(dir.path(), std::string(""), server.endpoint());
    hub.impl.useOfflineMode = false;
    // The server was given no repositories, so the lookup fails. The text names "main" and not the
    // repository.
    EXPECT_EQ(errorText([&] { AutoTokenizerWrapper::fromPretrained("acme/missing", hub); }),
              "File not found: main");
    HubApiWrapper closed(dir.path(), std::string(""), std::string("http://127.0.0.1:9"));
    // Needed to reach the connection attempt at all: in offline mode a repository that isn't on
    // disk is reported before that.
    closed.impl.useOfflineMode = false;
    EXPECT_EQ(errorText([&] { AutoTokenizerWrapper::fromPretrained("acme/m", closed); }),
              "Download failed: Could not connect to the server.");
}

TEST(HubApiWrapperRepo, CodingAndRawValues) {
    HubApiWrapper::Repo repo{"tessarinc/orvane-coreml", HubApiWrapper::RepoType::datasets};
    auto text = HubApiWrapper::encode(repo);
    EXPECT_EQ(text, R"({"id":"tessarinc/orvane-coreml","type":"datasets"})");
    EXPECT_EQ(HubApiWrapper::decodeRepo(text), repo);
    // Equal repositories must hash alike, or a decoded one would not be found in an unordered
    // container.
    EXPECT_EQ(std::hash<HubApiWrapper::Repo>()(HubApiWrapper::decodeRepo(text)),
              std::hash<HubApiWrapper::Repo>()(repo));
    // Raw values are matched exactly: a capital letter gives no type, and below the singular
    // "model" is refused just like a missing type.
    EXPECT_FALSE(HubApiWrapper::repoType("Models"));
    EXPECT_THROW(HubApiWrapper::decodeRepo(R"({"id":"a/b","type":"model"})"), std::invalid_argument);
    EXPECT_THROW(HubApiWrapper::decodeRepo(R"({"id":"a/b"})"), std::invalid_argument);
}
