#include "Platform/ML/Runtime/Ops/Products.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "Platform/ML/Runtime/Ops/Elementwise.h"
#include "Platform/ML/Runtime/Ops/Gemm.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "Platform/ML/Runtime/Ops/Kernels.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

#include <immintrin.h>

namespace platform::runtime::ops {
namespace {

// The runtime parallelises itself; OpenBLAS runs each call on the calling thread.
void singleThreadedBlas() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

std::vector<float>& scratch(size_t n) {
    thread_local std::vector<float> buffer;
    if (buffer.size() < n) buffer.resize(n);
    return buffer;
}

// A weight as float, from float16 or float32: the vector loops add and round alike for both.
inline float weightValue(uint16_t w) { return halfToFloat(w); }
inline float weightValue(float w) { return w; }

// The AVX2 forms of the vector loops, float16 and float32, for processors that have AVX2, FMA and F16C
// (a target region: the rest of the file stays baseline).
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
inline float hsum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

inline __m256 loadHalf8(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m256 loadWeights8(const uint16_t* p) { return loadHalf8(p); }
inline __m256 loadWeights8(const float* p) { return _mm256_loadu_ps(p); }

template <typename W>
float dotAvx2(const W* w, const float* x, size_t n) {
    size_t i = 0;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (; i + 16 <= n; i += 16) {
        a0 = _mm256_fmadd_ps(loadWeights8(w + i), _mm256_loadu_ps(x + i), a0);
        a1 = _mm256_fmadd_ps(loadWeights8(w + i + 8), _mm256_loadu_ps(x + i + 8), a1);
    }
    for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(loadWeights8(w + i), _mm256_loadu_ps(x + i), a0);
    float s = hsum8(_mm256_add_ps(a0, a1));
    for (; i < n; ++i) s += weightValue(w[i]) * x[i];
    return s;
}

template <typename W>
void axpyAvx2(float a, const W* w, float* y, size_t n) {
    size_t i = 0;
    const __m256 av = _mm256_set1_ps(a);
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, loadWeights8(w + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += a * weightValue(w[i]);
}

// Rows [r0, r1) four at a time; returns the first row left over.
int64_t gemvHalfRowsAvx2(const uint16_t* w, int64_t K, const float* x, int64_t r0, int64_t r1, const float* bias, float* y) {
    int64_t r = r0;
    for (; r + 4 <= r1; r += 4) {
        const uint16_t* w0 = w + r * K;
        const uint16_t* w1 = w0 + K;
        const uint16_t* w2 = w1 + K;
        const uint16_t* w3 = w2 + K;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        int64_t k = 0;
        for (; k + 8 <= K; k += 8) {
            const __m256 xv = _mm256_loadu_ps(x + k);
            a0 = _mm256_fmadd_ps(loadHalf8(w0 + k), xv, a0);
            a1 = _mm256_fmadd_ps(loadHalf8(w1 + k), xv, a1);
            a2 = _mm256_fmadd_ps(loadHalf8(w2 + k), xv, a2);
            a3 = _mm256_fmadd_ps(loadHalf8(w3 + k), xv, a3);
        }
        float s0 = hsum8(a0), s1 = hsum8(a1), s2 = hsum8(a2), s3 = hsum8(a3);
        for (; k < K; ++k) {
            s0 += halfToFloat(w0[k]) * x[k];
            s1 += halfToFloat(w1[k]) * x[k];
            s2 += halfToFloat(w2[k]) * x[k];
            s3 += halfToFloat(w3[k]) * x[k];
        }
        y[r] = s0 + (bias ? bias[r] : 0.0f);
        y[r + 1] = s1 + (bias ? bias[r + 1] : 0.0f);
        y[r + 2] = s2 + (bias ? bias[r + 2] : 0.0f);
        y[r + 3] = s3 + (bias ? bias[r + 3] : 0.0f);
    }
    return r;
}
#pragma GCC pop_options

// Four rows of a float16 matrix against one vector at a time: x is read once per four rows.
void gemvHalfRows(const uint16_t* w, int64_t K, const float* x, int64_t r0, int64_t r1, const float* bias, float* y) {
    int64_t r = r0;
    if (kernels::avx2Active()) r = gemvHalfRowsAvx2(w, K, x, r0, r1, bias, y);
    for (; r < r1; ++r) y[r] = dotHalf(w + r * K, x, static_cast<size_t>(K)) + (bias ? bias[r] : 0.0f);
}

// Rows per chunk of a matrix-vector product: enough work (about 256k multiply-adds) that a
// chunk outweighs handing it to another thread; small products stay on the calling thread.
size_t gemvGrain(int64_t K) { return static_cast<size_t>(std::max<int64_t>(16, (int64_t{1} << 18) / std::max<int64_t>(1, K))); }

}  // namespace

namespace {

template <typename W>
float dot(const W* w, const float* x, size_t n) {
    if (kernels::avx2Active()) return dotAvx2(w, x, n);
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s += weightValue(w[i]) * x[i];
    return s;
}

template <typename W>
void axpy(float a, const W* w, float* y, size_t n) {
    if (kernels::avx2Active()) return axpyAvx2(a, w, y, n);
    for (size_t i = 0; i < n; ++i) y[i] += a * weightValue(w[i]);
}

}  // namespace

float dotHalf(const uint16_t* w, const float* x, size_t n) { return dot(w, x, n); }
void axpyHalf(float a, const uint16_t* w, float* y, size_t n) { axpy(a, w, y, n); }
float dotFloat(const float* w, const float* x, size_t n) { return dot(w, x, n); }
void axpyFloat(float a, const float* w, float* y, size_t n) { axpy(a, w, y, n); }

void linearVectors(const std::vector<VectorProduct>& products) {
    if (std::all_of(products.begin(), products.end(), [](const VectorProduct& p) { return p.w->packed(); })) {
        std::vector<gemm::PackedVector> packed;
        for (const auto& p : products) packed.push_back({p.x, p.w, p.bias, p.y});
        gemm::packedVectors(packed.data(), packed.size());
        return;
    }
    std::vector<int64_t> starts;
    int64_t total = 0;
    for (const auto& p : products) {
        if (p.w->dtype() != DType::Float16) {
            for (const auto& q : products) linear(q.x, 1, static_cast<int64_t>(q.w->count()) / q.w->dim(0), *q.w, q.bias, q.y);
            return;
        }
        starts.push_back(total);
        total += p.w->dim(0);
    }
    ThreadPool::parallelFor(static_cast<size_t>(total), gemvGrain(products.front().w->count() / products.front().w->dim(0)),
                            [&](size_t r0, size_t r1) {
        for (size_t i = 0; i < products.size(); ++i) {
            const auto& p = products[i];
            const int64_t begin = std::max<int64_t>(static_cast<int64_t>(r0), starts[i]) - starts[i];
            const int64_t end = std::min<int64_t>(static_cast<int64_t>(r1), starts[i] + p.w->dim(0)) - starts[i];
            if (begin < end) gemvHalfRows(p.w->half(), static_cast<int64_t>(p.w->count()) / p.w->dim(0), p.x, begin, end, p.bias, p.y);
        }
    });
}

void sgemm(bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A, int64_t lda, const float* B,
           int64_t ldb, float beta, float* C, int64_t ldc) {
    if (M == 0 || N == 0) return;
    singleThreadedBlas();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, transB ? CblasTrans : CblasNoTrans, static_cast<int>(M),
                static_cast<int>(N), static_cast<int>(K), alpha, A, static_cast<int>(lda), B, static_cast<int>(ldb), beta,
                C, static_cast<int>(ldc));
}

void linear(const float* x, int64_t M, int64_t K, const Weight& w, const float* bias, float* y) {
    const int64_t N = w.dim(0);
    if (static_cast<size_t>(N * K) != w.count())
        throw std::invalid_argument("linear: weight " + shapeString(w.shape()) + " does not match input width " + std::to_string(K));
    if (M <= 0 || N <= 0) return;
    if (w.packed()) {
        gemm::packedLinear(x, M, w, bias, y);
        return;
    }
    if (M <= 2 && w.dtype() == DType::Float16) {
        // A vector: bound by reading the weight once, so no conversion pass.
        for (int64_t m = 0; m < M; ++m) {
            const float* xr = x + m * K;
            float* yr = y + m * N;
            ThreadPool::parallelFor(static_cast<size_t>(N), gemvGrain(K), [&](size_t r0, size_t r1) {
                gemvHalfRows(w.half(), K, xr, static_cast<int64_t>(r0), static_cast<int64_t>(r1), bias, yr);
            });
        }
        return;
    }
    if (gemm::available()) {
        // Our packed AVX-512 product: OpenBLAS here runs its AVX2 kernels at half the speed.
        // Rows split only as far as the threads need work, since each tile packs its weight
        // block once for all its rows. Each tile also packs its rows afresh, one scalar copy per
        // element against the products of its columns: over 128 columns that copy cost half as
        // much as the product itself (a recurrent layer's input projections, 512 columns over
        // thousands of rows). Where the rows alone give every thread work, a tile takes up to
        // 512 columns and packs its rows once for all of them; the sums are the same either way.
        const int64_t want = static_cast<int64_t>(4 * ThreadPool::threadCount());
        const int64_t nb = N > 128 && M / 96 >= want ? std::min<int64_t>(512, (N + 31) / 32 * 32) : 128;
        const int64_t nTiles = (N + nb - 1) / nb;
        const int64_t mSplit = std::clamp<int64_t>((want + nTiles - 1) / nTiles, 1, std::max<int64_t>(1, M / 96));
        const int64_t mb = ((M + mSplit - 1) / mSplit + 11) / 12 * 12;
        const int64_t mTiles = (M + mb - 1) / mb;
        ThreadPool::parallelFor(static_cast<size_t>(mTiles * nTiles), 1, [&](size_t t0, size_t t1) {
            for (size_t t = t0; t < t1; ++t) {
                const int64_t m0 = static_cast<int64_t>(t) / nTiles * mb, n0 = static_cast<int64_t>(t) % nTiles * nb;
                gemm::tile(x, K, w, bias, y, N, m0, std::min(M, m0 + mb), n0, std::min(N, n0 + nb));
            }
        });
        return;
    }
    // Tiles of rows x output columns; each tile converts its weight panel to float32 and runs
    // one sgemm. Conversion costs K*nb against 2*mb*nb*K flops of the product.
    const int64_t mb = M <= 64 ? M : 192;
    const int64_t nb = 128;
    const int64_t mTiles = (M + mb - 1) / mb;
    const int64_t nTiles = (N + nb - 1) / nb;
    ThreadPool::parallelFor(static_cast<size_t>(mTiles * nTiles), 1, [&](size_t t0, size_t t1) {
        for (size_t t = t0; t < t1; ++t) {
            const int64_t nt = static_cast<int64_t>(t) % nTiles;
            const int64_t mt = static_cast<int64_t>(t) / nTiles;
            const int64_t n0 = nt * nb, n1 = std::min(N, n0 + nb);
            const int64_t m0 = mt * mb, m1 = std::min(M, m0 + mb);
            const float* panel;
            if (w.dtype() == DType::Float32) {
                panel = w.f32() + n0 * K;
            } else {
                auto& buf = scratch(static_cast<size_t>((n1 - n0) * K));
                w.rowsToFloat(n0, n1, buf.data());
                panel = buf.data();
            }
            float* yt = y + m0 * N + n0;
            if (bias) {
                for (int64_t m = m0; m < m1; ++m) std::copy(bias + n0, bias + n1, y + m * N + n0);
            }
            sgemm(true, m1 - m0, n1 - n0, K, 1.0f, x + m0 * K, K, panel, K, bias ? 1.0f : 0.0f, yt, N);
        }
    });
}

void linearGelu(const float* x, int64_t M, int64_t K, const Weight& w, const float* bias, float* y) {
    if (w.packed() && static_cast<size_t>(w.rows() * K) == w.count()) {
        gemm::packedLinear(x, M, w, bias, y, true);
        return;
    }
    linear(x, M, K, w, bias, y);
    gelu(y, static_cast<size_t>(M * w.dim(0)));
}

void linearAdd(const float* x, int64_t M, int64_t K, const Weight& w, const float* bias, float* y) {
    if (w.packed() && static_cast<size_t>(w.rows() * K) == w.count()) {
        gemm::packedLinear(x, M, w, bias, y, false, true);
        return;
    }
    std::vector<float> t(static_cast<size_t>(M * w.dim(0)));
    linear(x, M, K, w, bias, t.data());
    addInPlace(y, t.data(), t.size());
}

void matmul(int64_t M, int64_t N, int64_t K, const float* A, const float* B, float* C) {
    const int64_t mb = 256, nb = 256;
    const int64_t mTiles = (M + mb - 1) / mb, nTiles = (N + nb - 1) / nb;
    ThreadPool::parallelFor(static_cast<size_t>(mTiles * nTiles), 1, [&](size_t t0, size_t t1) {
        for (size_t t = t0; t < t1; ++t) {
            const int64_t m0 = static_cast<int64_t>(t) / nTiles * mb, n0 = static_cast<int64_t>(t) % nTiles * nb;
            const int64_t m1 = std::min(M, m0 + mb), n1 = std::min(N, n0 + nb);
            sgemm(false, m1 - m0, n1 - n0, K, 1.0f, A + m0 * K, K, B + n0, N, 0.0f, C + m0 * N + n0, N);
        }
    });
}

void attention(const float* q, const float* k, const float* v, int64_t Tq, int64_t Tk, int64_t d, int64_t heads, float* out,
               bool bf16) {
    if (gemm::attentionAvailable() || bf16) {
        gemm::attention(q, k, v, Tq, Tk, d, heads, out, bf16);
        return;
    }
    const int64_t dh = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const int64_t qb = 128;
    const int64_t qBlocks = (Tq + qb - 1) / qb;
    ThreadPool::parallelFor(static_cast<size_t>(heads * qBlocks), 1, [&](size_t t0, size_t t1) {
        for (size_t t = t0; t < t1; ++t) {
            const int64_t h = static_cast<int64_t>(t) / qBlocks;
            const int64_t q0 = static_cast<int64_t>(t) % qBlocks * qb;
            const int64_t q1 = std::min(Tq, q0 + qb);
            auto& s = scratch(static_cast<size_t>((q1 - q0) * Tk));
            if (gemm::available()) {
                gemm::product(q + q0 * d + h * dh, d, k + h * dh, d, 1, s.data(), Tk, q1 - q0, Tk, dh, scale, false);
            } else {
                sgemm(true, q1 - q0, Tk, dh, scale, q + q0 * d + h * dh, d, k + h * dh, d, 0.0f, s.data(), Tk);
            }
            for (int64_t r = 0; r < q1 - q0; ++r) softmax(s.data() + r * Tk, static_cast<size_t>(Tk));
            if (gemm::available()) {
                gemm::product(s.data(), Tk, v + h * dh, 1, d, out + q0 * d + h * dh, d, q1 - q0, dh, Tk, 1.0f, false);
            } else {
                sgemm(false, q1 - q0, dh, Tk, 1.0f, s.data(), Tk, v + h * dh, d, 0.0f, out + q0 * d + h * dh, d);
            }
        }
    });
}

}  // namespace platform::runtime::ops
