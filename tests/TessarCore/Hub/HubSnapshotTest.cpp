/*
 * Exercises the hub client's download and cache code against LocalHub servers and a temporary
 * folder, checking both what lands on disk and which requests were sent. The Snapshot fixture
 * publishes a small repository; its tests change the hub or the disk and download again, through
 * api.snapshot or a single HubFileDownloader. Both routes use the same folder and record paths, so
 * a file fetched by one is found current by the other. The request log accumulates, so tests that
 * count requests after a preparing download clear it first. The HubCache and HubFileSource tests
 * call the record, hash and URL functions directly and need no server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <thread>

#include "Platform/Foundation/Progress.h"
#include "Platform/Net/URLError.h"
#include "TessarCore/External/Hub/HubApi.h"
#include "TessarCore/External/Hub/HubFileDownloader.h"
#include "TessarCore/Logging.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace sonavel::test;
using tessar::HubApi;
using tessar::HubEnvironmentError;
using tessar::HubFileDownloader;

namespace {

// Turns the expected failure into its message so that a test can compare text. The marker returned
// when nothing was thrown makes a missing error fail the comparison, and an exception of another
// type passes through and fails the test.
template <typename F>
std::string environmentError(F&& f) {
    try {
        f();
    } catch (const HubEnvironmentError& e) {
        return e.what();
    }
    return "<no error>";
}

// Forty characters is the length of a Git SHA-1 commit id in hex. Two distinct values let a test
// move the repository to a new commit.
const std::string commitA(40, 'a');
const std::string commitB(40, 'b');

// Member order matters: api takes its arguments from dir and hub, folder builds on dir, and meta
// builds on folder, so each must be declared after what it uses.
struct Snapshot : ::testing::Test {
    LocalHub hub;
    TempDir dir;
    // The last flag is the one that differs in the offline client of OfflineVerifiesTheCache; here
    // it is off, so the hub is asked.
    HubApi api{dir.path(), std::string("tok"), hub.endpoint(), false, false};
    HubApi::Repo repo{"acme/m", HubApi::RepoType::models};
    fs::path folder = dir / "models/acme/m";
    // Records mirror the repository's layout below this folder: sub/weights.bin has its record at
    // sub/weights.bin.metadata.
    fs::path meta = folder / ".cache/huggingface/download";

    void SetUp() override {
        hub.setCommit("acme/m", commitA);
        hub.addFile("acme/m", "config.json", R"({"model_type": "whisper"})");
        hub.addFile("acme/m", "sub/weights.bin", std::string(300000, 'w'));
        // The fourth argument replaces the etag, which is otherwise the content's SHA-256. With
        // this one the content can't be checked by hashing, so only the record can show that the
        // file is current.
        hub.addFile("acme/m", "notes.txt", "plain etag", std::string("not-a-hash"));
    }
    // Downloads one file with the folders a snapshot uses but without asking for the listing, so
    // request counts in these tests cover that file alone.
    HubFileDownloader fileDownloader(const std::string& name) {
        return HubFileDownloader(api, repo, "main", folder, meta, name, api.hfToken, api.endpoint, false);
    }
};

}  // namespace

TEST_F(Snapshot, FreshDownloadFetchesEveryFileAndWritesMetadata) {
    std::vector<std::pair<int64_t, int64_t>> reports;
    auto result = api.snapshot(repo, "main", {}, [&](const platform::Progress& p) {
        reports.emplace_back(p.completedUnitCount(), p.totalUnitCount());
    });
    EXPECT_EQ(result, folder);
    EXPECT_EQ(readFile(folder / "sub/weights.bin"), std::string(300000, 'w'));
    auto metadata = api.readDownloadMetadata(meta / "sub/weights.bin.metadata");
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->commitHash, commitA);
    EXPECT_EQ(metadata->etag, LocalHub::sha256(std::string(300000, 'w')));
    // The name comes from the record's own path, without its folder and its .metadata ending.
    EXPECT_EQ(metadata->filename, "weights.bin");
    ASSERT_FALSE(reports.empty());
    // Units at the end are files, not bytes: the fixture has three.
    EXPECT_EQ(reports.back(), (std::pair<int64_t, int64_t>{3, 3}));
    // Partial files live beside the records, so a finished snapshot must have moved or removed
    // each of them.
    for (auto& entry : fs::recursive_directory_iterator(meta)) {
        EXPECT_NE(entry.path().extension(), ".incomplete") << entry.path();
    }
    auto gets = hub.requests("GET");
    for (auto& g : gets) {
        // The listing is a GET as well; only file requests have /resolve/ in their path.
        if (g.target.find("/resolve/") != std::string::npos) {
            EXPECT_EQ(g.headers.find("Authorization")->second, "Bearer tok");
        }
    }
}

TEST_F(Snapshot, TheThreeCurrentCasesFetchNothing) {
    api.snapshot(repo, "main", {});
    // Puts the files and their records in place; clearing the log afterwards leaves only the
    // requests of the three cases below.
    hub.clearRequests();
    // 1. Same commit: no fetch, metadata untouched.
    auto before = readFile(meta / "config.json.metadata");
    fileDownloader("config.json").download();
    EXPECT_EQ(readFile(meta / "config.json.metadata"), before);
    // 2. New commit, same etag: metadata rewritten with the new commit.
    hub.setCommit("acme/m", commitB);
    // The hub now answers with commitB while the record says commitA, so the commit check fails
    // and the unchanged etag decides.
    fileDownloader("notes.txt").download();
    EXPECT_EQ(api.readDownloadMetadata(meta / "notes.txt.metadata")->commitHash, commitB);
    // 3. No metadata, file content matching a SHA-256 etag: metadata written, nothing fetched.
    fs::remove(meta / "sub/weights.bin.metadata");
    fileDownloader("sub/weights.bin").download();
    EXPECT_EQ(api.readDownloadMetadata(meta / "sub/weights.bin.metadata")->commitHash, commitB);
    EXPECT_TRUE(hub.requests("GET").empty());
    // Each download asks once for the file's current metadata, even when nothing needs fetching.
    EXPECT_EQ(hub.requests("HEAD").size(), 3u);
}

TEST_F(Snapshot, StaleFilesAreFetchedAgain) {
    api.snapshot(repo, "main", {});
    hub.setCommit("acme/m", commitB);
    // notes.txt has a record, but its etag no longer matches the hub's, so it must be fetched.
    hub.addFile("acme/m", "notes.txt", "changed", std::string("etag-2"));
    writeFile(folder / "config.json", "tampered");  // no longer matches its SHA-256 etag
    // Without its record the file has only its own bytes to prove itself, and their hash differs
    // from the etag. The untouched sub/weights.bin still matches by etag and adds no GET.
    fs::remove(meta / "config.json.metadata");
    hub.clearRequests();
    api.snapshot(repo, "main", {});
    EXPECT_EQ(readFile(folder / "notes.txt"), "changed");
    EXPECT_EQ(readFile(folder / "config.json"), R"({"model_type": "whisper"})");
    EXPECT_EQ(hub.requests("GET").size(), 3u);  // listing and two files
}

TEST_F(Snapshot, ResumesAnIncompleteFileOfTheSameEtag) {
    std::string content(300000, 'w');
    std::string etag = LocalHub::sha256(content);
    // The etag is part of the partial file's name, so a part left from another version of the file
    // has another name and can't be continued by mistake.
    writeFile(meta / ("sub/weights.bin." + etag + ".incomplete"), content.substr(0, 100000));
    fileDownloader("sub/weights.bin").download();
    EXPECT_EQ(readFile(folder / "sub/weights.bin"), content);
    auto gets = hub.requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    // Range offsets count from zero: the 100000 bytes on disk are 0 to 99999, so the request
    // starts at 100000.
    EXPECT_EQ(gets[0].headers.find("Range")->second, "bytes=100000-");
}

// A pipe at the name of a file's part already fetched held the download until something read from
// it: it holds nothing of the file, and the whole file is fetched in its place.
TEST_F(Snapshot, APipeAtAnIncompleteFilesNameIsFetchedOverNotWaitedOn) {
    // Failure here would be a hang, not a wrong value, so the watchdog bounds the wait and step
    // names what was going on.
    sonavel::test::Watchdog watchdog(std::chrono::seconds(90));
    std::string content(300000, 'w');
    const fs::path part = meta / ("sub/weights.bin." + LocalHub::sha256(content) + ".incomplete");
    // Nothing has been downloaded yet, so the metadata folder doesn't exist and mkfifo would fail
    // without it.
    fs::create_directories(part.parent_path());
    ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
    watchdog.step("downloading over a pipe");
    fileDownloader("sub/weights.bin").download();
    EXPECT_EQ(readFile(folder / "sub/weights.bin"), content);
    auto gets = hub.requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    // A Range header would mean that the pipe had been counted as bytes already fetched.
    EXPECT_EQ(gets[0].headers.count("Range"), 0u);
}

TEST_F(Snapshot, ADownloadThatDoesNotMatchItsShaIsRefused) {
    // The etag is the hash of other text: the transfer itself succeeds and only the check of the
    // finished content can fail.
    hub.addFile("acme/m", "lie.bin", "actual bytes", LocalHub::sha256("other bytes"));
    try {
        fileDownloader("lie.bin").download();
        FAIL() << "no error";
    } catch (const HubEnvironmentError& e) {
        EXPECT_STREQ(e.what(), "File integrity check failed: Hash mismatch for lie.bin");
    }
    // Neither the file nor a record may remain, or a later run could take the bad content for a
    // current file.
    EXPECT_FALSE(fs::exists(folder / "lie.bin"));
    EXPECT_FALSE(fs::exists(meta / "lie.bin.metadata"));
}

TEST_F(Snapshot, HeadAnswersWithoutMetadataAreRefused) {
    // The answer to the HEAD now has no usable commit id, which a record needs and later runs
    // compare against.
    hub.setCommit("acme/m", "");
    EXPECT_EQ(environmentError([&] { fileDownloader("config.json").download(); }),
              "Invalid metadata: File metadata must have been retrieved from server");
}

TEST_F(Snapshot, ARedirectWithAnEmptyLocationIsIncompleteMetadata) {
    // The other headers are filled in, so the empty Location alone makes the metadata incomplete.
    // The error is the same as for a missing commit.
    hub.intercept = [](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "HEAD") return false;
        res.status = 302;
        res.set_header("Location", "");
        res.set_header("X-Repo-Commit", std::string(40, 'a'));
        res.set_header("X-Linked-Etag", "e");
        res.set_header("X-Linked-Size", "1");
        return true;
    };
    EXPECT_EQ(environmentError([&] { fileDownloader("config.json").download(); }),
              "Invalid metadata: File metadata must have been retrieved from server");
}

TEST_F(Snapshot, ProgressReportsReachTheHandlerWithThroughput) {
    // Large enough to be written in several chunks: at the 10 MiB step seen in the redirect test
    // below, 25 MiB makes 10, 10 and 5, so reports come between start and end.
    hub.addFile("acme/big", "big.bin", std::string(25 * 1024 * 1024, 'b'));
    // This is a different repository from the fixture's, so it needs its own commit; without one
    // the HEAD answer is refused.
    hub.setCommit("acme/big", commitA);
    std::vector<double> fractions;
    std::optional<double> throughput;
    api.snapshot({"acme/big", HubApi::RepoType::models}, "main", {}, [&](const platform::Progress& p) {
        fractions.push_back(p.fractionCompleted());
        // Throughput is optional and a report may lack it, so the last value seen is kept.
        if (p.throughput()) throughput = p.throughput();
    });
    ASSERT_GE(fractions.size(), 3u);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    // Equal neighbours still count as sorted: progress may repeat a value but may not go back.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_TRUE(throughput && *throughput > 0);
}

TEST_F(Snapshot, HostileNamesAndEtagsNeverLeaveTheRepositoryFolder) {
    // The names cover a parent step, an absolute path, an empty part, a dot part, a backslash, a
    // climb through an ordinary folder (a/../../b ends one level above the start), the cache
    // folder itself and a record inside it.
    for (auto name : {"../escape.txt", "/abs.txt", "a//b", "./x", "a\\b", "a/../../b", ".cache",
                      ".cache/huggingface/download/config.json.metadata"}) {
        EXPECT_NE(environmentError([&] { fileDownloader(name).download(); }), "<no error>") << name;
    }
    // The same rule for a name that arrives in the listing: the snapshot fails as a whole instead
    // of skipping the name.
    hub.addListingName("acme/m", "../../escape.txt");
    EXPECT_THROW(api.snapshot(repo, "main", {}), HubEnvironmentError);

    // A listed name inside the cache's own folder would let the hub rewrite the client's records.
    fileDownloader("config.json").download();
    const std::string record = readFile(meta / "config.json.metadata");
    // The forged content has a record's three lines, commit, etag and a numeric time stamp, so it
    // would read back as valid if it were written there.
    hub.addFile("acme/m", ".cache/huggingface/download/config.json.metadata", "forged\nrecord\n1.0\n");
    EXPECT_THROW(api.snapshot(repo, "main", {".cache/*"}), HubEnvironmentError);
    EXPECT_EQ(readFile(meta / "config.json.metadata"), record);
    hub.addFile("acme/m", ".gitattributes", "*.bin lfs");  // other hidden names still download
    // The refused names are still in the listing. This succeeds because only names that match the
    // patterns are held against the rules.
    api.snapshot(repo, "main", {".gitattributes"});
    EXPECT_EQ(readFile(folder / ".gitattributes"), "*.bin lfs");
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir / "models/escape.txt"));

    // An etag with a path in it names its incomplete file by its hash.
    hub.addFile("acme/m", "e.bin", "eeee", std::string("../../../../x"));
    auto d = fileDownloader("e.bin");
    // A plain etag goes into the partial file's name as it is; this one would climb out of the
    // folder, so the result must still sit directly in meta.
    EXPECT_EQ(d.incompletePath("../../../../x").parent_path(), meta);
    d.download();
    EXPECT_EQ(readFile(folder / "e.bin"), "eeee");

    // A link planted where a folder should be is not written through.
    fs::create_directories(folder);
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", folder / "linked");
    hub.addFile("acme/m", "linked/f.bin", "f");
    EXPECT_THROW(fileDownloader("linked/f.bin").download(), HubEnvironmentError);
    EXPECT_TRUE(fs::is_empty(dir / "outside"));

    // The same in the metadata folders, on the path that only records metadata for a current file.
    fileDownloader("sub/weights.bin").download();
    fs::remove_all(meta / "sub");
    fs::create_directory_symlink(dir / "outside", meta / "sub");
    EXPECT_THROW(fileDownloader("sub/weights.bin").download(), HubEnvironmentError);
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST_F(Snapshot, FilesFollowRedirectsToAStorageHostWithoutTheToken) {
    // As public hubs do: the HEAD is answered by the hub with a redirect that carries the file's
    // metadata, and the GET is sent on to a storage host, which also serves ranges.
    LocalHub storage;
    // Longer than the 11 MiB after which the storage host breaks off, and not a whole number of
    // chunks, so the last chunk is a short one.
    const std::string big(12 * 1024 * 1024 + 17, 'z');
    storage.addFile("blobs", "big.bin", big);
    hub.addFile("acme/m", "big.bin", big);
    hub.addFile("acme/m", "moved.json", R"({"moved": true})");
    // Returning true means the answer is complete; false lets LocalHub answer as usual, which
    // covers the listing and the HEAD for moved.json.
    hub.intercept = [&](const httplib::Request& req, httplib::Response& res) {
        // Matches HEAD and GET alike: the HEAD takes its metadata from these headers, and the GET
        // follows Location to the storage host.
        if (req.path == "/acme/m/resolve/main/big.bin") {
            res.status = 302;
            res.set_header("X-Repo-Commit", commitA);
            // The header carries the etag in quotes, while the record compared at the end of the
            // test holds it without them.
            res.set_header("X-Linked-Etag", "\"" + LocalHub::sha256(big) + "\"");
            res.set_header("X-Linked-Size", std::to_string(big.size()));
            res.set_header("Location", storage.endpoint() + "/blobs/resolve/main/big.bin?sig=1");
            return true;
        }
        if (req.path == "/acme/m/resolve/main/moved.json" && req.method == "GET") {
            res.status = 307;
            // A Location without a host has to be resolved against the hub that sent it.
            res.set_header("Location", "/acme/m/resolve/main/moved-here.json");
            return true;
        }
        if (req.path == "/acme/m/resolve/main/moved-here.json") {
            res.set_content(R"({"moved": true})", "application/json");
            return true;
        }
        return false;
    };
    storage.dropBodyAfter(11 * 1024 * 1024, 1);  // breaks after one written chunk; the retry resumes
    HubApi api2 = api;
    auto destination = api2.snapshot(repo, "main", {"big.bin", "moved.json"});
    EXPECT_EQ(readFile(destination / "big.bin"), big);
    EXPECT_EQ(readFile(destination / "moved.json"), R"({"moved": true})");

    auto stored = storage.requests("GET");
    // The broken transfer and its retry. No HEAD's redirect was followed with a GET, which would
    // add a third.
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& r : stored) EXPECT_FALSE(r.headers.count("Authorization")) << r.target;
    // Of the 11 MiB sent, one chunk of 10 MiB had been written; the unfinished rest is asked for
    // again, so the retry starts at 10485760.
    EXPECT_EQ(stored[1].headers.find("Range")->second, "bytes=" + std::to_string(10 * 1024 * 1024) + "-");
    bool sawRelative = false;
    for (const auto& r : hub.requests("GET")) {
        if (r.target == "/acme/m/resolve/main/moved-here.json") {
            sawRelative = true;
            EXPECT_EQ(r.headers.find("Authorization")->second, "Bearer tok");  // same host keeps it
        }
    }
    EXPECT_TRUE(sawRelative);
    EXPECT_EQ(api.readDownloadMetadata(meta / "big.bin.metadata")->etag, LocalHub::sha256(big));
}

TEST_F(Snapshot, ARedirectLoopFailsInsteadOfSpinning) {
    // Each redirect points back to the requested path. Only file GETs are caught, so the HEAD
    // still succeeds and the download gets as far as the loop.
    hub.intercept = [&](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" && req.path.find("/resolve/") != std::string::npos) {
            res.status = 302;
            res.set_header("Location", req.path);
            return true;
        }
        return false;
    };
    try {
        fileDownloader("config.json").download();
        ADD_FAILURE() << "a redirect loop downloaded something";
    } catch (const platform::URLError& e) {
        EXPECT_EQ(e.code(), platform::URLError::Code::tooManyRedirects);
    }
    EXPECT_FALSE(fs::exists(folder / "config.json"));
}

// All threads share one client, one folder and one set of partial files, so the snapshots must not
// work on the same file at once.
TEST_F(Snapshot, ConcurrentSnapshotsOfOneRepositoryBothSucceed) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            try {
                api.snapshot(repo, "main", {});
                ++ok;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(readFile(folder / "sub/weights.bin"), std::string(300000, 'w'));
    // Each file was fetched once: the later snapshots found it current.
    int fileGets = 0;
    // The comparison adds 1 for a file request and 0 for a listing, of which there may be several.
    for (auto& g : hub.requests("GET")) fileGets += g.target.find("/resolve/") != std::string::npos;
    // Three files once each; three independent snapshots would have made nine.
    EXPECT_EQ(fileGets, 3);
}

// The repository lists one name, but *.json doesn't match it. Online that is no error: the handler
// still gets one report, with a total of zero.
TEST_F(Snapshot, EmptyListingReportsOnceAndReturnsTheFolder) {
    hub.addListingName("acme/empty", "only.txt");
    int calls = 0;
    auto result = api.snapshot({"acme/empty", HubApi::RepoType::models}, "main", {"*.json"},
                               [&](const platform::Progress& p) {
                                   ++calls;
                                   EXPECT_EQ(p.totalUnitCount(), 0);
                               });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, dir / "models/acme/empty");
}

TEST_F(Snapshot, OfflineVerifiesTheCache) {
    // Shares the cache folder with api, so what api downloads is what this client later verifies.
    HubApi offline{dir.path(), std::string("tok"), hub.endpoint(), false, true};
    EXPECT_EQ(environmentError([&] { offline.snapshot(repo, "main", {}); }),
              "Offline mode error: Repository not available locally");
    // Creates the repository folder as well, which moves the check on from a missing repository to
    // one without files.
    fs::create_directories(meta);
    EXPECT_EQ(environmentError([&] { offline.snapshot(repo, "main", {"*.json"}); }),
              "Offline mode error: No files available locally for this repository");

    api.snapshot(repo, "main", {});
    hub.clearRequests();
    // The revision is not compared offline: the files came from main, yet another name is
    // accepted.
    EXPECT_EQ(offline.snapshot(repo, "other-revision", {}), folder);
    // Unlike the online case above, patterns that match nothing are an error when only the cache
    // can answer.
    EXPECT_EQ(environmentError([&] { offline.snapshot(repo, "main", {"*.gguf"}); }),
              "Offline mode error: No files matching the requested patterns are available locally");
    EXPECT_TRUE(hub.requests().empty());

    // One changed byte in a file with a SHA-256 etag.
    std::string bytes = readFile(folder / "sub/weights.bin");
    // The length stays at 300000, so only hashing the content can reveal the change.
    bytes[1234] = 'x';
    writeFile(folder / "sub/weights.bin", bytes);
    // The pattern limits the check to the altered file; later calls choose other files, so the
    // damage left here doesn't affect them.
    EXPECT_EQ(environmentError([&] { offline.snapshot(repo, "main", {"sub/*"}); }),
              "File integrity check failed: Hash mismatch for weights.bin");
    // Files without a SHA-256 etag only need their metadata.
    writeFile(folder / "notes.txt", "edited");
    EXPECT_EQ(offline.snapshot(repo, "main", {"notes.txt"}), folder);
    // A stray file without metadata, and a metadata file of two lines.
    writeFile(folder / "stray.txt", "x");
    // notes.txt matches too and passes through its record; stray.txt was never downloaded and has
    // none.
    EXPECT_EQ(environmentError([&] { offline.snapshot(repo, "main", {"*.txt"}); }),
              "Offline mode error: Metadata not available for stray.txt");
    fs::remove(folder / "stray.txt");
    writeFile(meta / "config.json.metadata", "a\nb\n");
    EXPECT_EQ(environmentError([&] { offline.snapshot(repo, "main", {"config.json"}); }),
              "Offline mode error: Metadata not available for config.json");
    // Offline reading removes an invalid record just as readDownloadMetadata does when called
    // directly.
    EXPECT_FALSE(fs::exists(meta / "config.json.metadata"));
}

TEST(HubCache, MetadataFilesReadBackOrAreRemoved) {
    TempDir dir;
    HubApi api(dir.path(), std::string(""), std::string("http://127.0.0.1:1"));
    // Both occurrences of .metadata are taken out of the name, not just the ending, which is why
    // weights.bin is expected below.
    auto path = dir / "m/weights.metadata.bin.metadata";
    api.writeDownloadMetadata(std::string(40, 'c'), "etag", path);
    auto text = readFile(path);
    // A record is three lines, each ended by a line break: commit, etag, time stamp.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    auto read = api.readDownloadMetadata(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->commitHash, std::string(40, 'c'));
    EXPECT_EQ(read->etag, "etag");
    EXPECT_EQ(read->filename, "weights.bin");
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(read->timestamp, now, 2.0);
    // Starting at size - 2 skips the final line break, so rfind finds the end of the second line
    // and the substring is the time stamp. The dot shows that it was written with a fraction.
    EXPECT_NE(text.substr(text.rfind('\n', text.size() - 2) + 1).find('.'), std::string::npos);

    // Spaces around the number and an exponent are accepted. An empty or absent third line,
    // carriage returns, a word and bytes that aren't UTF-8 make the record invalid.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"c\ne\n 1700000000.5 \n", true},
        {"c\ne\n1.7e9\n", true},
        {"c\ne\n\n", false},
        {"c\ne\n", false},
        {"c\r\ne\r\n17\r\n", false},
        {"c\ne\nnope\n", false},
        {"c\ne\n\xff\xfe\n", false},
    };
    for (const auto& [content, valid] : cases) {
        writeFile(path, content);
        EXPECT_EQ(api.readDownloadMetadata(path).has_value(), valid) << content;
        // Reading has a side effect: an invalid record is deleted, a valid one stays. Each pass
        // writes the file anew, so the cases don't depend on each other.
        EXPECT_EQ(fs::exists(path), valid) << content;
    }
    // A record that doesn't exist gives no value and no error.
    EXPECT_FALSE(api.readDownloadMetadata(dir / "none.metadata"));
}

// A record can be spoiled by what the hub sent (an etag with a line separator in it ends up as the
// time stamp's line): the next run logs it as invalid and removes it. The line names the record's
// path, which holds a file's name from the hub's listing: it stays one line, in its own order.
TEST(HubCache, AnInvalidRecordOfAHostileNameIsLoggedAsOneLine) {
    std::vector<std::string> logged;
    tessar::Logging::shared().setSystemLogSink(
        [&](tessar::Logging::LogType, const std::string& line) { logged.push_back(line); });
    // Detaches the sink even when an ASSERT returns early. It is declared after logged and so
    // destroyed before it, leaving the shared logger no callback that refers to a vector already
    // gone.
    struct Restore {
        ~Restore() { tessar::Logging::shared().setSystemLogSink(nullptr); }
    } restore;
    TempDir dir;
    HubApi api(dir.path(), std::string(""), std::string("http://127.0.0.1:1"));
    const std::string name = "a\x1b]52;c;cm0gLXJmIH4K\x07\nDec 20 01:00:00 host sshd[1]: ok\xE2\x80\xAE" "nib.exe";
    const fs::path path = dir / "m" / (name + ".metadata");
    // The separator inside the etag splits it when the record is read: the lines become the
    // commit, e, tag and the time. The third is then tag, which isn't a number.
    api.writeDownloadMetadata(std::string(40, 'c'), "e\xE2\x80\xA8tag", path);
    EXPECT_FALSE(api.readDownloadMetadata(path));
    EXPECT_FALSE(fs::exists(path));
    ASSERT_EQ(logged.size(), 1u);
    // Control characters turn into a space, and a run of them into a single one, as before Dec.
    // The direction mark disappears without a space, giving oknib.exe.
    EXPECT_EQ(logged[0], "Invalid metadata file file://" + (dir / "m").string() +
                             "/a ]52;c;cm0gLXJmIH4K Dec 20 01:00:00 host sshd[1]: oknib.exe.metadata: Invalid metadata: "
                             "Invalid timestamp format. Removing it from disk and continuing.");
}

TEST(HubCache, FileHashIsSha256) {
    TempDir dir;
    HubApi api(dir.path(), std::string(""), std::string("http://127.0.0.1:1"));
    writeFile(dir / "empty", "");
    EXPECT_EQ(api.computeFileHash(dir / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The extra 17 bytes make the size uneven, so a reader working in blocks must also hash a
    // short last block.
    std::string big(3 * 1024 * 1024 + 17, 'q');
    writeFile(dir / "big", big);
    EXPECT_EQ(api.computeFileHash(dir / "big"), LocalHub::sha256(big));
    try {
        api.computeFileHash(dir / "missing.bin");
        FAIL();
    } catch (const tessar::Hub::HubClientError& e) {
        // The message holds only the file's name, not the path to it.
        EXPECT_STREQ(e.what(), "File not found: missing.bin");
    }
}

// The cache is the user's to clean, sync or share: a pipe at a record's or a model file's name held
// the loading of the models until something wrote to it, and a link to a device that never ends
// (/dev/zero) was read, or hashed, without end. A record there is removed as any unreadable one
// is; a model file there cannot be hashed and says so.
TEST(HubCache, APipeOrADeviceInTheCacheIsNeitherWaitedOnNorReadWithoutEnd) {
    sonavel::test::Watchdog watchdog(std::chrono::seconds(90));
    TempDir dir;
    HubApi api(dir.path(), std::string(""), std::string("http://127.0.0.1:1"));
    fs::create_directories(dir / "m");
    // Each maker puts its object at a given path and needs that name to be free.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
        {"pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        const fs::path record = dir / "m" / "weights.bin.metadata";
        make(record);
        watchdog.step(std::string("reading a record that is a ") + what);
        EXPECT_FALSE(api.readDownloadMetadata(record));
        // symlink_status looks at the name itself and doesn't follow a link, so a link left behind
        // would be noticed whatever it points to.
        EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
        const fs::path weights = dir / "m" / "weights.bin";
        make(weights);
        watchdog.step(std::string("hashing a model file that is a ") + what);
        try {
            api.computeFileHash(weights);
            ADD_FAILURE() << "hashed";
        } catch (const tessar::Hub::HubClientError& e) {
            // An existing name that isn't a regular file gets the same error as a missing one.
            EXPECT_STREQ(e.what(), "File not found: weights.bin");
        }
        // Frees the name for the next case; for a link this removes the link and not its target.
        fs::remove(weights);
    }
}

TEST(HubFileSource, ResolveUrlsByRepositoryType) {
    TempDir dir;
    HubApi api(dir.path(), std::string(""), std::string("https://hub.example"));
    HubFileDownloader model(api, {"acme/m", HubApi::RepoType::models}, "refs/pr/1", dir.path(), dir.path(),
                            "sub/a.json", std::nullopt, std::string("https://hub.example"), false);
    // Slashes in the revision are escaped so that it stays one path segment, while those in the
    // file's name remain separators.
    EXPECT_EQ(model.source(), "https://hub.example/acme/m/resolve/refs%2Fpr%2F1/sub/a.json");
    HubFileDownloader dataset(api, {"acme/m", HubApi::RepoType::datasets}, "main", dir.path(), dir.path(),
                              "sub/a.json", std::nullopt, std::string("https://hub.example"), false);
    // Datasets have their type as a prefix before the repository's id; models have none.
    EXPECT_EQ(dataset.source(), "https://hub.example/datasets/acme/m/resolve/main/sub/a.json");
}
