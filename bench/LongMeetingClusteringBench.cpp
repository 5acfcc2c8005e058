// Speaker clustering of long calls: the agglomerative step alone (the part that grows with the
// square of the call) over the trainable embeddings of 1 to 4 hours, with the peak memory it adds.
// The segmenter plans one 10-s window per second of audio and each window gives up to three
// local speakers; a window counts when a speaker talks alone for over a fifth of it, so a
// conversation gives about 1.5 embeddings per second and a busy panel up to 3.
// Prints, for each length and density, the embeddings, the seconds and the memory, and whether
// the distance table or the centroids were used.
//
// Usage: LongMeetingClusteringBench [embeddings per second...]   (default 1.5 3)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Orvane/Pyannote/ClusteringAlgorithms.h"

namespace {

using Clock = std::chrono::steady_clock;

long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

// Starts the peak resident size again from the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Unit-length 256-wide vectors around 8 speaker directions, in turns of a few windows each.
std::vector<std::vector<float>> makeEmbeddings(int count) {
    std::mt19937 rng(2024);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> directions(8, std::vector<float>(256));
    for (auto& d : directions)
        for (float& x : d) x = normal(rng);
    std::vector<std::vector<float>> out(size_t(count), std::vector<float>(256));
    for (int i = 0; i < count; ++i) {
        const auto& dir = directions[size_t((i / 7) % 8)];
        float sum = 0;
        for (size_t j = 0; j < 256; ++j) {
            out[size_t(i)][j] = dir[j] + 0.3f * normal(rng);
            sum += out[size_t(i)][j] * out[size_t(i)][j];
        }
        for (float& x : out[size_t(i)]) x /= std::sqrt(sum);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<double> densities;
    for (int i = 1; i < argc; ++i) densities.push_back(std::atof(argv[i]));
    if (densities.empty()) densities = {1.5, 3};
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("table bound %.0f MB; load average %.1f at the start\n",
                double(orvane::ClusterAlgorithms::defaultMaxTableBytes) / 1048576.0, load[0]);
    for (double perSecond : densities) {
        for (int hours = 1; hours <= 4; ++hours) {
            const int n = int(std::lround(perSecond * 3600 * hours));
            const auto embeddings = makeEmbeddings(n);
            const double tableMb = double(n) * double(n - 1) / 2 * sizeof(float) / 1048576.0;
            const bool table = tableMb * 1048576.0 <= double(orvane::ClusterAlgorithms::defaultMaxTableBytes);
            resetPeak();
            const long before = statusKb("VmRSS");
            const auto start = Clock::now();
            const auto linkage = orvane::ClusterAlgorithms::fastLinkage(embeddings);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            const long peak = statusKb("VmHWM");
            std::printf("%d h at %.1f/s: %6d embeddings, linkage %7.1f s, peak +%6.0f MB (%s; a table would be %.0f MB)\n",
                        hours, perSecond, n, seconds, double(peak - before) / 1024.0,
                        table ? "distance table" : "centroids", tableMb);
            std::fflush(stdout);
            if (linkage.size() != size_t(n - 1)) return 1;
        }
    }
    return 0;
}
