/*
 * Groups embeddings into clusters and refines such a grouping with variational Bayes. fastLinkage
 * builds a list of centroid-linkage merges, choosing by memory between a full distance table and
 * per-slot centroids and handing either to the shared linkage template, which takes its next
 * candidate from a heap. assignFlatClusters cuts that list into labels, while kMeans reaches
 * labels directly from seeded random starts. vbx takes initial labels and alternates between
 * speaker estimates and soft assignments until its objective stops rising or the iteration limit
 * is reached. The distance types and the heap change during a run and depend on the order of calls
 * in linkage.
 */
#include "Orvane/Pyannote/ClusteringAlgorithms.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>

#include "Orvane/Pyannote/MathOps.h"
#include "TessarCore/Logging.h"

namespace orvane {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// NaN distances are kept as +inf so that no comparison can lose them.
float sanitized(float d) { return std::isnan(d) ? kInf : d; }

// Squared Euclidean distance over the first `length` values, summed in independent lanes so the
// compiler can keep them in vector registers (a single running sum waits on each add in turn).
float squaredEuclidean(const float* a, const float* b, size_t length) {
    constexpr size_t lanes = 16;
    float acc[lanes] = {};
    size_t d = 0;
    for (; d + lanes <= length; d += lanes)
        for (size_t l = 0; l < lanes; ++l) {
            const float diff = a[d + l] - b[d + l];
            acc[l] += diff * diff;
        }
    // The tail holds fewer than 16 values, so each gets its own lane. With length 20, one full
    // block is summed above and values 16 to 19 land in lanes 0 to 3.
    for (size_t l = 0; d < length; ++d, ++l) {
        const float diff = a[d] - b[d];
        acc[l] += diff * diff;
    }
    float s = 0;
    for (float x : acc) s += x;
    return s;
}

// Visits every pair i < j of n points by tiles of rows and columns, so the vectors of a tile stay
// in cache while they are compared (a row-by-row pass reads every later vector from memory again).
// For each i the columns still come in increasing order, so ties go as a plain pass takes them.
template <typename Visit>
void forEachPairByTiles(int64_t n, Visit visit) {
    constexpr int64_t tile = 64;
    for (int64_t i0 = 0; i0 < n - 1; i0 += tile) {
        // The last point has no partner above it, so rows stop before n - 1. For n = 100 the row
        // tiles cover 0 to 63 and 64 to 98.
        const int64_t i1 = std::min(i0 + tile, n - 1);
        for (int64_t j0 = i0 + 1; j0 < n; j0 += tile) {
            const int64_t j1 = std::min(j0 + tile, n);
            // A tile on the diagonal also spans columns at or below i; starting from i + 1 there
            // skips them, so a pair is visited exactly once.
            for (int64_t i = i0; i < i1; ++i)
                for (int64_t j = std::max(j0, i + 1); j < j1; ++j) visit(i, j);
        }
    }
}

// Upper triangle of the symmetric distance matrix, row by row and without the diagonal. A merge
// overwrites the entries of the surviving slot y and leaves those of x behind as old values, so
// callers must skip slots whose size is 0.
struct CondensedDistanceMatrix {
    int64_t pointCount = 0;
    std::vector<float> distances;

    explicit CondensedDistanceMatrix(const std::vector<std::vector<float>>& e) : pointCount(static_cast<int64_t>(e.size())) {
        const int64_t n = pointCount;
        if (n < 2) return;
        distances.resize(static_cast<size_t>(n * (n - 1) / 2));
        forEachPairByTiles(n, [&](int64_t i, int64_t j) {
            const auto& a = e[static_cast<size_t>(i)];
            const auto& b = e[static_cast<size_t>(j)];
            const float s = squaredEuclidean(a.data(), b.data(), std::min(a.size(), b.size()));
            distances[static_cast<size_t>(index(i, j))] = sanitized(std::sqrt(s));
        });
    }

    // Position of a pair in the triangle, in either order; i and j must differ. For 4 points, row
    // 0 fills places 0 to 2, so (1, 2) gives 4 - 1 + 0 = 3 and (2, 3) gives 8 - 3 + 0 = 5, the
    // last of the six.
    int64_t index(int64_t i, int64_t j) const {
        if (i > j) std::swap(i, j);
        return pointCount * i - i * (i + 1) / 2 + (j - i - 1);
    }
    float& at(int64_t i, int64_t j) { return distances[static_cast<size_t>(index(i, j))]; }

    void findAllMinDist(std::vector<int64_t>& neighbor, std::vector<float>& minDist,
                        const std::vector<int64_t>& sizes) {
        // Slot n - 1 has nothing above it to search, so it gets no entry and both vectors are one
        // shorter than the point count.
        for (int64_t x = 0; x < pointCount - 1; ++x)
            std::tie(neighbor[static_cast<size_t>(x)], minDist[static_cast<size_t>(x)]) = findMinDist(x, sizes);
    }

    // Nothing to do here: the table keeps no centroids, and updated derives the new distances from
    // the old entries.
    void merge(int64_t, int64_t, int64_t, int64_t) {}

    // Centroid update of D(z, y) after x joined y, from the distances before the merge.
    float updated(int64_t z, int64_t x, int64_t y, float fx, float fy, float dxy) {
        const float fs = fx + fy;
        const float dzx = at(z, x), dzy = at(z, y);
        // For single points at 0 (z), 2 (x) and 4 (y) this is (4 + 16 - 1 * 4 / 2) / 2 = 9, so the
        // distance becomes 3, which is where the mean of x and y lies.
        float radicand = (dzx * (dzx * fx) + dzy * (dzy * fy) - fx * fy * (dxy * dxy) / fs) / fs;
        // Rounding can push the radicand just below zero; clamp so no NaN enters the matrix.
        if (radicand < 0) radicand = 0;
        // With infinite distances the radicand can be inf - inf, a NaN that passes the clamp
        // above; sanitized turns it into +inf. Only the entry for y is replaced, since x is dead
        // from here on.
        return at(z, y) = sanitized(std::sqrt(radicand));
    }

    // Looks only at slots above x, so a pair is recorded once, at its lower slot. Returns -1 when
    // no live slot lies above, and the strict comparison leaves a tie with the lowest slot.
    std::pair<int64_t, float> findMinDist(int64_t x, const std::vector<int64_t>& sizes) {
        std::pair<int64_t, float> best{-1, kInf};
        for (int64_t i = x + 1; i < pointCount; ++i) {
            if (sizes[static_cast<size_t>(i)] == 0) continue;
            float d = at(x, i);
            // The first live slot is always taken, so an unreachable (+inf) neighbour still yields a valid pair.
            if (best.first == -1 || d < best.second) best = {i, d};
        }
        return best;
    }
};

// The same distances without a table: each live slot keeps its cluster's centroid, and a distance
// is measured between centroids when it is needed. Memory grows with n instead of n², for runs
// whose table would not fit; each lookup then costs a pass over the vector.
struct CentroidDistances {
    int64_t pointCount = 0;
    size_t width = 0;
    std::vector<float> centroids;

    explicit CentroidDistances(const std::vector<std::vector<float>>& e)
        : pointCount(static_cast<int64_t>(e.size())), width(e.empty() ? 0 : e[0].size()) {
        // The first embedding sets the width: longer rows are cut to it, and shorter ones keep
        // zeros at the end.
        centroids.assign(static_cast<size_t>(pointCount) * width, 0.0f);
        for (size_t i = 0; i < e.size(); ++i)
            std::copy_n(e[i].begin(), std::min(width, e[i].size()),
                        centroids.begin() + static_cast<std::ptrdiff_t>(i * width));
    }

    const float* centroid(int64_t i) const { return centroids.data() + static_cast<size_t>(i) * width; }
    // Swapping i and j gives the same result because the differences are squared. linkage depends
    // on that, as it compares a stored distance with a fresh one by equality.
    float at(int64_t i, int64_t j) const {
        return sanitized(std::sqrt(squaredEuclidean(centroid(i), centroid(j), width)));
    }

    std::pair<int64_t, float> findMinDist(int64_t x, const std::vector<int64_t>& sizes) const {
        std::pair<int64_t, float> best{-1, kInf};
        // The distances from the newest cluster were all just measured by the merge's pass.
        const bool measured = x == merged;
        for (int64_t i = x + 1; i < pointCount; ++i) {
            if (sizes[static_cast<size_t>(i)] == 0) continue;
            float d = measured ? fromMerged[static_cast<size_t>(i)] : at(x, i);
            if (best.first == -1 || d < best.second) best = {i, d};
        }
        return best;
    }

    // Every slot's nearest slot above it, as findMinDist gives them (all slots are live).
    void findAllMinDist(std::vector<int64_t>& neighbor, std::vector<float>& minDist,
                        const std::vector<int64_t>&) const {
        std::fill(neighbor.begin(), neighbor.end(), -1);
        std::fill(minDist.begin(), minDist.end(), kInf);
        forEachPairByTiles(pointCount, [&](int64_t x, int64_t j) {
            int64_t& best = neighbor[static_cast<size_t>(x)];
            float& bestDistance = minDist[static_cast<size_t>(x)];
            const float d = at(x, j);
            if (best == -1 || d < bestDistance) {
                best = j;
                bestDistance = d;
            }
        });
    }

    // y's centroid becomes the weighted mean of both.
    void merge(int64_t x, int64_t y, int64_t nx, int64_t ny) {
        // Sizes are the weights: one point at 0 merged with three at 4 gives (0 * 1 + 4 * 3) / 4 =
        // 3. The result replaces y's row, so distances to the old y can no longer be measured
        // afterwards.
        const float fx = static_cast<float>(nx), fy = static_cast<float>(ny), fs = fx + fy;
        const float* cx = centroid(x);
        float* cy = centroids.data() + static_cast<size_t>(y) * width;
        for (size_t d = 0; d < width; ++d) cy[d] = (cx[d] * fx + cy[d] * fy) / fs;
        merged = y;
        fromMerged.resize(static_cast<size_t>(pointCount));
    }

    // Measures from the centroid that merge has just moved, so merge must run first. The stored
    // value lets findMinDist(y) skip a second pass over the vectors, which holds only once this
    // has run for all other live slots.
    float updated(int64_t z, int64_t, int64_t y, float, float, float) {
        return fromMerged[static_cast<size_t>(z)] = at(z, y);
    }

    int64_t merged = -1;            // slot of the latest merge; no centroid has changed since
    std::vector<float> fromMerged;  // distances from it to every live slot
};

// Binary heap of (key, value) pairs with the smallest value at index 0. keyPositions maps a key to
// its current index, which lets changeValue find an entry without a search, so every move of an
// element must update it too.
struct MinHeap {
    std::vector<std::pair<int64_t, float>> elements;
    std::vector<size_t> keyPositions;

    explicit MinHeap(const std::vector<float>& values) {
        for (size_t i = 0; i < values.size(); ++i) {
            elements.emplace_back(static_cast<int64_t>(i), values[i]);
            keyPositions.push_back(i);
        }
        // Leaves are already valid heaps, so sifting starts at the last parent and works back to
        // the root. Five values start at p = 1.
        for (int64_t p = static_cast<int64_t>(values.size()) / 2 - 1; p >= 0; --p) heapify(static_cast<size_t>(p));
    }

    void swapAt(size_t a, size_t b) {
        std::swap(elements[a], elements[b]);
        keyPositions[static_cast<size_t>(elements[a].first)] = a;
        keyPositions[static_cast<size_t>(elements[b].first)] = b;
    }

    void heapify(size_t p) {
        for (;;) {
            size_t smallest = p;
            size_t l = 2 * p + 1, r = 2 * p + 2;
            if (l < elements.size() && elements[l].second < elements[smallest].second) smallest = l;
            if (r < elements.size() && elements[r].second < elements[smallest].second) smallest = r;
            if (smallest == p) return;
            swapAt(p, smallest);
            p = smallest;
        }
    }

    // The key must still be in the heap, because removal does not clear its old position. A
    // smaller value can only break the order with its parents and moves up; a larger or equal one
    // can only break it with its children and moves down.
    void changeValue(int64_t key, float value) {
        size_t p = keyPositions[static_cast<size_t>(key)];
        float old = elements[p].second;
        elements[p].second = value;
        if (value < old) {
            while (p > 0 && elements[p].second < elements[(p - 1) / 2].second) {
                swapAt(p, (p - 1) / 2);
                p = (p - 1) / 2;
            }
        } else {
            heapify(p);
        }
    }

    // Moves the last entry to the root and sifts it down. The heap must not be empty on entry;
    // when it held one entry, nothing is left to reorder.
    void removeMin() {
        auto last = elements.back();
        elements.pop_back();
        if (elements.empty()) return;
        elements[0] = last;
        keyPositions[static_cast<size_t>(last.first)] = 0;
        heapify(0);
    }
};

// Both vectors must hold at least d values. The root is left out because k-means only compares and
// sums the squares.
float squaredDistance(const std::vector<float>& a, const std::vector<float>& b, size_t d) {
    float s = 0;
    for (size_t i = 0; i < d; ++i) {
        float diff = a[i] - b[i];
        s += diff * diff;
    }
    return s;
}

// Nearest-neighbour merging shared by both distance types. Each live slot below the last records
// its nearest live slot above and that distance, and the heap orders slots by it. A merge of x and
// y keeps the new cluster in slot y and kills slot x by setting its size to 0. Recorded distances
// may become too small but not too large, so an outdated one surfaces at the top early and is
// corrected there. Needs n of at least 1, since the vectors are sized n - 1.
template <typename Distances>
ClusterAlgorithms::Matrix linkage(Distances& D) {
    const int64_t n = D.pointCount;
    using Matrix = ClusterAlgorithms::Matrix;
    std::vector<int64_t> sizes(static_cast<size_t>(n), 1), ids(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = i;
    std::vector<int64_t> neighbor(static_cast<size_t>(n - 1), 0);
    std::vector<float> minDist(static_cast<size_t>(n - 1), kInf);
    Matrix result(static_cast<size_t>(n - 1), std::vector<float>(4, 0.0f));
    D.findAllMinDist(neighbor, minDist, sizes);
    MinHeap heap(minDist);
    for (int64_t k = 0; k < n - 1; ++k) {
        int64_t x = 0, y = 0;
        float d = 0;
        // Each round either accepts the top entry or replaces its outdated distance with the true
        // one and lets the heap pick again. The bound covers a correction for every slot still
        // live.
        for (int64_t attempt = 0; attempt < n - k; ++attempt) {
            x = heap.elements[0].first;
            d = heap.elements[0].second;
            y = neighbor[static_cast<size_t>(x)];
            // Exact equality works because both sides come from the same calculation. It also
            // holds for two infinities, but would fail forever for NaN, which is why distances
            // pass through sanitized.
            if (d == D.at(x, y)) break;
            auto [ny, nd] = D.findMinDist(x, sizes);
            y = ny;
            d = nd;
            neighbor[static_cast<size_t>(x)] = y;
            minDist[static_cast<size_t>(x)] = d;
            heap.changeValue(x, d);
        }
        // x is still at the root here, so this removes the slot that is about to die. It has to
        // happen before the updates below change any other key.
        heap.removeMin();
        const int64_t nx = sizes[static_cast<size_t>(x)], ny = sizes[static_cast<size_t>(y)];
        const int64_t idx = ids[static_cast<size_t>(x)], idy = ids[static_cast<size_t>(y)];
        sizes[static_cast<size_t>(x)] = 0;
        sizes[static_cast<size_t>(y)] = nx + ny;
        // Slots are reused but ids are not: leaves are 0 to n - 1 and merge k creates n + k. With
        // 4 points, the first merge is known as 4 in later rows.
        ids[static_cast<size_t>(y)] = n + k;
        result[static_cast<size_t>(k)] = {static_cast<float>(std::min(idx, idy)), static_cast<float>(std::max(idx, idy)), d,
                                          static_cast<float>(nx + ny)};
        const float fx = static_cast<float>(nx), fy = static_cast<float>(ny);
        // Must be read before merge, which may move the centroid of y and so change this distance.
        const float dxy = D.at(x, y);
        D.merge(x, y, nx, ny);
        for (int64_t z = 0; z < n; ++z) {
            if (sizes[static_cast<size_t>(z)] == 0 || z == y) continue;
            const float nd = D.updated(z, x, y, fx, fy, dxy);
            // Only slots below x can have x as their neighbour. Pointing them at y keeps the
            // neighbour live, while the recorded distance stays as it was and is checked when it
            // reaches the top.
            if (z < x && neighbor[static_cast<size_t>(z)] == x) neighbor[static_cast<size_t>(z)] = y;
            // A centroid can move closer to z than either of its parts was, so a smaller distance
            // must be recorded at once; otherwise the heap would offer z too late.
            if (z < y && nd < minDist[static_cast<size_t>(z)]) {
                neighbor[static_cast<size_t>(z)] = y;
                minDist[static_cast<size_t>(z)] = nd;
                heap.changeValue(z, nd);
            }
        }
        // Slot n - 1 has no heap entry. It can never be x either, so it stays live to the end and
        // every other slot always finds a live neighbour above it.
        if (y < n - 1) {
            auto [z, dz] = D.findMinDist(y, sizes);
            if (z != -1) {
                neighbor[static_cast<size_t>(y)] = z;
                minDist[static_cast<size_t>(y)] = dz;
                heap.changeValue(y, dz);
            }
        }
    }
    return result;
}

}  // namespace

ClusterAlgorithms::Matrix ClusterAlgorithms::fastLinkage(const Matrix& embeddings, size_t maxTableBytes) {
    const int64_t n = static_cast<int64_t>(embeddings.size());
    if (n < 2) return {};
    // The table holds n(n - 1)/2 distances: 0.8 GB for the 20,000 embeddings of a 4-hour call,
    // 3.6 GB for a busy one, while the speech model and the tracks are in memory too. Past the
    // bound the centroids stand in for it: slower per merge, but a few megabytes.
    const double tableBytes = static_cast<double>(n) * static_cast<double>(n - 1) / 2 * sizeof(float);
    if (tableBytes <= static_cast<double>(maxTableBytes)) {
        CondensedDistanceMatrix D(embeddings);
        return linkage(D);
    }
    CentroidDistances D(embeddings);
    return linkage(D);
}

std::vector<int64_t> ClusterAlgorithms::assignFlatClusters(const Matrix& linkage, float threshold) {
    const int64_t m = static_cast<int64_t>(linkage.size());
    const int64_t n = m + 1;
    // One node per leaf and one per merge: m merges imply n = m + 1 leaves and 2n - 1 nodes. An
    // empty linkage therefore yields the single label 0.
    std::vector<int64_t> parent(static_cast<size_t>(2 * n - 1));
    for (size_t i = 0; i < parent.size(); ++i) parent[i] = static_cast<int64_t>(i);
    auto root = [&](int64_t a) {
        while (parent[static_cast<size_t>(a)] != a) a = parent[static_cast<size_t>(a)];
        return a;
    };
    // NaN fails both comparisons, so it is rejected before the cast to an index.
    auto validNode = [&](float v) { return v >= 0 && v < static_cast<float>(2 * n - 1); };
    for (int64_t i = 0; i < m; ++i) {
        const auto& row = linkage[static_cast<size_t>(i)];
        // Stops at the first merge beyond the threshold, even if a later row has a smaller
        // distance, as centroid linkage allows. A distance equal to the threshold is still merged.
        if (row.size() < 3 || threshold < row[2]) break;
        if (!validNode(row[0]) || !validNode(row[1])) break;
        int64_t a = root(static_cast<int64_t>(row[0])), b = root(static_cast<int64_t>(row[1]));
        // Both roots hang under the new node n + i. With rows (0, 1, 0.2) and (2, 3, 0.9) and
        // threshold 0.5, leaves 0 and 1 go under node 3, the second row stops the loop, and the
        // labels are 0, 0, 1.
        parent[static_cast<size_t>(a)] = parent[static_cast<size_t>(b)] = parent[static_cast<size_t>(n + i)] = n + i;
    }
    std::vector<int64_t> labels(static_cast<size_t>(n));
    std::vector<int64_t> labelOfRoot(parent.size(), -1);
    int64_t next = 0;
    for (int64_t x = 0; x < n; ++x) {
        int64_t r = root(x);
        if (labelOfRoot[static_cast<size_t>(r)] < 0) labelOfRoot[static_cast<size_t>(r)] = next++;
        labels[static_cast<size_t>(x)] = labelOfRoot[static_cast<size_t>(r)];
    }
    return labels;
}

// Unsigned arithmetic wraps modulo 2^64, which the generator needs. The same starting state always
// gives the same sequence.
uint64_t SplitMix64::next() {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Takes the high half of a 128-bit product, which lies in 0 to n - 1, and redraws when the low
// half falls under 2^64 mod n, so every result is equally likely. For n = 3 that remainder is 1,
// so only a low half of 0 is redrawn. With n = 0 the test fails before the division and the result
// is 0.
uint64_t SplitMix64::nextBelow(uint64_t n) {
    unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
    if (static_cast<uint64_t>(m) < n) {
        const uint64_t t = (0 - n) % n;
        while (static_cast<uint64_t>(m) < t) m = static_cast<unsigned __int128>(next()) * n;
    }
    return static_cast<uint64_t>(m >> 64);
}

float SplitMix64::nextFloat(float a, float b) {
    if (a == b || !std::isfinite(b - a)) throw std::invalid_argument("invalid range for a uniform draw");
    for (;;) {
        // Keeps 24 bits, as many as a float holds exactly, so u runs from 0 to just under 1.
        // Adding a can still round up to b, and such draws are repeated to keep b out of the
        // range.
        const float u = static_cast<float>(next() & 0xFFFFFF) * 0x1p-24f;
        const float scaled = (b - a) * u;
        const float x = a + scaled;
        if (x != b) return x;
    }
}

std::vector<int64_t> ClusterAlgorithms::kMeans(const Matrix& embeddings, int64_t k, int64_t maxIterations,
                                               int64_t restarts, uint64_t seed) {
    const int64_t n = static_cast<int64_t>(embeddings.size());
    if (n == 0 || embeddings[0].empty()) return {};
    const size_t d = embeddings[0].size();
    // One cluster, or one point, needs no search. From here on n is at least 2, and after the next
    // case k is smaller than n.
    if (k < 1 || std::min(n, k) == 1) return std::vector<int64_t>(static_cast<size_t>(n), 0);
    if (k >= n) {
        std::vector<int64_t> r(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) r[static_cast<size_t>(i)] = i;
        return r;
    }
    if (maxIterations < 0 || restarts < 0) throw std::invalid_argument("negative k-means iteration or restart count");
    // All zeros is also the answer when restarts is 0 or no restart reaches a finite inertia.
    std::vector<int64_t> best(static_cast<size_t>(n), 0);
    float bestInertia = kInf;
    auto assign = [&](const Matrix& centroids, float* inertia) {
        std::vector<int64_t> labels(static_cast<size_t>(n), 0);
        float total = 0;
        for (int64_t i = 0; i < n; ++i) {
            float bd = kInf;
            int64_t bl = 0;
            for (size_t c = 0; c < centroids.size(); ++c) {
                float dist = squaredDistance(embeddings[static_cast<size_t>(i)], centroids[c], d);
                // The strict comparison gives a tie to the centroid with the lower index, which
                // keeps results repeatable.
                if (dist < bd) {
                    bd = dist;
                    bl = static_cast<int64_t>(c);
                }
            }
            labels[static_cast<size_t>(i)] = bl;
            if (!centroids.empty()) total += bd;
        }
        if (inertia) *inertia = total;
        return labels;
    };
    for (int64_t r = 0; r < restarts; ++r) {
        // Each restart has its own seed, so its starting centroids do not depend on how many
        // numbers earlier restarts drew.
        SplitMix64 gen{seed + static_cast<uint64_t>(r)};
        Matrix centroids;
        centroids.push_back(embeddings[static_cast<size_t>(gen.nextBelow(static_cast<uint64_t>(n)))]);
        while (static_cast<int64_t>(centroids.size()) < k) {
            // Squared distance from each point to its nearest chosen centroid. It serves as the
            // weight for the next pick, so far points are favoured and a point already chosen has
            // weight 0.
            std::vector<float> d2(static_cast<size_t>(n), kInf);
            float total = 0;
            for (int64_t i = 0; i < n; ++i) {
                for (const auto& c : centroids) {
                    float dist = squaredDistance(embeddings[static_cast<size_t>(i)], c, d);
                    if (dist < d2[static_cast<size_t>(i)]) d2[static_cast<size_t>(i)] = dist;
                }
                total += d2[static_cast<size_t>(i)];
            }
            int64_t pick;
            // The total is 0 when every point coincides with a chosen centroid. nextFloat would
            // throw on the empty range from 0 to 0, so the next centroid is picked by index.
            if (!(total > 0)) {
                pick = static_cast<int64_t>(centroids.size()) % n;
            } else {
                // Walks the running sum to the drawn value. Weights 0, 1, 3 total 4; a draw of 2
                // passes the sums 0 and 1 and stops at 4, picking point 2.
                const float u = gen.nextFloat(0, total);
                float running = 0;
                pick = n - 1;
                for (int64_t i = 0; i < n; ++i) {
                    running += d2[static_cast<size_t>(i)];
                    if (running >= u) {
                        pick = i;
                        break;
                    }
                }
            }
            centroids.push_back(embeddings[static_cast<size_t>(pick)]);
        }
        // Starting from zeros means a first assignment that puts all points in cluster 0 ends the
        // loop before any centroid moves.
        std::vector<int64_t> previous(static_cast<size_t>(n), 0);
        for (int64_t it = 0; it < maxIterations; ++it) {
            auto labels = assign(centroids, nullptr);
            if (labels == previous) break;
            for (int64_t c = 0; c < k; ++c) {
                std::vector<float> sum(d, 0.0f);
                int64_t count = 0;
                for (int64_t i = 0; i < n; ++i)
                    if (labels[static_cast<size_t>(i)] == c) {
                        for (size_t j = 0; j < d; ++j) sum[j] += embeddings[static_cast<size_t>(i)][j];
                        ++count;
                    }
                // A cluster that lost all its points keeps its old centroid, which also avoids
                // dividing by zero.
                if (count >= 1) {
                    const float inv = 1.0f / static_cast<float>(count);
                    for (float& v : sum) v *= inv;
                    centroids[static_cast<size_t>(c)] = sum;
                }
            }
            previous = labels;
        }
        float inertia = 0;
        // Assigns once more because the loop may end right after moving the centroids. On equal
        // inertia the earlier restart is kept.
        auto labels = assign(centroids, &inertia);
        if (inertia < bestInertia) {
            bestInertia = inertia;
            best = labels;
        }
    }
    return best;
}

namespace VariationalBayesHiddenMarkovModel {

// Built on the first call and kept for the rest of the program, so the reference stays valid. vbx
// indexes it up to its own D of 128, so the two lengths must agree.
const std::vector<float>& pldaBetweenClassDiagonal() {
    static const std::vector<float> values = {
        25.882383f, 10.646547f, 7.0974965f, 5.708421f, 5.2707186f, 4.996302f, 4.257416f, 4.077763f,
        3.8951764f, 3.695948f, 3.649102f, 3.474006f, 3.1161406f, 2.8930879f, 2.8523529f, 2.7429829f,
        2.6985664f, 2.5489535f, 2.493123f, 2.3592355f, 2.3161745f, 2.250398f, 2.2065058f, 2.1155374f,
        2.0804696f, 2.044388f, 1.9998392f, 1.9449569f, 1.9012305f, 1.8697937f, 1.8488894f, 1.816115f,
        1.7665923f, 1.7393986f, 1.7168117f, 1.6831384f, 1.6357999f, 1.6291736f, 1.5813923f, 1.5377731f,
        1.5237632f, 1.5057693f, 1.4852546f, 1.4627329f, 1.4611285f, 1.4390225f, 1.4116263f, 1.4035876f,
        1.3876722f, 1.3541577f, 1.3432006f, 1.3180412f, 1.2921153f, 1.2692732f, 1.2527797f, 1.2369431f,
        1.2148467f, 1.2101327f, 1.201384f, 1.1919954f, 1.172044f, 1.1495402f, 1.1424593f, 1.122949f,
        1.1142514f, 1.0964036f, 1.0845615f, 1.0667317f, 1.055136f, 1.0400314f, 1.025669f, 1.0201055f,
        1.0109965f, 0.992318f, 0.98069674f, 0.9734391f, 0.95881057f, 0.9519779f, 0.9462381f, 0.9269696f,
        0.91914415f, 0.9136186f, 0.9064771f, 0.90414184f, 0.8860543f, 0.88015836f, 0.8731972f, 0.8687083f,
        0.86731255f, 0.8590093f, 0.84836197f, 0.8315945f, 0.824331f, 0.81734174f, 0.8018841f, 0.79747486f,
        0.7906452f, 0.7869844f, 0.7801605f, 0.7699584f, 0.7673948f, 0.7618126f, 0.7557517f, 0.74880946f,
        0.73518944f, 0.73211396f, 0.7256853f, 0.7220348f, 0.70633256f, 0.7024197f, 0.69792646f, 0.688824f,
        0.6744537f, 0.6719618f, 0.6661422f, 0.6597019f, 0.65231305f, 0.6459088f, 0.6438989f, 0.6333911f,
        0.6299544f, 0.623042f, 0.61221796f, 0.61031216f, 0.6048804f, 0.6014566f, 0.584011f, 0.56960535f};
    return values;
}

namespace {

using Matrix = std::vector<std::vector<float>>;

Matrix calculateLogLikelihoods(const Matrix& rho, const Matrix& invL, const Matrix& alpha, const std::vector<float>& phi,
                               const std::vector<float>& G, float Fa) {
    const auto P = MathOps::matrixMultiply(rho, MathOps::matrixTranspose(alpha));
    const size_t S = alpha.size();
    std::vector<float> q(S, 0.0f);
    // This term depends on the speaker alone, so it is summed once per speaker and reused for
    // every embedding.
    for (size_t s = 0; s < S; ++s) {
        float acc = 0;
        for (size_t d = 0; d < phi.size(); ++d) acc += (invL[s][d] + alpha[s][d] * alpha[s][d]) * phi[d];
        q[s] = 0.5f * acc;
    }
    Matrix L(rho.size(), std::vector<float>(S, 0.0f));
    for (size_t i = 0; i < rho.size(); ++i)
        for (size_t s = 0; s < S; ++s)
            L[i][s] = Fa * (P.values[i * S + s] - (G[i] + q[s]));
    return L;
}

}  // namespace

// Each round estimates a Gaussian per speaker (mean alpha, variance invL) from the soft
// assignments, then recomputes assignments and priors from those. Empty input, a first row that is
// not 128 wide, or a label count that differs from the rows gives an empty Result.
Result vbx(const std::vector<int64_t>& labels, const Matrix& X, float Fa, float Fb, int64_t maxIterations,
           float smoothing, bool verbose) {
    constexpr size_t D = 128;
    if (X.empty() || X[0].size() != D || labels.size() != X.size()) return {};
    const size_t N = X.size();
    int64_t maxLabel = -1;
    for (int64_t l : labels) maxLabel = std::max(maxLabel, l);
    if (maxLabel < 0) return {};
    // One column for every number up to the highest label, so labels 0 and 2 give three speakers,
    // the middle one without members. A negative label belongs to no column and leaves its row at
    // zero.
    const size_t S = static_cast<size_t>(maxLabel + 1);
    Matrix gamma(N, std::vector<float>(S, 0.0f));
    for (size_t i = 0; i < N; ++i)
        if (labels[i] >= 0) gamma[i][static_cast<size_t>(labels[i])] = 1.0f;
    // A negative smoothing factor skips this and keeps the hard 0 and 1 assignments.
    if (smoothing >= 0) {
        for (auto& row : gamma)
            for (float& v : row) v *= smoothing;
        gamma = MathOps::softmax(gamma);
    }
    std::vector<float> pi(S, 1.0f / static_cast<float>(S));
    const auto& phi = pldaBetweenClassDiagonal();
    std::vector<float> G(N);
    for (size_t i = 0; i < N; ++i) {
        float ss = 0;
        for (float v : X[i]) ss += v * v;
        G[i] = -0.5f * (static_cast<float>(D) * 1.837877f + ss);
    }
    Matrix rho(N, std::vector<float>(D, 0.0f));
    // The scaling by the diagonal does not change between rounds, so it is done once here. Values
    // missing from a short row count as 0.
    for (size_t i = 0; i < N; ++i)
        for (size_t d = 0; d < std::min(X[i].size(), D); ++d) rho[i][d] = X[i][d] * std::sqrt(phi[d]);
    if (maxIterations < 0) throw std::invalid_argument("negative VBx iteration count");
    // With no rounds the caller gets the initial assignments and equal priors.
    if (maxIterations == 0) return {gamma, pi};
    const float r = Fa / Fb;
    std::vector<float> objectives;
    for (int64_t t = 0; t < maxIterations; ++t) {
        std::vector<float> Ns(S, 0.0f);
        for (size_t i = 0; i < N; ++i)
            for (size_t s = 0; s < S; ++s) Ns[s] += gamma[i][s];
        // A speaker with no weight gets invL = 1 and, below, alpha = 0. With r = 1 and a weight of
        // 1, the first dimension gives 1 / (25.882383 + 1), about 0.037: more evidence means less
        // variance.
        Matrix invL(S, std::vector<float>(D));
        for (size_t s = 0; s < S; ++s)
            for (size_t d = 0; d < D; ++d) invL[s][d] = 1.0f / (phi[d] * (r * Ns[s]) + 1.0f);
        const auto gr = MathOps::matrixMultiply(MathOps::matrixTranspose(gamma), rho);
        Matrix alpha(S, std::vector<float>(D));
        for (size_t s = 0; s < S; ++s)
            for (size_t d = 0; d < D; ++d) alpha[s][d] = (invL[s][d] * r) * gr.values[s * D + d];
        const Matrix L = calculateLogLikelihoods(rho, invL, alpha, phi, G, Fa);
        std::vector<float> lpi(S);
        // The small offset keeps the logarithm finite when a prior has shrunk to 0; it then gives
        // about -18.4 instead of minus infinity.
        for (size_t s = 0; s < S; ++s)
            lpi[s] = pi[s] <= -1e-8f ? -std::numeric_limits<float>::infinity() : std::log(pi[s] + 1e-8f);
        Matrix newGamma(N, std::vector<float>(S));
        float sumLog = 0;
        for (size_t i = 0; i < N; ++i) {
            std::vector<float> u(S);
            for (size_t s = 0; s < S; ++s) u[s] = L[i][s] + lpi[s];
            const float li = MathOps::logSumExp(u);
            sumLog += li;
            // Subtracting the row's maximum makes its largest term exp(0) = 1, so the sum cannot
            // underflow to 0. A row with NaN values has no usable sum and falls back to equal
            // shares of 1 / S.
            float m = -std::numeric_limits<float>::infinity();
            for (float& v : u) {
                v -= li;
                m = std::max(m, v);
            }
            float se = 0;
            for (size_t s = 0; s < S; ++s) {
                newGamma[i][s] = std::exp(u[s] - m);
                se += newGamma[i][s];
            }
            for (size_t s = 0; s < S; ++s)
                newGamma[i][s] = (se == 0 || !std::isfinite(se)) ? 1.0f / static_cast<float>(S) : newGamma[i][s] / se;
        }
        std::vector<float> c(S, 0.0f);
        float total = 0;
        for (size_t i = 0; i < N; ++i)
            for (size_t s = 0; s < S; ++s) c[s] += newGamma[i][s];
        for (float v : c) total += v;
        std::vector<float> newPi(S);
        for (size_t s = 0; s < S; ++s) newPi[s] = c[s] / total;
        float reg = 0;
        // A speaker without weight adds log 1 - 1 - 0 + 1 = 0, so unused columns do not affect the
        // objective. The test on invL keeps the logarithm defined.
        for (size_t s = 0; s < S; ++s)
            for (size_t d = 0; d < D; ++d)
                if (invL[s][d] > 0) reg += ((std::log(invL[s][d]) - invL[s][d]) - alpha[s][d] * alpha[s][d]) + 1.0f;
        const float J = sumLog + (0.5f * Fb) * reg;
        objectives.push_back(J);
        // The first round has nothing to compare with. Later a gain under 0.0001 ends the run, and
        // so does a drop; in both cases the newest assignments are returned.
        if (t > 0) {
            const float diff = J - objectives[objectives.size() - 2];
            if (diff < 1e-4f) {
                if (diff < 0 && verbose) tessar::Logging::error(std::string("[VBx] Value of auxiliary function has decreased!"));
                return {newGamma, newPi};
            }
        }
        // Moved only after the stopping test, since the return above still needs both values.
        gamma = std::move(newGamma);
        pi = std::move(newPi);
    }
    return {gamma, pi};
}

}  // namespace VariationalBayesHiddenMarkovModel

}  // namespace orvane
