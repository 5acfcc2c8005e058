// Download speed from a local hub into the cache, and SHA-256 speed over a cached file.
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "TessarCore/External/Hub/Downloader.h"
#include "TessarCore/External/Hub/HubApi.h"

namespace fs = std::filesystem;

// Serves one in-memory file from a server thread in this process, downloads it three times, then
// hashes the copy the last download left on disk, so the hash runs depend on the downloads having
// come first.
int main() {
    const size_t size = 512u * 1024 * 1024;
    std::string content(size, '\0');
    std::mt19937_64 random(7);
    // The fixed seed gives the same bytes on every run. The size is a multiple of 8, so these
    // steps fill the buffer to its end.
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t v = random();
        std::memcpy(content.data() + i, &v, 8);
    }

    httplib::Server server;
    server.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
        // Each call writes at most 4 MiB straight from the buffer, and the library calls again
        // with a later offset until the whole length is sent. The buffer is captured by reference,
        // so it must outlive the serving.
        res.set_content_provider(content.size(), "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     return sink.write(content.data() + offset,
                                                       std::min<size_t>(length, 4 << 20));
                                 });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    // Listening blocks until the server is stopped, hence the separate thread; the wait below
    // keeps the first request from going out before the server runs.
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    fs::path dir = fs::temp_directory_path() / ("hub-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path incomplete = dir / "file.incomplete";
    fs::path destination = dir / "file.bin";

    double best = 0;
    for (int run = 0; run < 3; ++run) {
        // Each run starts with no finished file and an empty partial one.
        fs::remove(destination);
        std::ofstream(incomplete).close();
        tessar::Downloader downloader(destination, incomplete);
        auto start = std::chrono::steady_clock::now();
        auto states = downloader.startDownload("http://127.0.0.1:" + std::to_string(port) + "/file",
                                               std::nullopt, std::nullopt, int64_t(size));
        bool ok = false;
        // If the states end without a completed one, ok stays false and the run counts as failed.
        while (auto s = states.next()) {
            if (s->kind == tessar::Downloader::DownloadState::Kind::completed) {
                ok = true;
                break;
            }
            if (s->kind == tessar::Downloader::DownloadState::Kind::failed) break;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok) {
            std::printf("download failed\n");
            return 1;
        }
        // Decimal megabytes: 536,870,912 bytes in 0.5 s give about 1074 MB/s.
        best = std::max(best, double(size) / seconds / 1e6);
    }
    std::printf("download into the cache: %.0f MB/s (512 MiB from 127.0.0.1, best of 3)\n", best);

    tessar::HubApi api(dir, std::string(""), std::string("http://127.0.0.1:1"), false, true);
    double bestHash = 0;
    for (int run = 0; run < 3; ++run) {
        auto start = std::chrono::steady_clock::now();
        auto hash = api.computeFileHash(destination);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A SHA-256 digest is 32 bytes, so 64 hex digits.
        if (hash.size() != 64) return 1;
        bestHash = std::max(bestHash, double(size) / seconds / 1e9);
    }
    std::printf("SHA-256 of a cached file: %.2f GB/s (512 MiB, best of 3)\n", bestHash);

    // Stopping makes the listen call return, without which the join would wait forever.
    server.stop();
    thread.join();
    fs::remove_all(dir);
    return 0;
}
