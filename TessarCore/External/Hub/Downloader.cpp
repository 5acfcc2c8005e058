#include "TessarCore/External/Hub/Downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include "Platform/Foundation/ASCII.h"
#include "Platform/Foundation/FileWriting.h"
#include "Platform/Net/HTTPSession.h"
#include "Platform/Net/URLError.h"

namespace tessar {

namespace fs = std::filesystem;
using platform::HTTPRequest;
using platform::HTTPResponse;
using platform::HTTPSession;
using platform::URLError;

namespace {

using Clock = std::chrono::steady_clock;

const char* errorName(Downloader::DownloadError c) {
    switch (c) {
        case Downloader::DownloadError::invalidDownloadLocation:
            return "invalidDownloadLocation";
        case Downloader::DownloadError::unexpectedError:
            return "unexpectedError";
        case Downloader::DownloadError::tempFileNotFound:
            return "tempFileNotFound";
    }
    return "unknown";
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The first byte offset of a "bytes a-b/c" Content-Range value.
std::optional<int64_t> contentRangeStart(const std::string& value) {
    auto pos = value.find("bytes");
    if (pos == std::string::npos) return std::nullopt;
    pos += 5;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    char* end = nullptr;
    long long start = std::strtoll(value.c_str() + pos, &end, 10);
    if (end == value.c_str() + pos || *end != '-') return std::nullopt;
    return start;
}

// The bytes the file system of `fd` still gives an unprivileged writer, or nothing when it does not
// say (a file system that reports no blocks at all).
std::optional<int64_t> freeBytes(int fd) {
    struct statvfs st {};
    if (::fstatvfs(fd, &st) != 0 || st.f_blocks == 0) return std::nullopt;
    const unsigned long long unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    const unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * unit;
    constexpr auto most = std::numeric_limits<int64_t>::max();
    return bytes > static_cast<unsigned long long>(most) ? most : static_cast<int64_t>(bytes);
}

}  // namespace

Downloader::Error::Error(DownloadError c)
    : case_(c),
      message_(std::string("The operation couldn’t be completed. (Downloader.DownloadError error ") +
               std::to_string(static_cast<int>(c)) + " - " + errorName(c) + ".)") {}

struct Downloader::Job {
    std::string url;
    std::optional<std::string> token;
    std::map<std::string, std::string> headers;
    int64_t resumeSize = 0;
    double timeout = 10;
    int64_t numRetries = 5;
    Verifier verifier;
};

Downloader::Downloader(fs::path destination, fs::path incompleteDestination, bool inBackground,
                       int64_t chunkSize)
    : destination_(std::move(destination)),
      incompleteDestination_(std::move(incompleteDestination)),
      chunkSize_(chunkSize > 0 ? chunkSize : defaultChunkSize),
      inBackground_(inBackground),
      broadcaster_([] { return std::optional<DownloadState>(DownloadState::notStarted()); }) {}

Downloader::~Downloader() {
    std::lock_guard l(taskLock_);
    if (task_.joinable()) {
        task_.request_stop();
        abortSession();
        task_.join();
    }
}

std::shared_ptr<HTTPSession> Downloader::currentSession() {
    std::lock_guard l(sessionLock_);
    return session_;
}

void Downloader::replaceSession() {
    auto fresh = std::make_shared<HTTPSession>();
    std::lock_guard l(sessionLock_);
    session_ = std::move(fresh);
}

void Downloader::abortSession() {
    if (auto s = currentSession()) s->cancel();
}

int64_t Downloader::incompleteFileSize(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<int64_t>(st.st_size);
}

void Downloader::moveDownloadedFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    auto status = fs::symlink_status(to, ec);
    if (fs::exists(status) || fs::is_symlink(status)) {
        fs::remove(to);  // a link is removed itself, not followed
    }
    if (to.has_parent_path()) fs::create_directories(to.parent_path());
    std::error_code moved;
    fs::rename(from, to, moved);
    if (moved == std::errc::cross_device_link) {
        // The partial file on another file system (a disk mounted inside the models folder): a
        // copy is made beside the destination, synced and renamed into place; the partial file
        // goes only then, so a failure on the way leaves it whole for the next start.
        fs::path copy = to;
        copy += ".moving";
        try {
            fs::remove(copy);  // a link left at the name is removed, not written through
            fs::copy_file(from, copy);
            FileHandle written(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (written.get() < 0 || ::fsync(written.get()) != 0) throwErrno("sync", copy);
            fs::rename(copy, to);
        } catch (...) {
            std::error_code ignored;
            fs::remove(copy, ignored);
            throw;
        }
        fs::remove(from, moved);
    } else if (moved) {
        throw fs::filesystem_error("rename", from, to, moved);
    }
    // The new name on the disk too. A name lost all the same is fetched again (the file download
    // looks for the file itself), so a folder that cannot be synced fails nothing.
    platform::syncFolder(to.has_parent_path() ? to.parent_path() : fs::path("."));
}

Downloader::Subscription Downloader::startDownload(
    const std::string& url, const std::optional<std::string>& token,
    const std::optional<std::map<std::string, std::string>>& headers, std::optional<int64_t> expectedSize,
    double timeout, int64_t numRetries, Verifier verifier) {
    std::lock_guard l(taskLock_);
    // Only one task may write the incomplete file: stop the previous one before starting again.
    if (task_.joinable()) {
        task_.request_stop();
        abortSession();
        task_.join();
    }
    {
        std::lock_guard s(stateLock_);
        expectedSize_ = expectedSize;
    }
    replaceSession();

    Job job;
    job.url = url;
    job.token = token;
    job.headers = headers.value_or(std::map<std::string, std::string>{});
    job.resumeSize = incompleteFileSize(incompleteDestination_);
    job.timeout = timeout;
    job.numRetries = numRetries;
    job.verifier = std::move(verifier);

    // A new start begins a new story: its subscribers must not be handed the end of the previous one.
    broadcaster_.resetLatestState();
    auto subscription = broadcaster_.subscribe();
    task_ = std::jthread([this, job = std::move(job)](std::stop_token stop) { runJob(stop, job); });
    return subscription;
}

void Downloader::cancel() {
    abortSession();
    {
        std::lock_guard l(taskLock_);
        if (task_.joinable()) task_.request_stop();
    }
    broadcaster_.broadcast(
        DownloadState::failed(std::make_exception_ptr(URLError(URLError::Code::cancelled))));
}

void Downloader::runJob(std::stop_token stop, const Job& job) {
    std::stop_callback onStop(stop, [this] { abortSession(); });
    try {
        int64_t resumeSize = job.resumeSize;
        std::optional<int64_t> expected;
        {
            std::lock_guard l(stateLock_);
            expected = expectedSize_;
        }
        FileHandle file(::open(incompleteDestination_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (file.get() < 0) throwErrno("open", incompleteDestination_);
        if (expected && resumeSize > *expected) {
            // More bytes than the file has: they cannot all be right. Start again from nothing.
            if (::ftruncate(file.get(), 0) != 0) throwErrno("truncate", incompleteDestination_);
            resumeSize = 0;
        }
        {
            std::lock_guard l(stateLock_);
            downloadedSize_ = resumeSize;
        }
        if (expected && *expected > resumeSize) {
            // The size the hub announced is the most this file takes (a longer body is refused), and
            // a hub may announce anything: what does not fit, with room left for the recordings and
            // the database, is refused before its first byte rather than after filling the disk.
            const auto free = freeBytes(file.get());
            if (free && *expected - resumeSize > *free - std::min(*free, roomLeftFree))
                throw fs::filesystem_error("not enough free space", destination_, incompleteDestination_,
                                           std::make_error_code(std::errc::no_space_on_device));
        }
        if (resumeSize > 0) {
            double fraction = expected && *expected > 0 ? double(resumeSize) / double(*expected) : 0.0;
            broadcaster_.broadcast(DownloadState::downloading(fraction, std::nullopt));
            if (::lseek(file.get(), 0, SEEK_END) < 0) throwErrno("seek", incompleteDestination_);
        } else {
            broadcaster_.broadcast(DownloadState::downloading(0, std::nullopt));
        }

        // A resume that already holds every byte needs no request: a range past the end would be refused.
        bool alreadyComplete = expected && resumeSize > 0 && resumeSize == *expected;
        if (!alreadyComplete) streamBody(stop, job, file.get(), job.numRetries);

        off_t size = ::lseek(file.get(), 0, SEEK_END);
        if (size < 0) throwErrno("seek", incompleteDestination_);
        if (expected && *expected != static_cast<int64_t>(size)) throw Error(DownloadError::unexpectedError);
        if (job.verifier) job.verifier(incompleteDestination_);
        if (stop.stop_requested()) throw URLError(URLError::Code::cancelled);
        // On the disk before it has its name: moved from the page cache alone, a power cut can
        // leave a model file that reads as zeros or comes up short, and its metadata vouching for it.
        if (::fsync(file.get()) != 0) throwErrno("sync", incompleteDestination_);
        moveDownloadedFile(incompleteDestination_, destination_);
        broadcaster_.broadcast(DownloadState::completed(destination_));
    } catch (...) {
        broadcaster_.broadcast(DownloadState::failed(std::current_exception()));
    }
}

void Downloader::streamBody(std::stop_token stop, const Job& job, int fd, int64_t numRetries) {
    int64_t retries = numRetries;
    std::vector<char> buffer;
    buffer.reserve(static_cast<size_t>(chunkSize_));
    HTTPRequest base;
    base.method = "GET";
    base.url = job.url;
    base.timeout = job.timeout;
    // A hub that trickles a few bytes a second never goes a whole timeout without a byte, and would
    // hold the download, and the app's first start with it, for ever: below 1 KiB a second (weeks
    // for a model) it counts as stalled, and is retried and told as a hub that did not answer.
    base.leastBytesPerSecond = 1024;
    for (const auto& [name, value] : job.headers) {
        if (job.token && !job.token->empty() && platform::ascii::equalsIgnoringCase(name, "Authorization")) continue;
        base.headers.set(name, value);
    }
    if (job.token && !job.token->empty()) base.credentialHeaders.set("Authorization", "Bearer " + *job.token);

    for (;;) {
        auto session = currentSession();
        if (!session) throw Error(DownloadError::unexpectedError);
        std::optional<int64_t> expected;
        int64_t startOffset = 0;
        {
            std::lock_guard l(stateLock_);
            expected = expectedSize_;
            startOffset = downloadedSize_;
        }
        HTTPRequest request = base;
        if (startOffset > 0) request.headers.set("Range", "bytes=" + std::to_string(startOffset) + "-");

        buffer.clear();
        bool responded = false;
        bool badStatus = false;
        int64_t responseStart = startOffset;  // where this answer's bytes begin in the file
        int64_t runningTotal = startOffset;
        int64_t lastReported = startOffset;
        auto lastReport = Clock::now();

        auto flush = [&](bool report) {
            if (buffer.empty()) return;
            // Named by the model file it becomes: the partial file's name in the cache means little.
            if (!platform::writeAll(fd, buffer.data(), buffer.size()))
                throw fs::filesystem_error("write", destination_, incompleteDestination_,
                                           std::error_code(errno, std::generic_category()));
            auto written = static_cast<int64_t>(buffer.size());
            buffer.clear();
            runningTotal += written;
            {
                std::lock_guard l(stateLock_);
                downloadedSize_ += written;
            }
            if (!report) return;
            retries = 5;
            if (!expected) return;
            double fraction = *expected == 0 ? 0.0 : double(runningTotal) / double(*expected);
            auto now = Clock::now();
            double elapsed = std::chrono::duration<double>(now - lastReport).count();
            std::optional<double> speed;
            if (elapsed > 0) speed = double(runningTotal - lastReported) / elapsed;
            broadcaster_.broadcast(DownloadState::downloading(fraction, speed));
            lastReport = now;
            lastReported = runningTotal;
        };

        platform::HTTPSession::Handlers handlers;
        handlers.onResponse = [&](const HTTPResponse& response) {
            responded = true;
            if (response.statusCode < 200 || response.statusCode > 299) {
                badStatus = true;
                return false;
            }
            if (startOffset > 0) {
                auto restartFromZero = [&] {
                    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0)
                        throwErrno("truncate", incompleteDestination_);
                    std::lock_guard l(stateLock_);
                    downloadedSize_ = 0;
                    responseStart = 0;
                    runningTotal = 0;
                    lastReported = 0;
                };
                if (response.statusCode == 206) {
                    auto range = response.headers.value("Content-Range");
                    if (!range || contentRangeStart(*range) != startOffset) {
                        restartFromZero();
                        throw Error(DownloadError::unexpectedError);
                    }
                } else {
                    // The whole file came back instead of the rest: start the file over, so the old
                    // bytes are not followed by a second copy.
                    restartFromZero();
                }
            }
            return true;
        };
        handlers.onData = [&](const char* data, size_t size) {
            if (expected && runningTotal + static_cast<int64_t>(buffer.size() + size) > *expected) {
                // Longer than announced: the file on the server is not the one we were told about.
                buffer.clear();
                if (::ftruncate(fd, 0) != 0) throwErrno("truncate", incompleteDestination_);
                std::lock_guard l(stateLock_);
                downloadedSize_ = 0;
                throw Error(DownloadError::unexpectedError);
            }
            // Whole chunks go to disk; the rest waits in the buffer for the next piece.
            while (size > 0) {
                size_t room = static_cast<size_t>(chunkSize_) - buffer.size();
                size_t take = std::min(room, size);
                buffer.insert(buffer.end(), data, data + take);
                data += take;
                size -= take;
                if (buffer.size() >= static_cast<size_t>(chunkSize_)) flush(true);
            }
        };

        try {
            // Hubs send large files to a storage host; the token stays behind on another origin.
            session->sendFollowingRedirects(request, handlers, HTTPSession::followAllRedirects(),
                                            maxRedirects);
            if (badStatus) throw Error(DownloadError::unexpectedError);
            flush(false);
            if (expected && runningTotal != *expected) {
                // A whole answer, not a cut one, that is not the file (a proxy's "access blocked"
                // page, a portal's sign-in form): its bytes go, or the next start would resume
                // after them and make a file of the page and the rest of the model.
                if (::ftruncate(fd, responseStart) != 0 || ::lseek(fd, responseStart, SEEK_SET) < 0)
                    throwErrno("truncate", incompleteDestination_);
                std::lock_guard l(stateLock_);
                downloadedSize_ = responseStart;
                throw Error(DownloadError::unexpectedError);
            }
            return;
        } catch (const URLError& error) {
            // Only a break while the body streams is retried; a request that got no answer is not.
            if (!responded || error.code() == URLError::Code::cancelled || stop.stop_requested()) throw;
            if (retries <= 0) throw;
        }
        buffer.clear();
        {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock l(m);
            cv.wait_for(l, stop, retryDelay_, [] { return false; });
        }
        if (stop.stop_requested()) throw URLError(URLError::Code::cancelled);
        replaceSession();
        retries -= 1;
    }
}

}  // namespace tessar
