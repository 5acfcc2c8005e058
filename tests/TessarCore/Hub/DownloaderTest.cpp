/*
 * Runs Downloader against a local hub and checks the states it reports, the requests the hub
 * received and the files left on disk. A case usually puts content on the hub, changes how the hub
 * answers, fills the partial file, starts the download and drains the subscription to its final
 * state. The partial file is what ties one start or retry to the next, since its length decides
 * the offset of the next request. The hub's behaviour therefore has to be set before
 * startDownload. Callbacks that serve a body run on the server's threads and can outlive a test,
 * so their data is held by shared pointers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "Platform/Net/URLError.h"
#include "TessarCore/External/Hub/Downloader.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace sonavel::test;
using tessar::Downloader;
using Kind = Downloader::DownloadState::Kind;

namespace {

// Makes repeatable bytes in which a chunk written twice or at the wrong offset shows up when the
// files are compared. The unsigned arithmetic wraps at 32 bits by definition, and the top byte is
// taken because the low bits of such a generator repeat after short cycles. With the same seed a
// shorter call gives a prefix of a longer one.
std::string pattern(size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Reads states until completed or failed.
std::vector<Downloader::DownloadState> drain(Downloader::Subscription& s) {
    // The last element is the final state if the download ended. If next gives nothing, the list
    // simply stops there, so callers still have to check the kind of its last state.
    std::vector<Downloader::DownloadState> states;
    while (auto st = s.next(std::chrono::milliseconds(20000))) {
        states.push_back(*st);
        if (st->kind == Kind::completed || st->kind == Kind::failed) break;
    }
    return states;
}

// An exception_ptr cannot be asked for its type, so the error is rethrown and caught again.
// Catching by reference also accepts types derived from E; an error of another type gives false
// and does not escape into the test.
template <typename E>
bool failedWith(const Downloader::DownloadState& s) {
    // The kind is checked first because only a failed state is expected to carry an error, and
    // rethrowing a null pointer is undefined.
    if (s.kind != Kind::failed) return false;
    try {
        std::rethrow_exception(s.error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The members are built in the order written, so dir exists before the two paths are derived from
// it. Nothing here creates the "out" folder, so a download that completes has had to provide it.
struct DownloaderFixture : ::testing::Test {
    LocalHub hub;
    TempDir dir;
    fs::path dest = dir / "out/model.bin";
    fs::path incomplete = dir / "meta/model.bin.e.incomplete";
    std::string url(const std::string& name = "f.bin") {
        return hub.endpoint() + "/acme/m/resolve/main/" + name;
    }
    // Each test starts from an empty partial file, which means a download from byte 0. The resume
    // tests overwrite it with a prefix of the content before they start.
    void SetUp() override { writeFile(incomplete, ""); }
};

}  // namespace

TEST_F(DownloaderFixture, FreshDownloadReportsEachChunkAndMovesTheFile) {
    const int64_t chunk = 64 * 1024;
    std::string content = pattern(5 * chunk / 2 * 2);  // 5 chunks
    hub.addFile("acme/m", "f.bin", content);
    Downloader d(dest, incomplete, false, chunk);
    // The token given here has to reach the hub as a Bearer header, which is checked against the
    // recorded request at the end.
    auto sub = d.startDownload(url(), std::string("secret"), std::nullopt, int64_t(content.size()));
    auto states = drain(sub);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front().kind, Kind::notStarted);
    // The second state is the starting point, taken from the bytes already on disk: 0 of 327680
    // here. It has no speed, as nothing has been transferred yet.
    EXPECT_EQ(states[1].kind, Kind::downloading);
    EXPECT_EQ(states[1].fraction, 0.0);
    EXPECT_FALSE(states[1].speed);
    ASSERT_EQ(states.back().kind, Kind::completed);
    EXPECT_EQ(states.back().destination, dest);
    std::vector<double> fractions;
    for (auto& s : states) {
        // Requiring a speed leaves out the starting state, so only the reports made after a chunk
        // remain. Five chunks of 65536 bytes in 327680 give steps of one fifth.
        if (s.kind == Kind::downloading && s.speed) fractions.push_back(s.fraction);
    }
    EXPECT_EQ(fractions, (std::vector<double>{0.2, 0.4, 0.6, 0.8, 1.0}));
    EXPECT_EQ(readFile(dest), content);
    // The partial file is moved, not copied and left, so its old name has to be gone.
    EXPECT_FALSE(fs::exists(incomplete));
    auto gets = hub.requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_FALSE(gets[0].headers.count("Range"));
    EXPECT_EQ(gets[0].headers.find("Authorization")->second, "Bearer secret");
}

TEST_F(DownloaderFixture, ResumesWithRangeFromTheBytesOnDisk) {
    std::string content = pattern(100000);
    hub.addFile("acme/m", "f.bin", content);
    // The first 40000 of 100000 bytes are in place, so the starting fraction is 0.4. Byte offsets
    // count from zero, which makes 40000 the first missing byte and the start of the open-ended
    // range.
    writeFile(incomplete, content.substr(0, 40000));
    Downloader d(dest, incomplete, false, 16384);
    auto sub = d.startDownload(url(), std::nullopt, std::nullopt, int64_t(content.size()));
    auto states = drain(sub);
    ASSERT_EQ(states.back().kind, Kind::completed);
    EXPECT_EQ(states[1].fraction, 0.4);
    EXPECT_EQ(readFile(dest), content);
    auto gets = hub.requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].headers.find("Range")->second, "bytes=40000-");
    // Without a token the header has to be absent altogether, not present with an empty value.
    EXPECT_FALSE(gets[0].headers.count("Authorization"));
}

TEST_F(DownloaderFixture, ADroppedConnectionIsRetriedFromTheLastWrite) {
    const int64_t chunk = 10000;
    std::string content = pattern(30000);
    hub.addFile("acme/m", "f.bin", content);
    hub.dropBodyAfter(12000, 1);  // one chunk written, 2000 bytes held in memory and lost
    Downloader d(dest, incomplete, false, chunk);
    // The shortened delay keeps the wait between tries from dominating the test's run time.
    d.setRetryDelay(std::chrono::milliseconds(10));
    auto sub = d.startDownload(url(), std::nullopt, std::nullopt, int64_t(content.size()));
    auto states = drain(sub);
    ASSERT_EQ(states.back().kind, Kind::completed);
    EXPECT_EQ(readFile(dest), content);
    auto gets = hub.requests("GET");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_FALSE(gets[0].headers.count("Range"));
    // The retry begins at 10000 and not at 12000: only whole chunks had reached the file, and a
    // request from 12000 would leave a gap of 2000 bytes.
    EXPECT_EQ(gets[1].headers.find("Range")->second, "bytes=10000-");
}

TEST_F(DownloaderFixture, TheRetryBudgetEndsARunOfFailuresWithoutWrites) {
    std::string content = pattern(30000);
    hub.addFile("acme/m", "f.bin", content);
    // The second number is how many bodies are cut; 100 is far more than the tries allowed, so no
    // try can succeed.
    hub.dropBodyAfter(100, 100);  // never a whole chunk
    Downloader d(dest, incomplete, false, 10000);
    d.setRetryDelay(std::chrono::milliseconds(5));
    // The last two arguments are the timeout in seconds and the number of retries.
    auto sub = d.startDownload(url(), std::nullopt, std::nullopt, int64_t(content.size()), 10, 3);
    auto states = drain(sub);
    EXPECT_TRUE(failedWith<platform::URLError>(states.back()));
    EXPECT_EQ(hub.requests("GET").size(), 4u);  // the first try and three retries
    EXPECT_FALSE(fs::exists(dest));
    // A failure by transport keeps the partial file, so that a later start can still use it.
    EXPECT_TRUE(fs::exists(incomplete));
}

TEST_F(DownloaderFixture, AWriteResetsTheBudget) {
    std::string content = pattern(40000);
    hub.addFile("acme/m", "f.bin", content);
    hub.dropBodyAfter(10500, 3);  // each attempt writes one chunk before it breaks
    Downloader d(dest, incomplete, false, 10000);
    d.setRetryDelay(std::chrono::milliseconds(5));
    // With a single retry, a budget counted over the whole download would end at the second break.
    // The tries instead start at 0, 10000, 20000 and 30000: each of the three broken ones writes a
    // chunk, which restores the budget, and the fourth brings the rest.
    auto sub = d.startDownload(url(), std::nullopt, std::nullopt, int64_t(content.size()), 10, 1);
    auto states = drain(sub);
    ASSERT_EQ(states.back().kind, Kind::completed);
    EXPECT_EQ(readFile(dest), content);
}

TEST_F(DownloaderFixture, AFileAlreadyCompleteIsMovedWithoutARequest) {
    std::string content = pattern(5000);
    hub.addFile("acme/m", "f.bin", content);
    // The partial file has the expected 5000 bytes, so there is nothing left to ask for. A range
    // starting at 5000 would lie past the last byte, and a server may refuse it.
    writeFile(incomplete, content);
    Downloader d(dest, incomplete);
    auto sub = d.startDownload(url(), std::nullopt, std::nullopt, int64_t(content.size()));
    auto states = drain(sub);
    ASSERT_EQ(states.back().kind, Kind::completed);
    EXPECT_EQ(readFile(dest), content);
    EXPECT_TRUE(hub.requests("GET").empty());
}

TEST_F(DownloaderFixture, AWholeBodyForARangedRequestRestartsTheFile) {
    std::string content = pattern(50000);
    hub.addFile("acme/m", "f.bin", content);
    // The hub now answers the ranged request with the file from its first byte. Appending that
    // body to the 20000 bytes on disk would give 70000 bytes, so the partial file has to be
    // started over.
    hub.ignoreRange = true;
    writeFile(incomplete, content.substr(0, 20000));
    Downloader d(dest, incomplete, false, 8192);
    auto sub = d.startDownload(url(), std::nullopt, std::nullopt, int64_t(content.size()));
    auto states = drain(sub);
    ASSERT_EQ(states.back().kind, Kind::completed);
    EXPECT_EQ(readFile(dest), content);
}

TEST_F(DownloaderFixture, ABodyLongerThanAnnouncedFailsAndLeavesNoCorruptPart) {
    std::string content = pattern(30000);
    hub.addFile("acme/m", "f.bin", content);
    // The body is 35000 bytes against the 30000 expected, so the size check has to fail the
    // download.
    hub.extraBodyBytes = 5000;
    Downloader d(dest, incomplete, false, 8192);
    auto sub = d.startDownload(url(), std::nullopt, std::nullopt, int64_t(content.size()));
    auto states = drain(sub);
    EXPECT_TRUE(failedWith<Downloader::Error>(states.back()));
    EXPECT_FALSE(fs::exists(dest));
    // The bytes are dropped as well: a next start would otherwise take the overlong file as
    // progress to resume from.
    EXPECT_EQ(fs::file_size(incomplete), 0u);
}

// A hub that announces more than the disk holds (4 EiB here, beyond any disk) would otherwise be
// written to until the disk is full, the recordings on it included.
TEST_F(DownloaderFixture, AnAnnouncedSizeTheDiskCannotHoldIsRefusedBeforeAnyByte) {
    std::string content = pattern(3000);
    hub.addFile("acme/m", "f.bin", content);
    writeFile(incomplete, content.substr(0, 1000));
    Downloader d(dest, incomplete, false, 1000);
    // The cast comes before the shift because shifting a 32-bit int by 62 places is undefined.
    auto sub = d.startDownload(url(), std::nullopt, std::nullopt, int64_t(1) << 62);
    auto states = drain(sub);
    ASSERT_FALSE(states.empty());
    ASSERT_EQ(states.back().kind, Kind::failed);
    // The error is rethrown here instead of using failedWith, because its code and path have to be
    // read and not only its type.
    try {
        std::rethrow_exception(states.back().error);
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_space_on_device));
        EXPECT_EQ(e.path1(), dest);  // told by the model file it was to become
    } catch (...) {
        ADD_FAILURE() << "not a file-system error";
    }
    // The refusal comes before the request, so the hub sees no GET at all.
    EXPECT_TRUE(hub.requests("GET").empty());
    EXPECT_EQ(readFile(incomplete), content.substr(0, 1000));  // what was there stays for a resume
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloaderFixture, ShortBodiesBadStatusesAndMissingFilesFail) {
    std::string content = pattern(3000);
    hub.addFile("acme/m", "f.bin", content);
    {
        // Expected size larger than a whole, uncut body: the size check fails, and the body's
        // bytes go, as they are not the file (a proxy's page in its place); a next start resuming
        // after them would make a file of the page and the rest of the real one.
        Downloader d(dest, incomplete, false, 1000);
        auto sub = d.startDownload(url(), std::nullopt, std::nullopt, int64_t(5000));
        auto states = drain(sub);
        EXPECT_TRUE(failedWith<Downloader::Error>(states.back()));
        EXPECT_EQ(fs::file_size(incomplete), 0u);
        EXPECT_FALSE(fs::exists(dest));
    }
    {
        Downloader d(dest, incomplete);
        // No size is expected here, so the failure has to come from the hub's answer for a name it
        // does not hold. The temporary vector lives to the end of the full expression, which keeps
        // back() valid inside the check.
        auto sub = d.startDownload(url("missing.bin"));
        EXPECT_TRUE(failedWith<Downloader::Error>(drain(sub).back()));
    }
    {
        // The folder of this partial file does not exist, so the failure is a file-system error
        // and not a Downloader::Error.
        Downloader d(dest, dir / "nowhere/x.incomplete");
        auto sub = d.startDownload(url());
        EXPECT_TRUE(failedWith<fs::filesystem_error>(drain(sub).back()));
    }
}

TEST_F(DownloaderFixture, ALateSubscriberSeesCompletedAndDestinationIsReplaced) {
    std::string content = pattern(2000);
    hub.addFile("acme/m", "f.bin", content);
    // An older file already stands at the destination. The finished download has to replace it
    // whole, not fail on it or append to it.
    writeFile(dest, "old");
    Downloader d(dest, incomplete);
    {
        auto sub = d.startDownload(url(), std::nullopt, std::nullopt, int64_t(content.size()));
        ASSERT_EQ(drain(sub).back().kind, Kind::completed);
    }
    EXPECT_EQ(readFile(dest), content);
}

TEST_F(DownloaderFixture, CancelReportsTheCancelledErrorAndKeepsWrittenBytes) {
    std::string content = pattern(40000);
    hub.addFile("acme/m", "f.bin", content);
    // Shared with the server's threads, which may still be in the provider after this body returns.
    auto shared = std::make_shared<std::pair<std::string, std::atomic<bool>>>(content, false);
    // The reference points into the shared pair, so setting it is seen by the provider's copy of
    // the pointer.
    auto& release = shared->second;
    hub.intercept = [shared](const httplib::Request& req, httplib::Response& res) {
        // Returning false hands the request back to the hub's normal handling.
        if (req.method != "GET") return false;
        res.set_chunked_content_provider("application/octet-stream",
                                         [shared, sent = size_t(0)](size_t, httplib::DataSink& sink) mutable {
                                             // Two calls send 10000 bytes each; later calls stall
                                             // the body, so the transfer is still open when the
                                             // test cancels it.
                                             if (sent < 20000) {
                                                 sink.write(shared->first.data() + sent, 10000);
                                                 sent += 10000;
                                                 return true;
                                             }
                                             // The stall is limited to 200 waits of 10 ms, about
                                             // two seconds, so a test that returned early does not
                                             // hold a server thread for good.
                                             for (int i = 0; i < 200 && !shared->second; ++i)
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                             return false;
                                         });
        return true;
    };
    Downloader d(dest, incomplete, false, 10000);
    auto sub = d.startDownload(url(), std::nullopt, std::nullopt, int64_t(content.size()));
    // Waits for the report of 20000 of 40000 bytes. Cancelling earlier would make the file size
    // checked below depend on timing.
    for (;;) {
        auto s = sub.next(std::chrono::milliseconds(10000));
        ASSERT_TRUE(s);
        if (s->kind == Kind::downloading && s->fraction >= 0.5) break;
    }
    d.cancel();
    // The state is copied out, since the vector it comes from is gone after this statement.
    auto last = drain(sub).back();
    ASSERT_TRUE(failedWith<platform::URLError>(last));
    try {
        std::rethrow_exception(last.error);
    } catch (const platform::URLError& e) {
        EXPECT_EQ(e.code(), platform::URLError::Code::cancelled);
    }
    release = true;
    EXPECT_GE(fs::file_size(incomplete), 20000u);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloaderFixture, WithoutAnExpectedSizeOnlyTheStartIsReportedAndNoSizeIsChecked) {
    std::string content = pattern(50000);
    hub.addFile("acme/m", "f.bin", content);
    writeFile(incomplete, content.substr(0, 10000));
    Downloader d(dest, incomplete, false, 8192);
    auto sub = d.startDownload(url());
    auto states = drain(sub);
    ASSERT_EQ(states.back().kind, Kind::completed);
    int downloading = 0;
    for (auto& s : states) downloading += s.kind == Kind::downloading;
    // Progress needs a total to divide by, so only the starting state is reported. Its fraction is
    // 0.0 even though 10000 bytes are on disk, while the resume itself still works from the file's
    // length.
    EXPECT_EQ(downloading, 1);
    EXPECT_EQ(states[1].fraction, 0.0);
    EXPECT_EQ(readFile(dest), content);
    EXPECT_EQ(hub.requests("GET")[0].headers.find("Range")->second, "bytes=10000-");
}

TEST_F(DownloaderFixture, ASecondStartReplacesTheFirstAndOldSubscribersFollow) {
    std::string content = pattern(40000);
    hub.addFile("acme/m", "f.bin", content);
    // Shared with the server's threads, which may still serve the stalled transfer after this body
    // returns, so nothing they touch lives on this stack.
    auto shared = std::make_shared<std::pair<std::string, std::atomic<int>>>(content, 0);
    hub.intercept = [shared](const httplib::Request& req, httplib::Response& res) {
        // The first GET finds 0, raises the counter to 1 and gets the stalling body. The second
        // finds 1, raises it to 2 and is served normally. Requests of other methods are not
        // counted, because the first test ends the condition.
        if (req.method != "GET" || shared->second++ > 0) return false;
        // The first transfer stalls after one chunk until it is cancelled.
        res.set_chunked_content_provider("application/octet-stream",
                                         [shared, sent = false](size_t, httplib::DataSink& sink) mutable {
                                             if (!sent) {
                                                 sink.write(shared->first.data(), 10000);
                                                 sent = true;
                                                 return true;
                                             }
                                             std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                             // Returning true without writing keeps the connection
                                             // open. Once the second GET has raised the counter to
                                             // 2, the stalled body ends.
                                             return shared->second < 2;
                                         });
        return true;
    };
    Downloader d(dest, incomplete, false, 10000);
    auto first = d.startDownload(url(), std::nullopt, std::nullopt, int64_t(content.size()));
    // One chunk of 10000 in 40000 is 0.25. Waiting for it makes sure the second start finds
    // exactly that chunk on disk, which the range checked at the end relies on.
    for (;;) {
        auto s = first.next(std::chrono::milliseconds(10000));
        ASSERT_TRUE(s);
        if (s->kind == Kind::downloading && s->fraction >= 0.25) break;
    }
    auto second = d.startDownload(url(), std::nullopt, std::nullopt, int64_t(content.size()));
    EXPECT_EQ(drain(second).back().kind, Kind::completed);
    bool sawCompleted = false;
    // The first subscription may still hold states from before the second start, so they are read
    // past until completed appears. Two seconds without a state end the loop.
    while (auto s = first.next(std::chrono::milliseconds(2000))) {
        if (s->kind == Kind::completed) {
            sawCompleted = true;
            break;
        }
    }
    EXPECT_TRUE(sawCompleted);
    EXPECT_EQ(readFile(dest), content);
    EXPECT_EQ(hub.requests("GET").back().headers.find("Range")->second, "bytes=10000-");
}

// A hub that sends a few bytes every half second never goes a whole timeout without a byte: such a
// trickle (a model would take months) ends as a stall does, timed out after the retries, with
// the bytes that came kept for the next start to resume from.
TEST_F(DownloaderFixture, AHubThatOnlyTricklesEndsTimedOutLikeAStall) {
    const std::string content = pattern(1'000'000);
    hub.addFile("acme/m", "f.bin", content);
    // Shared with the server's threads, which may still be trickling after this body returns.
    auto shared = std::make_shared<std::pair<std::string, std::atomic<bool>>>(content, false);
    hub.intercept = [shared](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET") return false;
        res.status = 200;
        // The full length is announced, so a body that stops early cannot pass for a whole one. At
        // 20 bytes every half second the file would take about seven hours.
        res.set_content_provider(shared->first.size(), "application/octet-stream",
                                 [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (shared->second) return false;
                                     std::this_thread::sleep_for(std::chrono::milliseconds(500));
                                     sink.write(shared->first.data() + offset, 20);
                                     return true;
                                 });
        return true;
    };
    Downloader d(dest, incomplete, false, 10000);
    const auto started = std::chrono::steady_clock::now();
    // The timeout is 2 seconds with one retry. The pauses of 0.5 seconds stay below it, so a limit
    // on silence alone would not end the transfer.
    auto sub = d.startDownload(url(), std::nullopt, std::nullopt, int64_t(content.size()), 2, 1);
    std::optional<Downloader::DownloadState> last;
    // Far past the two tries of two seconds and the wait between them; the old trickle ran on.
    while (auto s = sub.next(std::chrono::milliseconds(60000))) {
        last = *s;
        if (s->kind == Kind::completed || s->kind == Kind::failed) break;
        // The wait in next covers only a gap between states; this check bounds the loop when
        // states keep arriving.
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) break;
    }
    // Set before the assertions, because a failing ASSERT returns at once and the provider would
    // go on trickling.
    shared->second = true;
    ASSERT_TRUE(last);
    ASSERT_EQ(last->kind, Kind::failed) << "the trickle was still being taken after a minute";
    ASSERT_TRUE(failedWith<platform::URLError>(*last));
    try {
        std::rethrow_exception(last->error);
    } catch (const platform::URLError& e) {
        EXPECT_EQ(e.code(), platform::URLError::Code::timedOut) << e.what();
    }
    EXPECT_FALSE(fs::exists(dest));
}
