/*
 * Checks the numeric building blocks of speaker clustering, from vector maths up to whole
 * clustering runs. The linkage tests repeat their inputs with different table limits, because
 * fastLinkage has a path that stores pair distances and one that works from centroids, and both
 * must give the same merges. Small cases have results worked out by hand, while larger random ones
 * are compared with scipy. Random inputs come from fixed seeds, so a failure can be repeated on
 * the same standard library.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "Orvane/Pyannote/ClusteringAlgorithms.h"
#include "Orvane/Pyannote/MathOps.h"
#include "tests/support/TestSupport.h"

using namespace orvane;
using Matrix = std::vector<std::vector<float>>;

TEST(MathOpsTest, VectorAndMatrixRoutines) {
    // The second row needs a softmax that shifts by the maximum, since exp(1000) overflows a float
    // and would give NaN instead of 0.5. An empty row stays in place as an empty row.
    auto sm = MathOps::softmax({{1, 2, 3}, {1000, 1000}, {}});
    EXPECT_NEAR(sm[0][0], 0.0900f, 1e-4);
    EXPECT_NEAR(sm[0][2], 0.6652f, 1e-4);
    EXPECT_FLOAT_EQ(sm[1][0], 0.5f);
    EXPECT_TRUE(sm[2].empty());

    struct Case { std::vector<float> a, b; float want; };
    // Equal, orthogonal and opposite vectors give 0, 1 and 2. Inputs with no usable angle, namely
    // empty vectors, unequal lengths, a zero vector or a NaN, give the neutral distance 1.
    for (const auto& c : std::vector<Case>{{{1, 0}, {1, 0}, 0}, {{1, 0}, {0, 1}, 1}, {{1, 0}, {-1, 0}, 2},
                                           {{}, {}, 1}, {{1, 2}, {1}, 1}, {{0, 0}, {1, 1}, 1},
                                           {{NAN, 1}, {1, 1}, 1}})
        EXPECT_FLOAT_EQ(MathOps::cosineDistance(c.a, c.b), c.want);

    EXPECT_NEAR(MathOps::logSumExp({0, 0}), 0.6931f, 1e-4);
    // Adding two equal terms raises the result by ln 2, about 0.6931, even where exp(1000) itself
    // would overflow.
    EXPECT_NEAR(MathOps::logSumExp({1000, 1000}), 1000.6931f, 1e-3);
    EXPECT_EQ(MathOps::logSumExp({}), -std::numeric_limits<float>::infinity());

    EXPECT_EQ(MathOps::matrixTranspose({{1, 2, 3}, {4, 5, 6}}), (Matrix{{1, 4}, {2, 5}, {3, 6}}));
    EXPECT_TRUE(MathOps::matrixTranspose({{}}).empty());
    auto f = MathOps::flatten({{1, 2}, {3, 4}});
    EXPECT_EQ(f.values, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(f.rows, 2);
    // A 2x3 matrix can't be multiplied by another 2x3 one; the mismatch is reported as a result
    // with zero rows. In the valid product below, the first entry is 1*1 + 2*0 + 3*1 = 4.
    EXPECT_EQ(MathOps::matrixMultiply({{1, 2, 3}, {4, 5, 6}}, {{1, 2, 3}, {4, 5, 6}}).rows, 0);
    auto p = MathOps::matrixMultiply({{1, 2, 3}, {4, 5, 6}}, {{1, 0}, {0, 1}, {1, 1}});
    EXPECT_EQ(p.values, (std::vector<float>{4, 5, 10, 11}));
    EXPECT_EQ(MathOps::unflatten({1, 2, 3, 4, 5, 6}, 2, 3), (Matrix{{1, 2, 3}, {4, 5, 6}}));
    // The row count survives a width of zero, so callers still get one entry per row.
    EXPECT_EQ(MathOps::unflatten({}, 3, 0), (Matrix{{}, {}, {}}));
    EXPECT_EQ(MathOps::indexOfMax({{1, 3, 3}}, 1), (std::vector<int64_t>{1}));
    // Axis 0 gives one row index per column: 4 beats 1 in the first, and the tie of 5 and 5 in the
    // second goes to the earlier row. Axis 1 above gives one column index per row with the same
    // tie rule.
    EXPECT_EQ(MathOps::indexOfMax({{1, 5}, {4, 5}}, 0), (std::vector<int64_t>{1, 0}));
    EXPECT_EQ(MathOps::cosineDistanceMatrix({{1, 0}, {0, 1}, {1, 1}}, {{1, 0}, {0, 1}}).size(), 3u);
    EXPECT_TRUE(MathOps::cosineDistanceMatrix({{1, 0}}, {}).empty());
}

TEST(AgglomerativeClusteringTest, SmallCasesAndFlatCut) {
    EXPECT_TRUE(ClusterAlgorithms::fastLinkage({}).empty());
    EXPECT_TRUE(ClusterAlgorithms::fastLinkage({{1}}).empty());
    // The same rows from the distance table and from the centroids.
    for (size_t maxTableBytes : {ClusterAlgorithms::defaultMaxTableBytes, size_t(0)}) {
        EXPECT_TRUE(ClusterAlgorithms::fastLinkage({{1}}, maxTableBytes).empty());
        EXPECT_EQ(ClusterAlgorithms::fastLinkage({{0, 0}, {3, 4}}, maxTableBytes), (Matrix{{0, 1, 5, 2}}));
        // Each row holds the two merged ids, their distance and the new size. Points 0 and 2 merge
        // at distance 1 into cluster 3 with centroid 0.5, which then lies 9.5 from point 1.
        EXPECT_EQ(ClusterAlgorithms::fastLinkage({{0}, {10}, {1}}, maxTableBytes),
                  (Matrix{{0, 2, 1, 2}, {1, 3, 9.5f, 3}}));
    }
    auto line = ClusterAlgorithms::fastLinkage({{0}, {10}, {1}});

    // An empty linkage means a single point, hence one label rather than none.
    EXPECT_EQ(ClusterAlgorithms::assignFlatClusters({}, 1), (std::vector<int64_t>{0}));
    EXPECT_EQ(ClusterAlgorithms::assignFlatClusters(line, 0.5f), (std::vector<int64_t>{0, 1, 2}));
    // The threshold is inclusive, so the merge at exactly 1 is applied. Labels are numbered by
    // first appearance, which gives point 1 the label 1 although it joins last.
    EXPECT_EQ(ClusterAlgorithms::assignFlatClusters(line, 1.0f), (std::vector<int64_t>{0, 1, 0}));
    EXPECT_EQ(ClusterAlgorithms::assignFlatClusters(line, 9.5f), (std::vector<int64_t>{0, 0, 0}));
    // Rows after the first one above the threshold are ignored even when they are below it.
    Matrix nonMonotonic{{0, 1, 5, 2}, {2, 3, 1, 3}};
    EXPECT_EQ(ClusterAlgorithms::assignFlatClusters(nonMonotonic, 2), (std::vector<int64_t>{0, 1, 2}));
}

TEST(AgglomerativeClusteringTest, NonFiniteDistancesNeverBreakTheLinkage) {
    // A NaN or huge coordinate makes distances NaN/inf; every merge must still name two valid clusters.
    Matrix e{{0, 0}, {NAN, 1}, {1, 0}, {1e30f, 1e30f}, {0.5f, 0.5f}, {std::numeric_limits<float>::infinity(), 0}};
    // With the distance table and, past its bound, with the centroids.
    for (size_t maxTableBytes : {ClusterAlgorithms::defaultMaxTableBytes, size_t(0)}) {
        SCOPED_TRACE(maxTableBytes);
        auto linkage = ClusterAlgorithms::fastLinkage(e, maxTableBytes);
        ASSERT_EQ(linkage.size(), e.size() - 1);
        // Six points and five merges use the ids 0 to 10. Row k creates id 6 + k, so it may refer
        // only to smaller ids, and no id may be merged twice.
        std::vector<bool> used(2 * e.size() - 1, false);
        for (size_t k = 0; k < linkage.size(); ++k) {
            const auto& row = linkage[k];
            ASSERT_GE(row[0], 0);
            ASSERT_LT(row[1], static_cast<float>(e.size() + k));
            EXPECT_FALSE(std::isnan(row[2]));
            EXPECT_FALSE(used[static_cast<size_t>(row[0])]);
            EXPECT_FALSE(used[static_cast<size_t>(row[1])]);
            used[static_cast<size_t>(row[0])] = used[static_cast<size_t>(row[1])] = true;
        }
        // The last merge must hold every point, including those with NaN or infinite coordinates.
        EXPECT_EQ(linkage.back()[3], static_cast<float>(e.size()));
        // Identical points give a zero-distance merge whose centroid update must not go negative.
        auto same = ClusterAlgorithms::fastLinkage({{0.1f, 0.7f}, {0.1f, 0.7f}, {0.1f, 0.7f}, {0.3f, 0.2f}},
                                                   maxTableBytes);
        for (const auto& row : same) EXPECT_FALSE(std::isnan(row[2]));
    }
}

TEST(AgglomerativeClusteringTest, MatchesScipyCentroidLinkage) {
    const std::string py = sonavel::test::python3();
    if (!sonavel::test::haveProgram(py)) SONAVEL_SKIP_MISSING("no " + py + " (with scipy)");
    sonavel::test::TempDir dir;
    // One generator runs through all sizes, so adding or reordering a size changes the points of
    // those after it.
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    // Counts and widths on both sides of the distance table's tiles (64 points) and of its
    // summing lanes (16 values).
    struct Size { int n; size_t width; };
    for (const Size& size : std::vector<Size>{{2, 8}, {5, 1}, {40, 8}, {120, 8}, {63, 15}, {64, 16},
                                              {65, 17}, {129, 33}, {130, 256}}) {
        const int n = size.n;
        Matrix e(static_cast<size_t>(n), std::vector<float>(size.width));
        std::ofstream out(dir / "emb.txt");
        out.precision(9);  // every float exactly, so both sides cluster the same points
        for (auto& row : e) {
            for (float& v : row) {
                v = normal(rng);
                out << v << ' ';
            }
            out << '\n';
        }
        out.close();
        std::ofstream script(dir / "link.py");
        // ndmin=2 keeps the width-1 case a matrix; scipy would read a flat array as condensed pair
        // distances. repr prints each distance with enough digits to read back the same double.
        script << "import numpy as np\nfrom scipy.cluster.hierarchy import linkage\n"
               << "x = np.loadtxt('" << (dir / "emb.txt").string() << "', ndmin=2).astype(np.float64)\n"
               << "for r in linkage(x, method='centroid'): print(int(r[0]), int(r[1]), repr(float(r[2])), int(r[3]))\n";
        script.close();
        std::string text;
        ASSERT_EQ(sonavel::test::runCommand(py + " " + (dir / "link.py").string(), &text), 0) << text;
        // Both sides of the distance table's bound: a table of exactly the bound is kept, one byte
        // more and the centroids stand in for it.
        const size_t tableBytes = size_t(n) * size_t(n - 1) / 2 * sizeof(float);
        for (size_t maxTableBytes : {ClusterAlgorithms::defaultMaxTableBytes, tableBytes, tableBytes - 1, size_t(0)}) {
            const std::string where = "n=" + std::to_string(n) + " bound " + std::to_string(maxTableBytes);
            auto ours = ClusterAlgorithms::fastLinkage(e, maxTableBytes);
            ASSERT_EQ(ours.size(), static_cast<size_t>(n - 1)) << where;
            // A new stream for each limit reads the same scipy output again from its first row.
            std::istringstream in(text);
            for (size_t k = 0; k < ours.size(); ++k) {
                double a, b, d, s;
                ASSERT_TRUE(in >> a >> b >> d >> s) << where << " row " << k;
                EXPECT_EQ(ours[k][0], a) << where << " row " << k;
                EXPECT_EQ(ours[k][1], b) << where << " row " << k;
                // Ids and sizes must match exactly, but distances get a tolerance that grows with
                // their value, since float and double sums differ. A distance of 9 may be off by
                // 0.001.
                EXPECT_NEAR(ours[k][2], d, 1e-4 * (1 + d)) << where << " row " << k;
                EXPECT_EQ(ours[k][3], s) << where << " row " << k;
            }
        }
    }
}

TEST(KMeansTest, DegenerateInputsAndSeparatedClusters) {
    EXPECT_TRUE(ClusterAlgorithms::kMeans({}, 2, 300, 3, 42).empty());
    EXPECT_EQ(ClusterAlgorithms::kMeans({{1}, {2}}, 1, 300, 3, 42), (std::vector<int64_t>{0, 0}));
    // Asking for at least as many clusters as there are points gives each point its own label.
    EXPECT_EQ(ClusterAlgorithms::kMeans({{1}, {2}}, 5, 300, 3, 42), (std::vector<int64_t>{0, 1}));
    // Identical points can't fill two clusters, so they all keep label 0. The next check expects
    // the same fallback when the fourth argument is 0.
    EXPECT_EQ(ClusterAlgorithms::kMeans({{1, 1}, {1, 1}, {1, 1}}, 2, 300, 3, 42), (std::vector<int64_t>{0, 0, 0}));
    EXPECT_EQ(ClusterAlgorithms::kMeans({{1}, {2}, {3}}, 2, 300, 0, 42), (std::vector<int64_t>{0, 0, 0}));

    Matrix e;
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0, 0.1f);
    // Points cycle through centres at x = 0, 10 and 20 with a spread of 0.1, so points whose
    // indices are equal modulo 3 belong together.
    for (int i = 0; i < 30; ++i) e.push_back({static_cast<float>(i % 3) * 10 + noise(rng), noise(rng)});
    auto labels = ClusterAlgorithms::kMeans(e, 3, 300, 3, 42);
    // Label numbers are arbitrary, so points are compared with the first member of their group and
    // not with fixed values.
    for (int i = 3; i < 30; ++i) EXPECT_EQ(labels[static_cast<size_t>(i)], labels[static_cast<size_t>(i % 3)]);
    EXPECT_NE(labels[0], labels[1]);
    EXPECT_NE(labels[1], labels[2]);
    EXPECT_NE(labels[0], labels[2]);
    // Equal arguments must give equal labels, which rules out random state kept between calls.
    EXPECT_EQ(labels, ClusterAlgorithms::kMeans(e, 3, 300, 3, 42));
}

TEST(SplitMix64Test, KnownSequenceAndBoundedDraws) {
    SplitMix64 g{0};
    // First outputs of the published generator from state 0.
    EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(g.next(), 0x6E789E6AA1B965F4ULL);
    SplitMix64 h{42};
    for (int i = 0; i < 100; ++i) {
        EXPECT_LT(h.nextBelow(7), 7u);
        float u = h.nextFloat(0, 3);
        // Draws include the lower bound and exclude the upper one.
        EXPECT_GE(u, 0);
        EXPECT_LT(u, 3);
    }
}

TEST(VBxTest, ShapesAndRecoveryOfSyntheticSpeakers) {
    namespace V = VariationalBayesHiddenMarkovModel;
    EXPECT_EQ(V::pldaBetweenClassDiagonal().size(), 128u);
    // Features must have exactly 128 values and there must be one label for each row; either
    // mismatch gives an empty result.
    EXPECT_TRUE(V::vbx({0}, {std::vector<float>(127)}, 0.07f, 0.8f, 20, 7, false).speakerAssignmentMatrix.empty());
    EXPECT_TRUE(V::vbx({0, 0}, {std::vector<float>(128)}, 0.07f, 0.8f, 20, 7, false).speakerAssignmentMatrix.empty());

    auto one = V::vbx({0}, {std::vector<float>(128, 0.3f)}, 0.07f, 0.8f, 20, 7, false);
    ASSERT_EQ(one.speakerPriorProbabilities.size(), 1u);
    EXPECT_FLOAT_EQ(one.speakerAssignmentMatrix[0][0], 1.0f);

    // With 0 as the fifth argument the starting state comes back unrefined. The highest label is
    // 2, so there are three speakers although 1 is unused. Row 0 is a softmax over 7, 0 and 0,
    // which leaves 1/(e^7 + 2), about 0.00091, for each other speaker, and the priors are all 1/3.
    auto zero = V::vbx({0, 2}, {std::vector<float>(128, 1), std::vector<float>(128, 2)}, 0.07f, 0.8f, 0, 7, false);
    EXPECT_NEAR(zero.speakerAssignmentMatrix[0][1], 1.0f / (std::exp(7.0f) + 2), 1e-6);
    EXPECT_FLOAT_EQ(zero.speakerPriorProbabilities[1], 1.0f / 3);

    // Two speakers drawn around distinct means; the AHC start over-splits into four clusters.
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    std::vector<float> mean0(128), mean1(128);
    for (int d = 0; d < 128; ++d) {
        mean0[static_cast<size_t>(d)] = 3 * normal(rng);
        mean1[static_cast<size_t>(d)] = 3 * normal(rng);
    }
    Matrix X;
    std::vector<int64_t> labels;
    for (int i = 0; i < 60; ++i) {
        const auto& m = i < 30 ? mean0 : mean1;
        std::vector<float> x(128);
        for (int d = 0; d < 128; ++d) x[static_cast<size_t>(d)] = m[static_cast<size_t>(d)] + 0.5f * normal(rng);
        X.push_back(x);
        // Each true speaker is split by even and odd index: rows 0 to 29 alternate between labels
        // 0 and 1, rows 30 to 59 between 2 and 3.
        labels.push_back((i < 30 ? 0 : 2) + (i % 2));
    }
    auto r = V::vbx(labels, X, 0.07f, 0.8f, 20, 7, false);
    ASSERT_EQ(r.speakerPriorProbabilities.size(), 4u);
    int alive = 0;
    // Surplus speakers keep their slot in the result, so merging shows as a prior that falls to
    // almost zero, not as a shorter list.
    for (float p : r.speakerPriorProbabilities) alive += p > 1e-7f ? 1 : 0;
    EXPECT_EQ(alive, 2);
    // Takes the most probable speaker of one row. The surviving indices aren't known beforehand,
    // so the checks compare rows with each other.
    auto owner = [&](size_t i) { return MathOps::indexOfMax({r.speakerAssignmentMatrix[i]}, 1)[0]; };
    for (size_t i = 1; i < 30; ++i) EXPECT_EQ(owner(i), owner(0));
    for (size_t i = 31; i < 60; ++i) EXPECT_EQ(owner(i), owner(30));
    EXPECT_NE(owner(0), owner(30));
}
