// Audio file loading figures: one hour of 44.1 kHz stereo 24-bit FLAC (speech, made with sox from the
// shared fixture) decoded, mixed to mono and resampled to 16 kHz on one core.
// Prints the speed as a multiple of real time and the peak memory against the size of the output samples.
//
// Usage: AudioLoadBench [minutes]   (default 60)
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "Narvox/Core/Audio/AudioProcessor.h"
#include "Platform/Audio/AudioFile.h"

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path dataDir() {
    if (const char* env = std::getenv("SONAVEL_TEST_DATA"); env && *env) return env;
    return std::filesystem::path(SONAVEL_SOURCE_DIR) / "tests" / "data";
}

// Current resident memory in bytes.
size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

size_t peakBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return size_t(usage.ru_maxrss) * 1024;
}

// Lets the kernel's peak counter start again from the current size.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double mib(size_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    sched_setaffinity(0, sizeof one, &one);

    const auto dir = std::filesystem::temp_directory_path() / ("audio-load-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto flac = dir / "hour.flac";
    const auto source = dataDir() / "audio" / "jfk.flac";
    const int repeats = minutes * 60 / 11;  // the fixture is 11 s long
    std::printf("Making %d min of 44.1 kHz stereo 24-bit FLAC from %s ...\n", minutes, source.c_str());
    const std::string make = "sox '" + source.string() + "' -r 44100 -c 2 -b 24 '" + flac.string() + "' repeat " +
                             std::to_string(repeats - 1);
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "sox failed\n");
        return 1;
    }
    double seconds = 0;
    {
        platform::AudioFile file(flac);
        seconds = double(file.length()) / file.fileFormat().sampleRate();
        std::printf("Source: %.0f s, %.0f Hz, %u channels, %.1f MiB on disk\n", seconds, file.fileFormat().sampleRate(),
                    file.fileFormat().channelCount(), mib(std::filesystem::file_size(flac)));
    }

    // Whole-file load.
    resetPeak();
    const size_t baseline = residentBytes();
    auto start = Clock::now();
    std::vector<float> samples = narvox::AudioProcessor::loadAudioAsFloatArray(flac.string());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t peak = peakBytes();
    const size_t outputBytes = samples.size() * sizeof(float);
    std::printf("Whole-file load: %zu samples in %.2f s on one core = %.0fx real time (target >= 300x)\n",
                samples.size(), elapsed, seconds / elapsed);
    std::printf("Peak memory above the start: %.1f MiB for %.1f MiB of output samples = %.2fx (target <= 2x)\n",
                mib(peak > baseline ? peak - baseline : 0), mib(outputBytes),
                double(peak > baseline ? peak - baseline : 0) / double(outputBytes));
    samples = {};
    samples.shrink_to_fit();

    // Incremental load through the bounded stream (2-minute slices, 30-s chunks).
    start = Clock::now();
    size_t delivered = 0;
    size_t chunks = 0;
    {
        auto stream = narvox::AudioProcessor::loadFileIncrementally(flac.string());
        while (auto chunk = stream.next()) {
            delivered += chunk->audioChunk.audioSamples.size();
            ++chunks;
            chunk->completionSignal();
        }
    }
    const double incremental = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("Incremental load: %zu chunks, %zu samples in %.2f s = %.0fx real time\n", chunks, delivered,
                incremental, seconds / incremental);

    std::filesystem::remove_all(dir);
    return 0;
}
