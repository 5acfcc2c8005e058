// Speaker clustering figures: the clustering of one diarization run over 2000 embeddings
// (256-wide embeddings with 128-wide PLDA projections, 8 speakers, one in ten mostly overlapped),
// through agglomerative clustering, VBx and the final reassignment, on one thread.
// Prints the time of each run and the best, against the target of one second, and the speakers found.
//
// Usage: ClusteringBench [embeddings] [speakers] [runs]   (default 2000 8 5)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "Orvane/Pyannote/ClusteringAlgorithms.h"
#include "Orvane/Pyannote/VBxClustering.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds of the whole process (all threads), which a busy machine does not inflate.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Speakers whose PLDA features follow the model (a mean with the between-class variances plus
// unit noise) and whose embeddings lie around one direction each.
std::vector<orvane::SpeakerEmbedding> makeEmbeddings(int count, int speakers, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    const auto& phi = orvane::VariationalBayesHiddenMarkovModel::pldaBetweenClassDiagonal();
    std::vector<std::vector<float>> means(size_t(speakers), std::vector<float>(128));
    std::vector<std::vector<float>> directions(size_t(speakers), std::vector<float>(256));
    for (int k = 0; k < speakers; ++k) {
        for (size_t d = 0; d < 128; ++d) means[size_t(k)][d] = std::sqrt(phi[d]) * normal(rng);
        for (float& x : directions[size_t(k)]) x = normal(rng);
    }
    std::vector<orvane::SpeakerEmbedding> embeddings;
    embeddings.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        // Turns of a few windows each, as a conversation gives them.
        const int k = (i / 7) % speakers;
        orvane::SpeakerEmbedding e;
        e.windowIndex = i / 3;
        e.speakerIndex = i % 3;
        e.embedding.resize(256);
        for (size_t j = 0; j < 256; ++j) e.embedding[j] = directions[size_t(k)][j] + 0.3f * normal(rng);
        std::vector<float> plda(128);
        for (size_t d = 0; d < 128; ++d) plda[d] = means[size_t(k)][d] + normal(rng);
        e.pldaEmbedding = std::move(plda);
        e.nonOverlappedFrameRatio = i % 10 == 0 ? 0.1f : 0.8f;
        embeddings.push_back(std::move(e));
    }
    // The embedding workers hand them over in no particular order.
    std::vector<size_t> order(embeddings.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<orvane::SpeakerEmbedding> shuffled;
    shuffled.reserve(order.size());
    for (size_t i : order) shuffled.push_back(std::move(embeddings[i]));
    return shuffled;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int speakers = argc > 2 ? std::atoi(argv[2]) : 8;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const auto embeddings = makeEmbeddings(count, speakers, 2024);

    double best = 1e300, bestCpu = 1e300;
    size_t found = 0;
    for (int r = 0; r < runs; ++r) {
        orvane::VBxClustering clusterer;
        clusterer.add(embeddings);
        const auto start = Clock::now();
        const double cpuStart = cpuSeconds();
        const auto result = clusterer.update(orvane::VBxClusteringConfig{});
        const double cpuMs = (cpuSeconds() - cpuStart) * 1000;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        best = std::min(best, ms);
        bestCpu = std::min(bestCpu, cpuMs);
        found = std::set<int64_t>(result.clusters.begin(), result.clusters.end()).size();
        std::printf("run %d: %.1f ms wall, %.1f ms CPU\n", r + 1, ms, cpuMs);
    }
    std::printf("Clustering of %d embeddings (%d speakers made, %zu found): best %.1f ms wall, %.1f ms CPU "
                "(target < 1000 ms) %s\n",
                count, speakers, found, best, bestCpu, best < 1000 ? "PASS" : "OVER");
    return 0;
}
