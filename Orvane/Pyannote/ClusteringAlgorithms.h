#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvane {

// Hierarchical (centroid linkage), flat cut and k-means clustering of embeddings.
struct ClusterAlgorithms {
    using Matrix = std::vector<std::vector<float>>;

    // Distance tables up to this size are kept whole; larger runs measure between centroids instead.
    static constexpr size_t defaultMaxTableBytes = size_t(512) << 20;

    // Rows of [smaller id, larger id, distance, size], one per merge; empty for fewer than two embeddings.
    static Matrix fastLinkage(const Matrix& embeddings, size_t maxTableBytes = defaultMaxTableBytes);

    // Cuts a linkage at a distance threshold; labels numbered by first appearance in leaf order.
    static std::vector<int64_t> assignFlatClusters(const Matrix& linkage, float threshold);

    static std::vector<int64_t> kMeans(const Matrix& embeddings, int64_t clusterCount, int64_t maxIterations,
                                       int64_t numberOfRestarts, uint64_t randomSeed);
};

// Seeded generator used by k-means (published SplitMix64 constants).
struct SplitMix64 {
    uint64_t state = 0;
    uint64_t next();
    uint64_t nextBelow(uint64_t n);
    float nextFloat(float a, float b);
};

namespace VariationalBayesHiddenMarkovModel {

// Between-class covariance diagonal of the PLDA model (128 values).
const std::vector<float>& pldaBetweenClassDiagonal();

struct Result {
    std::vector<std::vector<float>> speakerAssignmentMatrix;
    std::vector<float> speakerPriorProbabilities;
};

Result vbx(const std::vector<int64_t>& ahcClusters, const std::vector<std::vector<float>>& pldaEmbeddings,
           float speakerRelevanceFactorA, float speakerRelevanceFactorB, int64_t maxIterations,
           float initialSmoothingFactor, bool verbose);

}  // namespace VariationalBayesHiddenMarkovModel

}  // namespace orvane
