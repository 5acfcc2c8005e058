/*
 * Declares stateless float helpers that pass matrices either as lists of rows or as one flat
 * block.
 */
#pragma once

#include <cstdint>
#include <vector>

namespace orvane {

// Vector and matrix routines on single-precision values; matrices are lists of rows.
struct MathOps {
    using Vector = std::vector<float>;
    using Matrix = std::vector<std::vector<float>>;
    // Row-major storage: element (i, j) sits at values[i * cols + j], so values must hold rows *
    // cols entries. A default-constructed one is the empty matrix.
    struct FlatMatrix {
        std::vector<float> values;
        int64_t rows = 0;
        int64_t cols = 0;
    };

    static Matrix softmax(const Matrix& x);
    static float cosineDistance(const Vector& a, const Vector& b);
    static Matrix matrixTranspose(const Matrix& m);
    static FlatMatrix flatten(const Matrix& m);
    static FlatMatrix matrixMultiply(const Matrix& a, const Matrix& b);
    static Matrix unflatten(const std::vector<float>& values, int64_t rows, int64_t cols);
    static float logSumExp(const Vector& x);
    static Matrix cosineDistanceMatrix(const Matrix& embeddings, const Matrix& centroids);
    static std::vector<int64_t> indexOfMax(const Matrix& m, int64_t axis);
};

}  // namespace orvane
