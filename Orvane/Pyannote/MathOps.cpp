/*
 * Works on row lists of floats: softmax, log-sum-exp, cosine distances, transposes, products and
 * index-of-maximum searches. The functions are static and keep nothing between calls. Empty or
 * mismatched input gives an empty result or a fixed fallback value. Products go through a
 * contiguous row-major copy because BLAS reads one flat block, and unflatten turns such a block
 * back into rows.
 */
#include "Orvane/Pyannote/MathOps.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <cblas.h>

namespace orvane {

MathOps::Matrix MathOps::softmax(const Matrix& x) {
    Matrix out;
    out.reserve(x.size());
    for (const auto& row : x) {
        std::vector<float> r;
        r.reserve(row.size());
        if (!row.empty()) {
            // Subtracting the row's maximum keeps every exponent at or below 0, so exp cannot
            // overflow and the sum is at least 1. For {1000, 1001} the terms are 0.368 and 1,
            // giving about 0.269 and 0.731.
            float m = row[0];
            for (float v : row) m = std::max(m, v);
            float s = 0;
            for (float v : row) {
                r.push_back(std::exp(v - m));
                s += r.back();
            }
            for (float& v : r) v /= s;
        }
        out.push_back(std::move(r));
    }
    return out;
}

float MathOps::cosineDistance(const Vector& a, const Vector& b) {
    // Vectors that cannot be compared count as distance 1, the value for orthogonal vectors.
    if (a.empty() || a.size() != b.size()) return 1;
    float dot = 0, sa = 0, sb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        sa += a[i] * a[i];
        sb += b[i] * b[i];
    }
    // Written as a negated test so that a NaN sum is caught along with a zero-length vector, which
    // would divide by zero.
    if (!(sa > 0) || !(sb > 0)) return 1;
    float d = 1 - dot / (std::sqrt(sa) * std::sqrt(sb));
    // This must precede the test below: infinite sums make the quotient NaN, and a failed d >= 0
    // would turn that into 0, the distance of identical directions.
    d = std::fmin(d, 2.0f);  // NaN becomes 2
    return d >= 0 ? d : 0;
}

// The first row sets the column count: longer rows lose their tail, and gaps from shorter rows
// stay 0.
MathOps::Matrix MathOps::matrixTranspose(const Matrix& m) {
    if (m.empty() || m[0].empty()) return {};
    const size_t r = m.size(), c = m[0].size();
    Matrix out(c, std::vector<float>(r, 0.0f));
    for (size_t i = 0; i < r; ++i)
        for (size_t j = 0; j < c && j < m[i].size(); ++j) out[j][i] = m[i][j];
    return out;
}

MathOps::FlatMatrix MathOps::flatten(const Matrix& m) {
    if (m.empty()) return {};
    FlatMatrix f;
    f.rows = static_cast<int64_t>(m.size());
    f.cols = static_cast<int64_t>(m[0].size());
    f.values.reserve(static_cast<size_t>(f.rows * f.cols));
    // Short rows are padded with zeros so the flat shape stays rectangular.
    for (const auto& row : m)
        for (int64_t j = 0; j < f.cols; ++j)
            f.values.push_back(j < static_cast<int64_t>(row.size()) ? row[static_cast<size_t>(j)] : 0.0f);
    return f;
}

// The inner dimensions are compared after flattening, so a's column count is the length of its
// first row. A mismatch returns an empty matrix with 0 rows.
MathOps::FlatMatrix MathOps::matrixMultiply(const Matrix& a, const Matrix& b) {
    FlatMatrix fa = flatten(a), fb = flatten(b);
    if (fa.cols != fb.rows) return {};
    FlatMatrix out;
    out.rows = fa.rows;
    out.cols = fb.cols;
    out.values.assign(static_cast<size_t>(fa.rows * fb.cols), 0.0f);
    // BLAS requires leading dimensions of at least 1, so empty shapes skip the call.
    if (fa.rows > 0 && fb.cols > 0 && fa.cols > 0)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(fa.rows), static_cast<int>(fb.cols),
                    static_cast<int>(fa.cols), 1.0f, fa.values.data(), static_cast<int>(fa.cols), fb.values.data(),
                    static_cast<int>(fb.cols), 0.0f, out.values.data(), static_cast<int>(fb.cols));
    return out;
}

MathOps::Matrix MathOps::unflatten(const std::vector<float>& values, int64_t rows, int64_t cols) {
    if (rows <= 0 || cols < 0) return {};
    Matrix out(static_cast<size_t>(rows), std::vector<float>(static_cast<size_t>(cols), 0.0f));
    for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = 0; j < cols; ++j) {
            // Row-major position: with 3 columns, row 1, column 2 reads values[5]. Positions past
            // the end of values leave the 0 in place.
            size_t k = static_cast<size_t>(i * cols + j);
            if (k < values.size()) out[static_cast<size_t>(i)][static_cast<size_t>(j)] = values[k];
        }
    return out;
}

float MathOps::logSumExp(const Vector& x) {
    if (x.empty()) return -std::numeric_limits<float>::infinity();
    float m = x[0];
    for (float v : x) m = std::max(m, v);
    // When every term is negative infinity, v - m would be NaN, so the maximum is returned
    // directly.
    if (std::isinf(m) && m < 0) return m;
    float s = 0;
    for (float v : x) s += std::exp(v - m);
    return m + std::log(s);
}

MathOps::Matrix MathOps::cosineDistanceMatrix(const Matrix& embeddings, const Matrix& centroids) {
    if (embeddings.empty() || centroids.empty()) return {};
    Matrix out(embeddings.size(), std::vector<float>(centroids.size(), 0.0f));
    for (size_t i = 0; i < embeddings.size(); ++i)
        for (size_t j = 0; j < centroids.size(); ++j) out[i][j] = cosineDistance(embeddings[i], centroids[j]);
    return out;
}

// Axis 0 gives the best row for each column; other values give the best column for each row. The
// strict comparison keeps the first of equal values, so {2, 5, 5} gives 1.
std::vector<int64_t> MathOps::indexOfMax(const Matrix& m, int64_t axis) {
    if (m.empty() || m[0].empty()) return {};
    std::vector<int64_t> out;
    if (axis == 0) {
        const size_t c = m[0].size();
        for (size_t j = 0; j < c; ++j) {
            size_t best = 0;
            for (size_t i = 1; i < m.size(); ++i)
                if (j < m[i].size() && j < m[best].size() && m[i][j] > m[best][j]) best = i;
            out.push_back(static_cast<int64_t>(best));
        }
    } else {
        for (const auto& row : m) {
            size_t best = 0;
            for (size_t j = 1; j < row.size(); ++j)
                if (row[j] > row[best]) best = j;
            out.push_back(static_cast<int64_t>(best));
        }
    }
    return out;
}

}  // namespace orvane
