#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Orvane/Pyannote/ClusteringAlgorithms.h"
#include "Orvane/Pyannote/VBxClustering.h"
#include "tests/support/LogCapture.h"
#include "TessarCore/Logging.h"
#include "tests/support/TestSupport.h"

using namespace orvane;
using Matrix = std::vector<std::vector<float>>;

namespace {

// Embeddings of known speakers. The PLDA features follow the model VBx assumes: a speaker mean
// drawn with the between-class variances plus unit within-speaker noise. The raw embeddings of
// each speaker lie around two directions far apart, so the agglomerative step over-splits every
// speaker in two and VBx has to merge them again.
struct Synthetic {
    std::vector<SpeakerEmbedding> embeddings;
    std::vector<int64_t> speakerOf;  // by windowIndex
};

Synthetic synthetic(int speakers, int perSpeaker, uint32_t seed, int rawWidth = 256) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    const auto& phi = VariationalBayesHiddenMarkovModel::pldaBetweenClassDiagonal();
    Matrix means(size_t(speakers), std::vector<float>(128));
    for (auto& m : means)
        for (size_t d = 0; d < 128; ++d) m[d] = std::sqrt(phi[d]) * normal(rng);
    Matrix directions(size_t(2 * speakers), std::vector<float>(size_t(rawWidth)));
    for (auto& v : directions)
        for (float& x : v) x = normal(rng);

    Synthetic s;
    const int n = speakers * perSpeaker;
    for (int i = 0; i < n; ++i) {
        const int k = i % speakers;
        SpeakerEmbedding e;
        e.windowIndex = i;
        e.speakerIndex = 0;
        const auto& direction = directions[size_t(2 * k + (i / speakers) % 2)];
        e.embedding.resize(size_t(rawWidth));
        for (size_t j = 0; j < e.embedding.size(); ++j) e.embedding[j] = direction[j] + 0.1f * normal(rng);
        std::vector<float> plda(128);
        for (size_t d = 0; d < 128; ++d) plda[d] = means[size_t(k)][d] + normal(rng);
        e.pldaEmbedding = plda;
        // Every seventh embedding is mostly overlapped speech: not trainable.
        e.nonOverlappedFrameRatio = i % 7 == 3 ? 0.1f : 0.9f;
        s.embeddings.push_back(std::move(e));
        s.speakerOf.push_back(k);
    }
    return s;
}

// True when the labels split the items exactly as the truth does (up to renaming).
bool samePartition(const std::vector<int64_t>& labels, const std::vector<int64_t>& truth) {
    if (labels.size() != truth.size()) return false;
    std::map<int64_t, int64_t> forward, backward;
    for (size_t i = 0; i < labels.size(); ++i) {
        auto [f, fNew] = forward.emplace(truth[i], labels[i]);
        auto [b, bNew] = backward.emplace(labels[i], truth[i]);
        if (f->second != labels[i] || b->second != truth[i]) return false;
    }
    return true;
}

using tessar::test::LogCapture;

SpeakerEmbedding embedding(int64_t window, std::vector<float> raw, float ratio = 0.9f,
                           std::optional<std::vector<float>> plda = std::nullopt) {
    SpeakerEmbedding e;
    e.windowIndex = window;
    e.embedding = std::move(raw);
    e.nonOverlappedFrameRatio = ratio;
    e.pldaEmbedding = std::move(plda);
    return e;
}

}  // namespace

TEST(VBxClusteringTest, RecoversKnownSpeakersAndMatchesTheNumpyReference) {
    const auto data = synthetic(3, 30, 17);
    VBxClustering clusterer;
    // Added out of order: the result comes back in window order.
    std::vector<SpeakerEmbedding> reversed(data.embeddings.rbegin(), data.embeddings.rend());
    clusterer.add(reversed);
    LogCapture log;
    const auto result = clusterer.update(clusterer.clusteringConfig(PyannoteDiarizationOptions()));
    EXPECT_TRUE(log.contains("Cluster reassignment completed"));
    ASSERT_EQ(result.speakerEmbeddings.size(), data.embeddings.size());
    for (size_t i = 0; i < result.speakerEmbeddings.size(); ++i) {
        EXPECT_EQ(result.speakerEmbeddings[i].windowIndex, int64_t(i));
        EXPECT_EQ(result.speakerEmbeddings[i].clusterId, result.clusters[i]);
    }
    EXPECT_EQ(result.centroids.size(), 3u);
    EXPECT_TRUE(samePartition(result.clusters, data.speakerOf));
    EXPECT_EQ(clusterer.speakerEmbeddings()[5].clusterId, result.clusters[5]);

    // The agglomerative step alone over-splits; the same inputs go to our VBx and to the reference.
    Matrix normalised, plda;
    for (const auto& e : data.embeddings) {
        if (!(e.nonOverlappedFrameRatio > 0.2f)) continue;
        float sum = 0;
        for (float x : e.embedding) sum += x * x;
        std::vector<float> v = e.embedding;
        for (float& x : v) x /= std::sqrt(sum);
        normalised.push_back(v);
        plda.push_back(*e.pldaEmbedding);
    }
    const auto flat = ClusterAlgorithms::assignFlatClusters(ClusterAlgorithms::fastLinkage(normalised), 0.6f);
    const int64_t S = *std::max_element(flat.begin(), flat.end()) + 1;
    EXPECT_EQ(S, 6) << "the fixture should split every speaker in two";

    const std::string py = sonavel::test::python3();
    if (!sonavel::test::haveProgram(py)) SONAVEL_SKIP_MISSING("no " + py + " (with numpy)");
    sonavel::test::TempDir dir;
    const std::string script = std::string(SONAVEL_SOURCE_DIR) + "/tests/Orvane/scripts/vbx_reference.py";
    // After one and three iterations the responsibilities are still soft; after twenty, converged.
    for (int iterations : {1, 3, 20}) {
        const std::string label = std::to_string(iterations) + " iterations";
        const auto ours = VariationalBayesHiddenMarkovModel::vbx(flat, plda, 0.07f, 0.8f, iterations, 7.0f, false);
        {
            std::ofstream in(dir / "in.txt");
            in.precision(9);
            in << plda.size() << " 128 " << S << " 0.07 0.8 " << iterations << " 7.0\n";
            for (float v : VariationalBayesHiddenMarkovModel::pldaBetweenClassDiagonal()) in << v << ' ';
            in << '\n';
            for (int64_t label : flat) in << label << ' ';
            in << '\n';
            for (const auto& row : plda) {
                for (float v : row) in << v << ' ';
                in << '\n';
            }
        }
        std::string text;
        ASSERT_EQ(sonavel::test::runCommand(py + " " + script + " " + (dir / "in.txt").string() + " " +
                                                (dir / "out.txt").string() + " 2>&1",
                                            &text),
                  0)
            << text;
        std::ifstream out(dir / "out.txt");
        std::vector<double> pi(static_cast<size_t>(S));
        for (double& v : pi) ASSERT_TRUE(out >> v) << label;
        ASSERT_EQ(ours.speakerPriorProbabilities.size(), pi.size()) << label;
        int keptOurs = 0, keptReference = 0;
        for (size_t s = 0; s < pi.size(); ++s) {
            EXPECT_NEAR(ours.speakerPriorProbabilities[s], pi[s], 1e-4) << label << ", prior of speaker " << s;
            keptOurs += ours.speakerPriorProbabilities[s] > 1e-7f;
            keptReference += pi[s] > 1e-7;
        }
        if (iterations == 20) {
            EXPECT_EQ(keptReference, 3);
            EXPECT_EQ(keptOurs, 3);
        }
        ASSERT_EQ(ours.speakerAssignmentMatrix.size(), plda.size()) << label;
        for (size_t i = 0; i < plda.size(); ++i)
            for (size_t s = 0; s < pi.size(); ++s) {
                double g;
                ASSERT_TRUE(out >> g) << label;
                EXPECT_NEAR(ours.speakerAssignmentMatrix[i][s], g, 1e-3) << label << ", responsibility " << i << ", " << s;
            }
    }
}

TEST(VBxClusteringTest, ForcedSpeakerCounts) {
    const auto data = synthetic(3, 20, 5);
    struct Case {
        std::optional<int64_t> forced;
        size_t centroids;
        bool kMeans;
    };
    // Equal to what VBx finds: no correction. Fewer or more: k-means decides. Zero or less
    // names no cluster at all and is ignored.
    for (const auto& c : std::vector<Case>{{3, 3, false}, {2, 2, true}, {5, 5, true}, {0, 3, false}, {-1, 3, false}}) {
        VBxClustering clusterer;
        clusterer.add(data.embeddings);
        VBxClusteringConfig config;
        config.numberOfSpeakers = c.forced;
        LogCapture log;
        const auto result = clusterer.update(config);
        const std::string label = "forced " + std::to_string(*c.forced);
        EXPECT_EQ(log.contains("K-Means correction"), c.kMeans) << label;
        std::set<int64_t> used(result.clusters.begin(), result.clusters.end());
        for (int64_t id : used) EXPECT_TRUE(id >= 0 && id < int64_t(c.centroids)) << label;
        if (c.forced == 2) {
            EXPECT_EQ(used.size(), 2u);
        }
        if (!c.kMeans) {
            EXPECT_TRUE(samePartition(result.clusters, data.speakerOf)) << label;
        }
        EXPECT_LE(result.centroids.size(), c.centroids) << label;
    }
}

TEST(VBxClusteringTest, DegenerateStoresHaveDefinedResults) {
    VBxClustering clusterer;
    EXPECT_TRUE(clusterer.update({}).clusters.empty());
    EXPECT_TRUE(clusterer.update({}).centroids.empty());

    // One trainable embedding is its own speaker and centroid.
    std::vector<float> plda(128, 0.5f);
    clusterer.add({embedding(4, {1, 2, 3}, 0.9f, plda)});
    auto one = clusterer.update({});
    EXPECT_EQ(one.clusters, (std::vector<int64_t>{0}));
    EXPECT_EQ(one.centroids.at(0), (std::vector<float>{1, 2, 3}));

    // A ratio of exactly the minimum is not trainable: everything goes to cluster 0, whose
    // reported centroid depends on the source.
    clusterer.reset();
    EXPECT_TRUE(clusterer.speakerEmbeddings().empty());
    clusterer.add({embedding(0, {1, 0}, 0.2f, plda), embedding(1, {0, 1}, 0.2f, plda)});
    {
        LogCapture log;
        auto none = clusterer.update({});
        EXPECT_TRUE(log.contains("No trainable embeddings; assigning all to cluster 0"));
        EXPECT_EQ(none.clusters, (std::vector<int64_t>{0, 0}));
        EXPECT_EQ(none.centroids.at(0), (std::vector<float>{0.5f, 0.5f}));
    }
    VBxClusteringConfig trainableOnly;
    trainableOnly.centroidSource = SpeakerCentroidSource::trainableOnly;
    trainableOnly.numberOfSpeakers = 2;  // k-means over nothing changes nothing
    EXPECT_TRUE(clusterer.update(trainableOnly).centroids.empty());

    // Without PLDA vectors VBx has nothing to work on: the agglomerative clusters stand.
    const auto data = synthetic(3, 10, 9);
    VBxClustering noPlda;
    for (auto e : data.embeddings) {
        e.pldaEmbedding.reset();
        noPlda.add({e});
    }
    LogCapture log;
    auto fallback = noPlda.update({});
    EXPECT_TRUE(log.contains("Cluster reassignment from AHC fallback completed"));
    EXPECT_EQ(std::set<int64_t>(fallback.clusters.begin(), fallback.clusters.end()).size(), 6u);

    // With trainableOnly, a cluster whose members are all untrainable reports no centroid.
    auto centroids = VBxClustering::centroidsFromFinalAssignments(
        {0, 1, 1}, {embedding(0, {1, 0}, 0.9f), embedding(1, {0, 1}, 0.1f), embedding(2, {0, 3}, 0.2f)},
        SpeakerCentroidSource::trainableOnly, 0.2f);
    EXPECT_EQ(centroids.size(), 1u);
    EXPECT_EQ(centroids.at(0), (std::vector<float>{1, 0}));
    centroids = VBxClustering::centroidsFromFinalAssignments(
        {0, 1, 1, -1}, {embedding(0, {1, 0}), embedding(1, {0, 1}), embedding(2, {0, 3}), embedding(3, {9, 9})},
        SpeakerCentroidSource::finalAssignment, 0.2f);
    EXPECT_EQ(centroids.at(1), (std::vector<float>{0, 2}));
    EXPECT_EQ(centroids.size(), 2u);
}

// One voice heard again and again (or a stuck input) gives the same embedding every time: one
// speaker with that voice as centroid, also when more speakers are asked for than there are.
TEST(VBxClusteringTest, IdenticalEmbeddingsAreOneSpeaker) {
    std::vector<float> raw(256);
    for (size_t j = 0; j < raw.size(); ++j) raw[j] = std::sin(float(j));
    const std::vector<float> plda(128, 0.25f);
    for (const std::optional<int64_t> forced : {std::optional<int64_t>(), std::optional<int64_t>(3),
                                               std::optional<int64_t>(40)}) {
        VBxClustering clusterer;
        for (int64_t w = 0; w < 12; ++w) clusterer.add({embedding(w, raw, 0.9f, plda)});
        VBxClusteringConfig config;
        config.numberOfSpeakers = forced;
        const auto result = clusterer.update(config);
        const std::string label = forced ? "forced " + std::to_string(*forced) : "free";
        ASSERT_EQ(result.clusters.size(), 12u) << label;
        std::set<int64_t> used(result.clusters.begin(), result.clusters.end());
        // Nothing tells the windows apart: more than one speaker would be invented.
        if (!forced) {
            EXPECT_EQ(used.size(), 1u) << label;
        }
        for (int64_t id : used) {
            ASSERT_TRUE(result.centroids.count(id)) << label;
            for (size_t j = 0; j < raw.size(); ++j) EXPECT_NEAR(result.centroids.at(id)[j], raw[j], 1e-5f) << label;
        }
    }
}

TEST(VBxClusteringTest, CentroidHelpersAndReassignment) {
    // Weighted means; an all-zero weight row stays a zero vector.
    EXPECT_EQ(VBxClustering::calculateCentroids({{1, 3}, {0, 0}}, {{4, 0}, {0, 4}}), (Matrix{{1, 3}, {0, 0}}));
    EXPECT_TRUE(VBxClustering::calculateCentroids({}, {{1}}).empty());
    // A label nobody has gives a zero centroid; labels outside the clusters are not counted.
    EXPECT_EQ(VBxClustering::centroidsFromAssignments({0, 0, 2, 7}, {{1, 1}, {3, 3}, {5, 5}, {9, 9}}, 3),
              (Matrix{{2, 2}, {0, 0}, {5, 5}}));
    // Nearest by cosine distance; ties to the lower centroid; a zero centroid is at distance 1.
    EXPECT_EQ(VBxClustering::clusterReassignment({{1, 0.1f}, {0.1f, 1}, {1, 1}, {-1, -0.1f}}, {{1, 0}, {0, 1}, {0, 0}}),
              (std::vector<int64_t>{0, 1, 0, 2}));
    EXPECT_TRUE(VBxClustering::clusterReassignment({}, {{1}}).empty());
}

TEST(VBxClusteringTest, StoreAcceptsConcurrentAddsAndConfigFollowsOptions) {
    VBxClustering clusterer;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) clusterer.add({embedding(t * 50 + i, {1, float(t)})});
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(clusterer.speakerEmbeddings().size(), 200u);
    // Windows 2, 0, 1 come back sorted, with their labels in that order.
    VBxClustering small;
    small.add({embedding(2, {0, 1}), embedding(0, {1, 0})});
    small.add({embedding(1, {1, 0.05f})});
    auto result = small.update({});
    EXPECT_EQ(result.speakerEmbeddings[0].windowIndex, 0);
    EXPECT_EQ(result.speakerEmbeddings[2].windowIndex, 2);
    EXPECT_EQ(result.clusters[0], result.clusters[1]);

    auto defaults = clusterer.clusteringConfig(PyannoteDiarizationOptions());
    EXPECT_FLOAT_EQ(defaults.threshold, 0.6f);
    EXPECT_FALSE(defaults.numberOfSpeakers.has_value());
    EXPECT_EQ(defaults.centroidSource, SpeakerCentroidSource::finalAssignment);
    EXPECT_FLOAT_EQ(defaults.speakerRelevanceFactorA, 0.07f);
    EXPECT_FLOAT_EQ(defaults.speakerRelevanceFactorB, 0.8f);
    EXPECT_EQ(defaults.maxIterations, 20);
    auto given = clusterer.clusteringConfig(
        PyannoteDiarizationOptions(4, std::nullopt, 0.45f, std::nullopt, true, SpeakerCentroidSource::trainableOnly));
    EXPECT_FLOAT_EQ(given.threshold, 0.45f);
    EXPECT_EQ(given.numberOfSpeakers, 4);
    EXPECT_EQ(given.centroidSource, SpeakerCentroidSource::trainableOnly);
    EXPECT_TRUE(clusterer.isEqual(clusterer));
    EXPECT_FALSE(clusterer.isEqual(small));
}
