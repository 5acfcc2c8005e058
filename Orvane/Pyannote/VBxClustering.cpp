/*
 * Collects speaker embeddings and groups them into speakers. add gathers rows, and update sorts
 * them, runs cluster and writes the labels back, all under one mutex; the rows stay for later
 * updates until reset. cluster learns speakers from the trainable rows only: a linkage cut seeds
 * the variational model, whose weights give centroids, and k-means steps in when another speaker
 * count is requested. Every row, trainable or not, is then given to its closest centroid, and the
 * reported centroids are averaged anew from those labels.
 */
#include "Orvane/Pyannote/VBxClustering.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Orvane/Pyannote/ClusteringAlgorithms.h"
#include "Orvane/Pyannote/MathOps.h"
#include "TessarCore/Logging.h"

namespace orvane {

namespace {

template <typename... Items>
void debugLine(const Items&... items) {
    tessar::Logging::debug({tessar::LogItem(items)...}, "");
}

// The comparison is strict, so a ratio equal to the minimum is not trainable. Training and the
// final centroids share this test and so agree on the rows.
bool isTrainable(const SpeakerEmbedding& e, float minActiveRatio) { return e.nonOverlappedFrameRatio > minActiveRatio; }

}  // namespace

void VBxClustering::add(const std::vector<SpeakerEmbedding>& speakerEmbeddings) {
    std::lock_guard lock(mutex_);
    speakerEmbeddings_.insert(speakerEmbeddings_.end(), speakerEmbeddings.begin(), speakerEmbeddings.end());
}

std::vector<SpeakerEmbedding> VBxClustering::speakerEmbeddings() const {
    std::lock_guard lock(mutex_);
    return speakerEmbeddings_;
}

void VBxClustering::reset() {
    std::lock_guard lock(mutex_);
    speakerEmbeddings_.clear();
}

// Without a distance threshold in the options the linkage is cut at 0.6. Fields not set here keep
// the config's own defaults.
VBxClusteringConfig VBxClustering::clusteringConfig(const PyannoteDiarizationOptions& options) const {
    VBxClusteringConfig config;
    config.threshold = options.clusterDistanceThreshold.value_or(0.6f);
    config.numberOfSpeakers = options.numberOfSpeakers;
    config.centroidSource = options.centroidSource;
    return config;
}

ClusteringResult VBxClustering::update(const VBxClusteringConfig& config) {
    // Held for the whole clustering, so add and reset wait until it is done. cluster takes no lock
    // itself.
    std::lock_guard lock(mutex_);
    if (speakerEmbeddings_.empty()) return {};
    // Stable order by window, then local speaker; an index permutation keeps the heavy
    // elements out of the sort.
    std::vector<size_t> order(speakerEmbeddings_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const auto& x = speakerEmbeddings_[a];
        const auto& y = speakerEmbeddings_[b];
        if (x.windowIndex != y.windowIndex) return x.windowIndex < y.windowIndex;
        return x.speakerIndex < y.speakerIndex;
    });
    std::vector<SpeakerEmbedding> sorted;
    sorted.reserve(order.size());
    for (size_t i : order) sorted.push_back(std::move(speakerEmbeddings_[i]));
    speakerEmbeddings_ = std::move(sorted);
    Clustering clustering = cluster(speakerEmbeddings_, config);
    // The stored rows were put in sorted order above, so label i belongs to row i here and in the
    // returned copy.
    for (size_t i = 0; i < clustering.clusters.size() && i < speakerEmbeddings_.size(); ++i)
        speakerEmbeddings_[i].clusterId = clustering.clusters[i];
    return {std::move(clustering.clusters), speakerEmbeddings_, std::move(clustering.centroids)};
}

VBxClustering::Clustering VBxClustering::cluster(const std::vector<SpeakerEmbedding>& embeddings,
                                                 const VBxClusteringConfig& config) {
    Matrix trainable, all, plda;
    all.reserve(embeddings.size());
    for (const auto& e : embeddings) {
        all.push_back(e.embedding);
        if (!isTrainable(e, config.minActiveRatio)) continue;
        trainable.push_back(e.embedding);
        // A missing projection becomes an empty row, so that row n of plda and of trainable remain
        // the same embedding.
        plda.push_back(e.pldaEmbedding.value_or(std::vector<float>{}));
    }
    Matrix normalised = trainable;
    for (auto& v : normalised) {
        float sum = 0;
        for (float x : v) sum += x * x;
        // A zero vector has no direction and stays as it is, since dividing by its norm would give
        // NaN. Otherwise (3, 4) has norm 5 and becomes (0.6, 0.8).
        if (sum == 0) continue;
        const float norm = std::sqrt(sum);
        for (float& x : v) x /= norm;
    }

    Clustering result;
    result.linkageMatrix = ClusterAlgorithms::fastLinkage(normalised);
    // The flat cut of an empty linkage names one leaf; only trainable embeddings have labels.
    std::vector<int64_t> flat = ClusterAlgorithms::assignFlatClusters(result.linkageMatrix, config.threshold);
    flat.resize(trainable.size());

    debugLine("Calling vbx with ", int64_t(plda.size()), " embeddings");
    const auto vbx = VariationalBayesHiddenMarkovModel::vbx(flat, plda, config.speakerRelevanceFactorA,
                                                            config.speakerRelevanceFactorB, config.maxIterations,
                                                            config.initialSmoothingFactor, false);
    // One row per trainable embedding and one column per speaker.
    const Matrix& gamma = vbx.speakerAssignmentMatrix;
    const std::vector<float>& pi = vbx.speakerPriorProbabilities;

    std::vector<size_t> kept;
    // Speakers whose prior does not exceed the threshold are dropped, and the rest are renumbered
    // by their position in kept. With kept = {1, 2} a row (0.1, 0.7, 0.2) becomes (0.7, 0.2), so
    // its strongest speaker is now 0.
    for (size_t s = 0; s < pi.size(); ++s)
        if (pi[s] > config.speakerPriorThreshold) kept.push_back(s);
    Matrix weights;
    if (!gamma.empty()) {
        // If no speaker passes, all columns are used instead of leaving no centroid at all.
        if (kept.empty()) {
            weights = gamma;
        } else {
            weights.reserve(gamma.size());
            for (const auto& row : gamma) {
                std::vector<float> w;
                w.reserve(kept.size());
                for (size_t s : kept) w.push_back(s < row.size() ? row[s] : 0.0f);
                weights.push_back(std::move(w));
            }
        }
    }
    const Matrix weightsT = MathOps::matrixTranspose(weights);
    // After the transpose, rows are speakers, so the maximum along axis 0 gives one label per
    // embedding. These labels matter only in the fallback below; without weights the linkage
    // labels stand in.
    const std::vector<int64_t> labels = weightsT.empty() ? flat : MathOps::indexOfMax(weightsT, 0);

    Matrix centroids = calculateCentroids(weightsT, trainable);
    debugLine("VBx clustering completed with ", int64_t(centroids.size()), " speakers");

    // A forced count below one names no cluster to put anything in: it is ignored.
    if (config.numberOfSpeakers && *config.numberOfSpeakers >= 1 &&
        *config.numberOfSpeakers != int64_t(centroids.size())) {
        const int64_t k = *config.numberOfSpeakers;
        debugLine("K-Means correction: VBx gave ", int64_t(centroids.size()), " speakers, requested ", k);
        const auto kLabels = ClusterAlgorithms::kMeans(normalised, k, 300, 3, 42);
        // K-means groups the unit-length vectors, but the centroids are averaged from the raw
        // ones. A cluster that gets no member remains a zero row, so the row count is still k.
        centroids = centroidsFromAssignments(kLabels, trainable, k);
    } else if (config.numberOfSpeakers && *config.numberOfSpeakers < 1) {
        debugLine("Ignoring requested speaker count ", *config.numberOfSpeakers);
    }

    std::string message;
    if (!centroids.empty()) {
        result.clusters = clusterReassignment(all, centroids);
        message = "Cluster reassignment completed";
    } else {
        // The highest label sets the cluster count: labels 0, 2, 1 give m = 2 and three clusters.
        // With no labels m stays -1 and the fallback remains empty.
        int64_t m = -1;
        for (int64_t label : labels) m = std::max(m, label);
        Matrix fallback;
        if (m + 1 >= 1) fallback = centroidsFromAssignments(labels, trainable, m + 1);
        if (!fallback.empty()) {
            result.clusters = clusterReassignment(all, fallback);
            message = "Cluster reassignment from AHC fallback completed";
        } else {
            result.clusters.assign(all.size(), 0);
            message = "No trainable embeddings; assigning all to cluster 0";
        }
    }
    debugLine(message);
    result.centroids =
        centroidsFromFinalAssignments(result.clusters, embeddings, config.centroidSource, config.minActiveRatio);
    return result;
}

// Weighted mean per speaker, with weights indexed [speaker][embedding]. Weights 0.9 and 0.3 on (4,
// 0) and (0, 4) sum to (3.6, 1.2), and dividing by 1.2 gives (3, 1).
VBxClustering::Matrix VBxClustering::calculateCentroids(const Matrix& speakerWeights, const Matrix& embeddings) {
    const size_t K = speakerWeights.size(), N = embeddings.size();
    if (K == 0 || N == 0 || embeddings[0].empty()) return {};
    const size_t d = embeddings[0].size();
    Matrix centroids(K, std::vector<float>(d, 0.0f));
    for (size_t s = 0; s < K; ++s) {
        const auto& w = speakerWeights[s];
        float total = 0;
        for (float x : w) total += x;
        // A speaker without positive total weight keeps its zero row, so that row numbers still
        // match speakers; the negated test also catches NaN.
        if (w.empty() || !(total > 0)) continue;
        auto& c = centroids[s];
        for (size_t n = 0; n < w.size() && n < N; ++n) {
            const auto& e = embeddings[n];
            const size_t len = std::min(d, e.size());
            for (size_t j = 0; j < len; ++j) c[j] += w[n] * e[j];
        }
        for (float& x : c) x /= total;
    }
    return centroids;
}

VBxClustering::Matrix VBxClustering::centroidsFromAssignments(const std::vector<int64_t>& assignments,
                                                              const Matrix& embeddings, int64_t clusterCount) {
    if (embeddings.empty() || embeddings[0].empty() || clusterCount < 1) return {};
    const size_t d = embeddings[0].size(), K = size_t(clusterCount);
    Matrix sums(K, std::vector<float>(d, 0.0f));
    std::vector<int64_t> counts(K, 0);
    for (size_t i = 0; i < assignments.size() && i < embeddings.size(); ++i) {
        const int64_t label = assignments[i];
        // Labels outside the clusters and vectors of another width cannot be summed.
        if (label < 0 || label >= clusterCount || embeddings[i].size() != d) continue;
        ++counts[size_t(label)];
        auto& sum = sums[size_t(label)];
        for (size_t j = 0; j < d; ++j) sum[j] += embeddings[i][j];
    }
    for (size_t c = 0; c < K; ++c)
        if (counts[c] >= 1)
            for (float& x : sums[c]) x /= float(counts[c]);
    return sums;
}

std::vector<int64_t> VBxClustering::clusterReassignment(const Matrix& embeddings, const Matrix& centroids) {
    if (embeddings.empty() || centroids.empty()) return {};
    Matrix scores = MathOps::cosineDistanceMatrix(embeddings, centroids);
    // indexOfMax looks for the largest value while the closest centroid has the smallest distance,
    // so the scale is flipped: distances 0.1 and 0.7 become 1.9 and 1.3, and the first wins.
    for (auto& row : scores)
        for (float& x : row) x = 2 - x;
    return MathOps::indexOfMax(scores, 1);
}

// Plain mean per final label. A label has an entry only if some row counted for it, so under
// trainableOnly a cluster made up of untrainable rows is missing from the map.
std::map<int64_t, std::vector<float>> VBxClustering::centroidsFromFinalAssignments(
    const std::vector<int64_t>& assignments, const std::vector<SpeakerEmbedding>& embeddings,
    SpeakerCentroidSource source, float minActiveRatio) {
    std::map<int64_t, std::vector<float>> sums;
    std::map<int64_t, int64_t> counts;
    for (size_t i = 0; i < assignments.size() && i < embeddings.size(); ++i) {
        const int64_t label = assignments[i];
        const auto& e = embeddings[i];
        if (label < 0) continue;
        if (source == SpeakerCentroidSource::trainableOnly && !isTrainable(e, minActiveRatio)) continue;
        if (e.embedding.empty()) continue;
        auto it = sums.find(label);
        if (it == sums.end()) {
            // The first row counted for a label fixes the width; later rows of another width are
            // neither summed nor counted.
            sums.emplace(label, e.embedding);
            counts[label] = 1;
        } else if (it->second.size() == e.embedding.size()) {
            for (size_t j = 0; j < e.embedding.size(); ++j) it->second[j] += e.embedding[j];
            ++counts[label];
        }
    }
    for (auto& [label, sum] : sums)
        for (float& x : sum) x /= float(counts[label]);
    return sums;
}

}  // namespace orvane
