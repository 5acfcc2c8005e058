#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "TessarCore/External/Hub/Broadcaster.h"

namespace platform {
class HTTPSession;
}

namespace tessar {

// Fetches one remote file into a fixed place on disk. The body streams into an incomplete file, so an
// interrupted download resumes from the bytes on disk with a Range request. States reach every
// subscriber through a broadcaster; every failure arrives as a `failed` state, never as an exception.
class Downloader {
public:
    enum class DownloadError { invalidDownloadLocation, unexpectedError, tempFileNotFound };

    class Error : public std::exception {
    public:
        explicit Error(DownloadError c);
        DownloadError errorCase() const noexcept { return case_; }
        const char* what() const noexcept override { return message_.c_str(); }

    private:
        DownloadError case_;
        std::string message_;
    };

    struct DownloadState {
        enum class Kind { downloading, completed, failed, notStarted };
        Kind kind = Kind::notStarted;
        double fraction = 0;                // downloading
        std::optional<double> speed;        // downloading: bytes per second over the last interval
        std::filesystem::path destination;  // completed
        std::exception_ptr error;           // failed

        static DownloadState downloading(double fraction, std::optional<double> speed) {
            DownloadState s;
            s.kind = Kind::downloading;
            s.fraction = fraction;
            s.speed = speed;
            return s;
        }
        static DownloadState completed(std::filesystem::path destination) {
            DownloadState s;
            s.kind = Kind::completed;
            s.destination = std::move(destination);
            return s;
        }
        static DownloadState failed(std::exception_ptr error) {
            DownloadState s;
            s.kind = Kind::failed;
            s.error = std::move(error);
            return s;
        }
        static DownloadState notStarted() { return {}; }
    };

    using Subscription = Broadcaster<DownloadState>::Subscription;
    // Checks the finished incomplete file before it is moved into place; throws to refuse it.
    using Verifier = std::function<void(const std::filesystem::path& incompleteFile)>;

    static constexpr int64_t defaultChunkSize = 10 * 1024 * 1024;
    // Free space a download leaves on its disk: half an hour of a call's two tracks, and the database.
    static constexpr int64_t roomLeftFree = 128 * 1024 * 1024;
    // Redirects followed for one request: enough for a hub and its storage host, not a loop.
    static constexpr int maxRedirects = 10;

    Downloader(std::filesystem::path destination, std::filesystem::path incompleteDestination,
               bool inBackground = false, int64_t chunkSize = defaultChunkSize);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Starts (or restarts) the download and returns a new subscription. The incomplete file must exist.
    // A token is sent as a Bearer authorisation, and only to the origin of `url`.
    Subscription startDownload(
        const std::string& url, const std::optional<std::string>& token = std::nullopt,
        const std::optional<std::map<std::string, std::string>>& headers = std::nullopt,
        std::optional<int64_t> expectedSize = std::nullopt, double timeout = 10, int64_t numRetries = 5,
        Verifier verifier = {});

    // Stops the download; subscribers receive `failed` with the cancelled URL error. Written bytes stay.
    void cancel();

    // The size of the file at `path`, or 0 when it cannot be read.
    static int64_t incompleteFileSize(const std::filesystem::path& path);

    // Replaces whatever is at `to` (without following a link there) by `from`, creating folders, and
    // syncs the folder that receives the name.
    static void moveDownloadedFile(const std::filesystem::path& from, const std::filesystem::path& to);

    const std::filesystem::path& destination() const { return destination_; }
    const std::filesystem::path& incompleteDestination() const { return incompleteDestination_; }
    int64_t chunkSize() const { return chunkSize_; }
    // The pause before a retry after a broken transfer (one second unless changed).
    void setRetryDelay(std::chrono::milliseconds delay) { retryDelay_ = delay; }

private:
    struct Job;
    void runJob(std::stop_token stop, const Job& job);
    void streamBody(std::stop_token stop, const Job& job, int fd, int64_t numRetries);
    std::shared_ptr<platform::HTTPSession> currentSession();
    void replaceSession();
    void abortSession();

    std::filesystem::path destination_;
    std::filesystem::path incompleteDestination_;
    int64_t chunkSize_;
    bool inBackground_;
    std::chrono::milliseconds retryDelay_{1000};

    Broadcaster<DownloadState> broadcaster_;

    std::mutex stateLock_;  // resume state: expected and downloaded sizes
    std::optional<int64_t> expectedSize_;
    int64_t downloadedSize_ = 0;

    std::mutex sessionLock_;
    std::shared_ptr<platform::HTTPSession> session_;

    std::mutex taskLock_;
    std::jthread task_;
};

}  // namespace tessar
