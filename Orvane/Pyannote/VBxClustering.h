#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "Orvane/Pyannote/SpeakerEmbedding.h"
#include "Orvane/Pyannote/PyannoteDiarizationOptions.h"

namespace orvane {

// Parameters of one clustering.
struct VBxClusteringConfig {
    float threshold = 0.6f;                 // flat-cut distance of the agglomerative step
    float speakerRelevanceFactorA = 0.07f;  // VBx Fa
    float speakerRelevanceFactorB = 0.8f;   // VBx Fb
    float speakerPriorThreshold = 1e-7f;    // a VBx speaker stays when its prior is above this
    float minActiveRatio = 0.2f;            // trainable: nonOverlappedFrameRatio above this
    int64_t maxIterations = 20;
    float initialSmoothingFactor = 7.0f;
    std::optional<int64_t> numberOfSpeakers;  // forced speaker count
    SpeakerCentroidSource centroidSource = SpeakerCentroidSource::finalAssignment;
};

struct ClusteringResult {
    // The cluster of each stored embedding, in stored (sorted) order.
    std::vector<int64_t> clusters;
    // The stored embeddings, sorted by window then local speaker, with clusterId set.
    std::vector<SpeakerEmbedding> speakerEmbeddings;
    // Cluster id -> reported centroid embedding.
    std::map<int64_t, std::vector<float>> centroids;
};

// How the pipeline collects embeddings during a run and clusters them at its end.
class Clusterer {
public:
    virtual ~Clusterer() = default;
    virtual void add(const std::vector<SpeakerEmbedding>& speakerEmbeddings) = 0;
    virtual std::vector<SpeakerEmbedding> speakerEmbeddings() const = 0;
    virtual ClusteringResult update(const VBxClusteringConfig& config) = 0;
    virtual void reset() = 0;
    virtual VBxClusteringConfig clusteringConfig(const PyannoteDiarizationOptions& options) const = 0;
    // The very same clusterer (which implies the same type).
    virtual bool isEqual(const Clusterer& other) const { return this == &other; }
};

// Agglomerative clustering refined by VBx (optionally forced to a speaker count by k-means),
// then every embedding is given its nearest speaker centroid. Operations run one at a time;
// embedding workers may add concurrently. Nothing here throws: degenerate input gets a defined
// result.
class VBxClustering : public Clusterer {
public:
    using Matrix = std::vector<std::vector<float>>;

    VBxClustering() = default;

    void add(const std::vector<SpeakerEmbedding>& speakerEmbeddings) override;
    std::vector<SpeakerEmbedding> speakerEmbeddings() const override;
    ClusteringResult update(const VBxClusteringConfig& config) override;
    void reset() override;
    VBxClusteringConfig clusteringConfig(const PyannoteDiarizationOptions& options) const override;

    struct Clustering {
        std::vector<int64_t> clusters;  // one id per embedding
        Matrix linkageMatrix;           // over the trainable embeddings
        std::map<int64_t, std::vector<float>> centroids;
    };
    static Clustering cluster(const std::vector<SpeakerEmbedding>& embeddings, const VBxClusteringConfig& config);

    // K x N weights and N embeddings -> K weighted means (zero vectors for empty weights).
    static Matrix calculateCentroids(const Matrix& speakerWeights, const Matrix& embeddings);
    // Mean embedding of each of K labels; zero vector for a label nobody has.
    static Matrix centroidsFromAssignments(const std::vector<int64_t>& assignments, const Matrix& embeddings,
                                           int64_t clusterCount);
    // Nearest centroid by cosine distance for each embedding, ties to the lower index.
    static std::vector<int64_t> clusterReassignment(const Matrix& embeddings, const Matrix& centroids);
    // Mean embedding per label over the embeddings the source admits; no entry for a label
    // nobody counts towards.
    static std::map<int64_t, std::vector<float>> centroidsFromFinalAssignments(
        const std::vector<int64_t>& assignments, const std::vector<SpeakerEmbedding>& embeddings,
        SpeakerCentroidSource source, float minActiveRatio);

private:
    mutable std::mutex mutex_;
    std::vector<SpeakerEmbedding> speakerEmbeddings_;
};

}  // namespace orvane
