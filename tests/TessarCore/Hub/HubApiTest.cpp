/*
 * Checks HubApi from its settings up to its requests: where token, endpoint and download folder
 * come from, how replies become file lists, metadata or errors, and when the token may travel. The
 * request tests share a fixture whose HubApi points at a LocalHub; an intercept on that hub
 * replaces its normal answers, and the hub's request log shows what was really sent. Tests of the
 * settings change the process environment through ScopedEnv, which puts it back at the end of each
 * block. The last tests need no hub and read JSON files and folders from a temporary directory.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <future>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>
#include <chrono>

#include "Platform/Net/URLError.h"
#include "TessarCore/External/Hub/HubApi.h"
#include "TessarCore/External/Hub/HubJSONReader.h"
#include "TessarCore/TessarCoreError.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using sonavel::test::LocalHub;
using sonavel::test::TempDir;
using tessar::HubApi;
using tessar::Hub::HubClientError;

namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is copied before the change, because the pointer from getenv may no longer
    // hold once setenv or unsetenv has run. A null value removes the variable, which is a
    // different case from setting it to an empty string.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // A variable that was absent is removed again instead of being left empty, as the code under
    // test tells the two apart.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Runs f and hands back the HubClientError it throws, so that a test can look at its case and
// message. An exception of another type is not caught and fails the test by itself.
template <typename F>
HubClientError hubError(F&& f) {
    try {
        f();
    } catch (const HubClientError& e) {
        return e;
    }
    // ADD_FAILURE records the failure but does not return, so a stand-by error follows to give the
    // caller something to inspect.
    ADD_FAILURE() << "no HubClientError";
    return HubClientError::unexpectedError();
}

}  // namespace

TEST(HubErrors, MessagesAreExact) {
    EXPECT_STREQ(HubClientError::authorizationRequired().what(),
                 "Authentication required. Please provide a valid Hugging Face token.");
    // With a status code the wording changes from a missing token to a refused one.
    EXPECT_STREQ(HubClientError::authorizationRequired(401).what(),
                 "Authentication failed with status code: 401. Please check your Hugging Face token.");
    EXPECT_STREQ(HubClientError::httpStatusCode(-1).what(), "HTTP error with status code: -1");
    // The message is used alone; the path given beside it does not appear in the text.
    EXPECT_STREQ(HubClientError::jsonSerialization("/x/a.json", "just this").what(), "just this");
    EXPECT_STREQ(HubClientError::resourceNotFound("a/b").what(), "Resource not found: a/b");
    EXPECT_STREQ(HubClientError::configurationMissing("tokenizer.json").what(),
                 "Required configuration file missing: tokenizer.json");
    // The inner error's own text is appended, so the stored exception has to be opened to build
    // the message.
    EXPECT_STREQ(HubClientError::networkError(
                     std::make_exception_ptr(platform::URLError(platform::URLError::Code::timedOut)))
                     .what(),
                 "Network error: The request timed out.");
    EXPECT_STREQ(HubClientError::parse().what(), "Failed to parse server response.");
    EXPECT_STREQ(HubClientError::unexpectedError().what(), "An unexpected error occurred.");
    EXPECT_STREQ(tessar::HubEnvironmentError::offlineModeError("Repository not available locally").what(),
                 "Offline mode error: Repository not available locally");
    EXPECT_STREQ(tessar::HubEnvironmentError::fileIntegrityError("x").what(),
                 "File integrity check failed: x");
}

TEST(HubApiSettings, TokenAndEndpointComeFromArgumentsThenEnvironment) {
    TempDir dir;
    {
        // An empty HF_TOKEN counts as not given, so the search goes on to the second variable. The
        // endpoint follows the other rule: an empty HF_ENDPOINT is taken as it is.
        ScopedEnv a("HF_TOKEN", ""), b("HUGGING_FACE_HUB_TOKEN", "second"), c("HF_ENDPOINT", "");
        HubApi api(dir.path());
        EXPECT_EQ(api.hfToken, "second");
        EXPECT_EQ(api.endpoint, "");  // set, even empty, wins over the default
        // An argument, even an empty one, ends the search, so the token "second" in the
        // environment is not used. This is how a caller asks for no token.
        EXPECT_EQ(HubApi(dir.path(), std::string("")).hfToken, "");
    }
    {
        // All three are removed, not emptied, since only an absent HF_ENDPOINT leads to the
        // default.
        ScopedEnv a("HF_TOKEN", nullptr), b("HUGGING_FACE_HUB_TOKEN", nullptr), c("HF_ENDPOINT", nullptr);
        HubApi api(dir.path());
        EXPECT_FALSE(api.hfToken);
        EXPECT_EQ(api.endpoint, HubApi::defaultEndpoint);
        EXPECT_EQ(api.sha256Pattern, "^[0-9a-f]{64}$");
        EXPECT_EQ(api.commitHashPattern, "^[0-9a-f]{40}$");
    }
    {
        // XDG_DOCUMENTS_DIR is cleared as well, so that a value from the machine running the test
        // cannot move the expected folder.
        ScopedEnv home("HOME", "/home/someone"), docs("XDG_DOCUMENTS_DIR", nullptr);
        EXPECT_EQ(HubApi().downloadBase, fs::path("/home/someone/Documents/huggingface"));
    }
    {
        // A process started without HOME still keeps its models in its account's home.
        ScopedEnv home("HOME", nullptr), docs("XDG_DOCUMENTS_DIR", nullptr);
        // The expected path comes from the account database, the one place left to find a home
        // once HOME is gone.
        const passwd* account = ::getpwuid(::getuid());
        ASSERT_NE(account, nullptr);
        EXPECT_EQ(HubApi().downloadBase, fs::path(account->pw_dir) / "Documents" / "huggingface");
    }
}

TEST(HubApiSettings, TheCiSwitchPrintsWhetherATokenWasFoundNeverTheToken) {
    TempDir dir;
    // Only the exact value "1" turns the message on; "true" prints nothing even though a token is
    // there.
    const std::vector<std::tuple<const char*, std::optional<std::string>, std::string>> cases = {
        {"1", std::string("hf_secret"), "✅ got token\n"},
        {"1", std::nullopt, "🔴 NO TOKEN **\n"},
        {"true", std::string("hf_secret"), ""},
    };
    // Both token variables are removed, so the case without a token cannot pick one up from the
    // machine running the test.
    for (const auto& [flag, token, printed] : cases) {
        ScopedEnv ci("CI_DISABLE_NETWORK_MONITOR", flag), a("HF_TOKEN", nullptr),
            b("HUGGING_FACE_HUB_TOKEN", nullptr);
        ::testing::internal::CaptureStdout();
        // The message is printed while the object is built, so the capture has to begin before
        // this line.
        HubApi api(dir.path(), token, std::string("http://127.0.0.1:1"));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), printed) << flag;
    }
}

TEST(HubApiSettings, NormalizeEtag) {
    // One leading W/ is removed, so "W/W/x" keeps its second one. Quotes are then stripped from
    // both ends however many there are, which turns three quotes into an empty string, while a
    // quote in the middle stays. A missing value stays missing and does not become empty.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"W/\"abc\"", "abc"}, {"\"abc\"", "abc"},           {"abc", "abc"},       {"W/W/x", "W/x"},
        {"\"\"\"", ""},       {std::nullopt, std::nullopt}, {"\"a\"b\"", "a\"b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(HubApi::normalizeEtag(in), out) << in.value_or("<none>");
}

TEST(HubApiSettings, HashPatternsAreStrictLowerCaseHex) {
    TempDir dir;
    // The checks below only match text, so the address is never contacted.
    HubApi api(dir.path(), std::string(""), std::string("http://127.0.0.1:1"));
    EXPECT_TRUE(api.isValidCommitHash(std::string(40, 'a')));
    EXPECT_FALSE(api.isValidCommitHash(std::string(40, 'A')));
    // One character too many has to fail, which shows that the pattern covers the whole string and
    // not just a part of it.
    EXPECT_FALSE(api.isValidCommitHash(std::string(41, 'a')));
    EXPECT_TRUE(api.isValidSHA256(std::string(64, '0')));
    // The length is right at 64, so only the letter outside a to f can cause the refusal.
    EXPECT_FALSE(api.isValidSHA256(std::string(63, '0') + "g"));
}

// The order of the members matters: api is built from the other two, so hub and dir have to be
// declared before it.
struct HubRequests : ::testing::Test {
    LocalHub hub;
    TempDir dir;
    HubApi api{dir.path(), std::string("tok"), hub.endpoint()};
};

TEST_F(HubRequests, ListingFiltersByGlobAndEncodesTheRevision) {
    hub.addFile("acme/m", "config.json", "{}");
    hub.addFile("acme/m", "a/b.json", "{}");
    hub.addFile("acme/m", "x.bin", "x");
    // In these globs the star also crosses a slash, so "*.json" matches "a/b.json". The name
    // "config.json" matches both globs and still has to come back once, which the count below
    // checks; the set alone would hide a duplicate.
    auto names =
        api.getFilenames({"acme/m", HubApi::RepoType::models}, "refs/pr/1", {"*.json", "config.json"});
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"config.json", "a/b.json"}));
    EXPECT_EQ(names.size(), 2u);
    auto gets = hub.requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    // The slashes inside the revision are encoded, as they would otherwise split it into further
    // path segments.
    EXPECT_EQ(gets[0].target, "/api/models/acme/m/revision/refs%2Fpr%2F1");
    EXPECT_EQ(gets[0].headers.find("Authorization")->second, "Bearer tok");
    // Without globs nothing is filtered, so the .bin file is listed too.
    EXPECT_EQ(api.getFilenames({"acme/m", HubApi::RepoType::models}, "main").size(), 3u);
}

// With no globs the names come back just as the hub listed them. Only the filtered path removes
// duplicates.
TEST_F(HubRequests, ListingWithoutGlobsKeepsOrderAndDuplicates) {
    hub.addListingName("acme/d", "z.txt");
    hub.addListingName("acme/d", "a.txt");
    hub.addListingName("acme/d", "z.txt");
    EXPECT_EQ(api.getFilenames({"acme/d", HubApi::RepoType::models}, "main"),
              (std::vector<std::string>{"z.txt", "a.txt", "z.txt"}));
}

TEST_F(HubRequests, StatusesMapToHubErrors) {
    int status = 0;
    // The handler holds status by reference, so each round of the loop below changes the next
    // answer without installing a new handler.
    hub.intercept = [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        return true;
    };
    // For 404 the name in the message is the last part of the address: a listing ends in its
    // revision, hence "main". The 302 has no Location to follow, so it is reported like any other
    // unexpected status.
    const std::vector<std::pair<int, std::string>> cases = {
        {403, "Authentication failed with status code: 403. Please check your Hugging Face token."},
        {404, "File not found: main"},
        {500, "HTTP error with status code: 500"},
        {302, "HTTP error with status code: 302"},
    };
    for (const auto& [code, text] : cases) {
        status = code;
        auto e = hubError([&] { api.getFilenames({"acme/m", HubApi::RepoType::models}, "main"); });
        EXPECT_EQ(e.message(), text) << code;
    }
    // The same rule for a HEAD request: the address ends in w.bin, and so does the message.
    status = 404;
    EXPECT_EQ(hubError([&] { api.httpHead(hub.endpoint() + "/acme/m/resolve/main/w.bin"); }).message(),
              "File not found: w.bin");
}

TEST_F(HubRequests, TransportFailuresAndBadListings) {
    // The test expects nothing to listen on this port, so the connection is refused before any
    // HTTP reply exists.
    HubApi closed(dir.path(), std::string(""), std::string("http://127.0.0.1:9"));
    auto e = hubError([&] { closed.getFilenames({"acme/m", HubApi::RepoType::models}, "main"); });
    EXPECT_EQ(e.errorCase(), HubClientError::Case::downloadError);
    EXPECT_EQ(e.message(), "Download failed: Could not connect to the server.");
    // The same failure surfaces differently here: the listing wraps it in a HubClientError, while
    // httpHead lets the URLError through.
    EXPECT_THROW(closed.httpHead("http://127.0.0.1:9/x"), platform::URLError);

    // The reply is valid JSON but lacks the "siblings" key the listing is read from. It has to end
    // in an error and not in an empty list.
    hub.intercept = [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"nosiblings": []})", "application/json");
        return true;
    };
    EXPECT_THROW(api.getFilenames({"acme/m", HubApi::RepoType::models}, "main"), std::exception);
    // A listing nested deeper than any listing is refused before it is parsed.
    hub.intercept = [](const httplib::Request&, httplib::Response& res) {
        // The brackets are balanced, so the depth of 100000 is the reason for the refusal and not
        // broken syntax.
        res.set_content(R"({"siblings": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
                        "application/json");
        return true;
    };
    EXPECT_EQ(hubError([&] { api.getFilenames({"acme/m", HubApi::RepoType::models}, "main"); }).errorCase(),
              HubClientError::Case::parse);
    // An empty endpoint is accepted when the object is built and leads to an error only when a
    // request is made.
    HubApi badEndpoint(dir.path(), std::string(""), std::string(""));
    EXPECT_THROW(badEndpoint.getFilenames({"acme/m", HubApi::RepoType::models}, "main"), std::exception);
}

TEST_F(HubRequests, HeadMetadataReadsLinkedHeadersAndFallsBack) {
    hub.setCommit("acme/m", std::string(40, 'c'));
    // This file is served with its SHA-256 as etag, and its size of 5 is that of "hello". The next
    // one has its own etag and none of the linked headers, so etag and size have to come from the
    // ordinary ones.
    hub.addFile("acme/m", "linked.bin", "hello");
    hub.addFile("acme/m", "plain.bin", "hello world", std::string("abc"), false);
    auto linked = api.getFileMetadata(hub.endpoint() + "/acme/m/resolve/main/linked.bin");
    EXPECT_EQ(linked.commitHash, std::string(40, 'c'));
    EXPECT_EQ(linked.etag, LocalHub::sha256("hello"));
    EXPECT_EQ(linked.size, 5);
    auto plain = api.getFileMetadata(hub.endpoint() + "/acme/m/resolve/main/plain.bin");
    EXPECT_EQ(plain.etag, "abc");
    EXPECT_EQ(plain.size, 11);
    auto heads = hub.requests("HEAD");
    ASSERT_EQ(heads.size(), 2u);
    // Asking for no compression matters for the size: with a compressed reply Content-Length would
    // count the compressed bytes.
    EXPECT_EQ(heads[0].headers.find("Accept-Encoding")->second, "identity");
    EXPECT_EQ(heads[0].headers.find("Authorization")->second, "Bearer tok");
}

TEST_F(HubRequests, HeadFollowsOnlyRelativeRedirectsAndKeepsTheTokenAtHome) {
    // This second hub stands in for the host a file is redirected to. Its request log has to stay
    // empty to the end.
    LocalHub other;
    hub.intercept = [&](const httplib::Request& req, httplib::Response& res) {
        // A Location without a host stays on the same hub, so it may be followed with the token.
        if (req.path == "/rel") {
            res.status = 307;
            res.set_header("Location", "/final?y=1");
            return true;
        }
        // This Location names another host. The commit header is set on the redirect itself, since
        // that reply is the one the metadata is read from.
        if (req.path == "/abs") {
            res.status = 302;
            res.set_header("Location", other.endpoint() + "/cdn/file");
            res.set_header("X-Repo-Commit", "c1");
            return true;
        }
        if (req.path == "/final") {
            res.set_header("X-Repo-Commit", "c2");
            res.set_content("", "text/plain");
            return true;
        }
        return false;
    };
    auto followed = api.httpHead(hub.endpoint() + "/rel");
    EXPECT_EQ(followed.statusCode, 200);
    // "c2" is set only by /final, so the headers returned are those of the last reply.
    EXPECT_EQ(followed.headers.value("X-Repo-Commit"), "c2");
    auto heads = hub.requests("HEAD");
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[1].target, "/final?y=1");
    EXPECT_EQ(heads[1].headers.find("Authorization")->second, "Bearer tok");
    // The second request also carries the resolved address in a Location header of its own, with
    // the hub's endpoint put before the relative path.
    EXPECT_EQ(heads[1].headers.find("Location")->second, hub.endpoint() + "/final?y=1");

    // The redirect is not followed; its target is handed back in location for the caller to use.
    auto notFollowed = api.getFileMetadata(hub.endpoint() + "/abs");
    EXPECT_EQ(notFollowed.location, other.endpoint() + "/cdn/file");
    EXPECT_EQ(notFollowed.commitHash, "c1");
    EXPECT_TRUE(other.requests().empty());
}

// A GET does follow a redirect to another host, unlike the HEAD above, so what has to be held back
// is the token.
TEST_F(HubRequests, GetRedirectsToAnotherHostDropTheToken) {
    LocalHub other;
    other.intercept = [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"siblings": [{"rfilename": "a"}]})", "application/json");
        return true;
    };
    hub.intercept = [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", other.endpoint() + "/elsewhere");
        return true;
    };
    EXPECT_EQ(api.getFilenames({"acme/m", HubApi::RepoType::models}, "main"),
              (std::vector<std::string>{"a"}));
    // The exact count comes first, because the next line reads the first entry.
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_FALSE(other.requests()[0].headers.count("Authorization"));
}

TEST_F(HubRequests, RepliesThatNeverEndAreCutOffBySizeOrTime) {
    // A listing that streams forever must fail once it passes the cap, not grow until memory runs out.
    hub.intercept = [](const httplib::Request& req, httplib::Response& res) {
        // The repository name is part of the path, so "acme/slow" gets the trickle and "acme/m"
        // the flood from one handler.
        bool slow = req.path.find("/slow/") != std::string::npos;
        res.set_chunked_content_provider("application/json", [slow](size_t, httplib::DataSink& sink) {
            if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::string piece = slow ? std::string(" ") : std::string(64 * 1024, ' ');
            // The result of write is returned so that the endless body stops once the client has
            // hung up.
            return sink.write(piece.data(), piece.size());
        });
        return true;
    };
    // The cap is 1 MiB, sixteen pieces of 64 KiB, so the flood passes it with the next piece.
    api.maxReplyBytes = 1 << 20;
    auto big = hubError([&] { api.getFilenames({"acme/m", HubApi::RepoType::models}, "main"); });
    EXPECT_EQ(big.errorCase(), HubClientError::Case::downloadError);
    EXPECT_EQ(big.message(), "Download failed: The requested resource exceeds the maximum size allowed.");

    // A trickle that never stalls long enough for the idle time-out still meets the total limit.
    api.replyTimeLimit = 0.5;
    // At one byte every 20 ms about 25 bytes arrive within the limit of half a second, so the size
    // cap set above plays no part in this case.
    auto started = std::chrono::steady_clock::now();
    auto slow = hubError([&] { api.getFilenames({"acme/slow", HubApi::RepoType::models}, "main"); });
    EXPECT_EQ(slow.message(), "Download failed: The request timed out.");
    // The bound is much looser than the limit itself, so that a slow machine does not fail the
    // test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(HubApiToken, GoesOnlyToTheEndpointOverHttpsOrLoopback) {
    TempDir dir;
    // With an https endpoint both parts of the address count: another host is refused, and so is
    // the same host over plain http, where the token could be read on the way.
    HubApi secure(dir.path(), std::string("t"), std::string("https://hub.example"));
    EXPECT_TRUE(secure.mayAuthorize("https://hub.example/a/b"));
    EXPECT_FALSE(secure.mayAuthorize("https://cdn.example/a/b"));
    EXPECT_FALSE(secure.mayAuthorize("http://hub.example/a/b"));
    // Plain http is refused even to the configured endpoint itself, because the host is not the
    // local machine.
    HubApi plain(dir.path(), std::string("t"), std::string("http://hub.example"));
    EXPECT_FALSE(plain.mayAuthorize("http://hub.example/a"));
    // Loopback traffic does not leave the machine, so http is allowed there. The port still has to
    // match, as another local port can belong to another program.
    HubApi local(dir.path(), std::string("t"), std::string("http://127.0.0.1:8080"));
    EXPECT_TRUE(local.mayAuthorize("http://127.0.0.1:8080/a"));
    EXPECT_FALSE(local.mayAuthorize("http://127.0.0.1:8081/a"));
}

TEST(HubConfiguration, ReadsObjectsAndReportsBadFiles) {
    TempDir dir;
    HubApi api(dir.path(), std::string(""), std::string("http://127.0.0.1:1"));
    // Each temporary stream is closed at the end of its statement, so the file is complete before
    // it is read.
    std::ofstream(dir / "ok.json") << "{\"a\": \"\xEF\xBB\xBFx\", \"n\": 2}";
    std::ofstream(dir / "array.json") << "[1, 2]";
    std::ofstream(dir / "bad.json") << "{nope";
    auto config = api.configuration(dir / "ok.json");
    EXPECT_EQ(config["a"].string(), "\xEF\xBB\xBFx");  // the mark stays, exactly once
    EXPECT_EQ(config["n"].integer(), 2);
    // An array is valid JSON but not an object, so it gives a parse error, while broken syntax
    // gives jsonSerialization with the file named in the message.
    EXPECT_EQ(hubError([&] { api.configuration(dir / "array.json"); }).errorCase(),
              HubClientError::Case::parse);
    auto bad = hubError([&] { api.configuration(dir / "bad.json"); });
    EXPECT_EQ(bad.errorCase(), HubClientError::Case::jsonSerialization);
    EXPECT_EQ(bad.message(), "JSON Serialization failed for file://" + (dir / "bad.json").string() +
                                 ". Please verify that you have set the HF_TOKEN environment variable.");
    // A missing file is reported as a file-system error and not turned into a HubClientError.
    EXPECT_THROW(api.configuration(dir / "missing.json"), fs::filesystem_error);
    // Not a file: a pipe held the reading until something wrote to it.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.json");
    for (const char* name : {"pipe.json", "folder.json"}) {
        // The reading runs on its own thread so that a reader that hangs can be noticed. With
        // launch::async the wait reports a timeout; a deferred task would not run until get was
        // called.
        auto reading = std::async(std::launch::async, [&] {
            try {
                api.configuration(dir / name);
                // If the reading succeeds, this text lacks the file's name and so fails the check
                // below.
                return std::string("read");
            } catch (const fs::filesystem_error& e) {
                return std::string(e.what());
            }
        });
        // The future's destructor waits for its thread, so a stuck reader has to be released
        // before this block can be left.
        if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            do {  // let the reader go, so that the test ends
                // Opening and closing the writing end gives the blocked reader an end of file.
                // With O_NONBLOCK the open fails at once when nobody is reading, so this loop
                // cannot block itself.
                const int writer = ::open((dir / name).c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) ::close(writer);
            } while (reading.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
            ADD_FAILURE() << name << ": still reading after 30 s";
        }
        const std::string error = reading.get();
        // The error has to name the file, so that a user can tell which one in the folder is
        // wrong.
        EXPECT_NE(error.find(name), std::string::npos) << name << ": " << error;
    }
    // Brackets without end (a downloaded tokenizer file can hold anything): refused as a value
    // nested too deep is, before the general parser spends gigabytes on them.
    struct Deep {
        // Two of the texts are never closed, so the depth has to be noticed before the missing
        // ends are. The middle one is balanced and has 600 arrays inside one object, 601 levels, a
        // little over the limit of 512: its depth is the only thing wrong with it.
        const char* file;
        std::string text;
    } deep[] = {{"brackets.json", std::string(1'000'000, '[')},
                {"inside.json", "{\"model\": " + std::string(600, '[') + std::string(600, ']') + "}"},
                {"objects.json", [] {
                     std::string t;
                     for (int i = 0; i < 100'000; ++i) t += "{\"a\":";
                     return t;
                 }()}};
    for (const Deep& d : deep) {
        std::ofstream(dir / d.file) << d.text;
        try {
            api.configuration(dir / d.file);
            ADD_FAILURE() << d.file << ": no error";
        } catch (const tessar::TessarCoreError& e) {
            EXPECT_EQ(std::string(e.what()), "Configuration nested deeper than 512 levels") << d.file;
        } catch (const std::exception& e) {
            // Another kind of error, such as one about syntax, means that the text got past the
            // depth check and is reported as a failure.
            ADD_FAILURE() << d.file << ": " << e.what();
        }
    }
}

TEST(HubJSONReader, DoublesMarksAfterQuotesOnly) {
    using tessar::duplicatingBOMsAfterQuotes;
    // The literals are split before the letter a because a hex escape takes as many hex digits as
    // follow, and a is one of them. The mark after the quote comes out twice; the configuration
    // test above shows that a value read this way ends up with one.
    EXPECT_EQ(duplicatingBOMsAfterQuotes("\"\xEF\xBB\xBF"
                                         "a\""),
              "\"\xEF\xBB\xBF\xEF\xBB\xBF"
              "a\"");
    // Only two of the mark's three bytes are present before the text ends, so nothing is doubled
    // and the input comes back unchanged.
    EXPECT_EQ(duplicatingBOMsAfterQuotes("\"\xEF\xBB"), "\"\xEF\xBB");
    // A mark at the very start follows no quote and is left single. The next line shows that such
    // a text can still be read as an object.
    EXPECT_EQ(duplicatingBOMsAfterQuotes("\xEF\xBB\xBF{}"), "\xEF\xBB\xBF{}");
    EXPECT_EQ(tessar::bomPreservingJsonObject("\xEF\xBB\xBF{\"k\": 1}")["k"], 1);
}

TEST(HubLocalFiles, ListingSkipsHiddenFilesAndFolders) {
    TempDir dir;
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / ".cache/x");
    // The name c.txt is not hidden itself; it has to be left out because a folder above it is.
    // Checking only the last part of each path would let it through.
    for (auto p : {"a.txt", ".hidden", "sub/b.txt", ".cache/x/c.txt"}) std::ofstream(dir / p) << "x";
    auto files = tessar::getFileUrls(dir.path());
    // The comparison uses a set, so the order in which the folder is walked does not matter.
    std::set<fs::path> got(files.begin(), files.end());
    EXPECT_EQ(got, (std::set<fs::path>{dir / "a.txt", dir / "sub/b.txt"}));
    // A folder that does not exist gives an empty list and no exception.
    EXPECT_TRUE(tessar::getFileUrls(dir / "missing").empty());
}
