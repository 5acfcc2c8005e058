// The products of processors without AVX-512, included by GemmPlain.cpp (baseline x86-64) and
// GemmAvx2.cpp (AVX2, FMA and F16C, with SONAVEL_GEMM_F16C) inside their own namespace and
// target region. Without F16C the loops are written in SSE2 lanes, which every x86-64
// processor has. Many rows go through OpenBLAS (which picks its own
// kernels for the processor) on weight panels converted to float32 one at a time, or with
// F16C through the register-tiled product of GemmAvx2.cpp on the float16 panels themselves; a
// few rows (a decoder step) through a matrix-vector loop that reads each panel once for all of
// them and sums every row in the same order whatever their number.

namespace {

constexpr int64_t PW = Weight::kPanel;

// n float16 values (n a multiple of 16) as float32.
void halfBlockToFloat(const uint16_t* src, float* dst, int64_t n) {
    for (int64_t i = 0; i < n; i += 16) {
#ifdef SONAVEL_GEMM_F16C
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
        _mm256_storeu_ps(dst + i + 8, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8))));
#else
        // In SSE2 lanes: the compiler's own lowering of a 16-lane form went through the stack
        // one value at a time.
        for (int64_t j = 0; j < 16; j += 8) {
            __m128 lo, hi;
            halfToFloat8(src + i + j, lo, hi);
            _mm_storeu_ps(dst + i + j, lo);
            _mm_storeu_ps(dst + i + j + 4, hi);
        }
#endif
    }
}

inline float geluScalar(float v) { return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f)); }

#ifdef SONAVEL_GEMM_F16C
using ops::gelu8;
#endif

// dst[j] (+)= f(src[j] + bias[j]) for j < n; bias may be null.
inline void storeOutputs(const float* src, int64_t n, const float* bias, float* dst, bool gelu, bool residual) {
#ifdef SONAVEL_GEMM_F16C
    // Whole vectors, the last one masked: every output takes the same arithmetic wherever it is.
    for (int64_t j = 0; j < n; j += 8) {
        const int64_t lanes = std::min<int64_t>(8, n - j);
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(lanes)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        __m256 r = _mm256_maskload_ps(src + j, mask);
        if (bias) r = _mm256_add_ps(r, _mm256_maskload_ps(bias + j, mask));
        if (gelu) r = gelu8(r);
        if (residual) r = _mm256_add_ps(_mm256_maskload_ps(dst + j, mask), r);
        _mm256_maskstore_ps(dst + j, mask, r);
    }
#else
    for (int64_t j = 0; j < n; ++j) {
        float v = src[j] + (bias ? bias[j] : 0.0f);
        if (gelu) v = geluScalar(v);
        dst[j] = residual ? dst[j] + v : v;
    }
#endif
}

// Outputs of panels [p0, p1) for M rows: y[m * ldy + n - col0] (+)= x_m . w_n + bias_n.
void gemvPanels(const float* x, int64_t M, int64_t K, const uint16_t* panels, int64_t N, int64_t p0, int64_t p1, const float* bias,
                float* y, int64_t ldy, int64_t col0, bool gelu, bool residual) {
    constexpr int64_t KB = 128;
    thread_local std::vector<float> block;
    thread_local std::vector<float> sums;  // [M][32]
    block.resize(static_cast<size_t>(KB * PW));
    sums.resize(static_cast<size_t>(M * PW));
    for (int64_t p = p0; p < p1; ++p) {
        const uint16_t* w = panels + p * K * PW;
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (int64_t kb = 0; kb < K; kb += KB) {
            const int64_t ke = std::min(K, kb + KB);
#ifdef SONAVEL_GEMM_F16C
            // Four 8-lane sums a row in registers, two rows at a time: each depth step's panel
            // row is loaded once for both, and eight independent sums hide the multiply-add's
            // latency (four alone wait on it). A few rows read the float16 panel directly; more
            // share one conversion of the block. Either way a row's sums take the same values
            // in the same order, whatever M is.
            const bool direct = M <= 4;
            if (!direct) halfBlockToFloat(w + kb * PW, block.data(), (ke - kb) * PW);
            auto rowsOf = [&](auto directly) {
                constexpr bool kDirect = decltype(directly)::value;
                auto panelRow = [&](int64_t k, __m256& b0, __m256& b1, __m256& b2, __m256& b3) {
                    if constexpr (kDirect) {
                        const __m128i* h = reinterpret_cast<const __m128i*>(w + k * PW);
                        b0 = _mm256_cvtph_ps(_mm_loadu_si128(h));
                        b1 = _mm256_cvtph_ps(_mm_loadu_si128(h + 1));
                        b2 = _mm256_cvtph_ps(_mm_loadu_si128(h + 2));
                        b3 = _mm256_cvtph_ps(_mm_loadu_si128(h + 3));
                    } else {
                        const float* b = block.data() + (k - kb) * PW;
                        b0 = _mm256_loadu_ps(b);
                        b1 = _mm256_loadu_ps(b + 8);
                        b2 = _mm256_loadu_ps(b + 16);
                        b3 = _mm256_loadu_ps(b + 24);
                    }
                };
                int64_t m = 0;
                for (; m + 2 <= M; m += 2) {
                    const float* xm = x + m * K;
                    const float* xn = xm + K;
                    float* sm = sums.data() + m * PW;
                    float* sn = sm + PW;
                    __m256 s0 = _mm256_loadu_ps(sm), s1 = _mm256_loadu_ps(sm + 8),
                           s2 = _mm256_loadu_ps(sm + 16), s3 = _mm256_loadu_ps(sm + 24);
                    __m256 t0 = _mm256_loadu_ps(sn), t1 = _mm256_loadu_ps(sn + 8),
                           t2 = _mm256_loadu_ps(sn + 16), t3 = _mm256_loadu_ps(sn + 24);
                    for (int64_t k = kb; k < ke; ++k) {
                        // The first pair fetches the next block of the panels (one line a depth
                        // step) while it multiplies: the weights stream from memory, and a
                        // conversion that waits for them leaves the multiply-adds idle.
                        if (m == 0)
                            _mm_prefetch(
                                reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(w + k * PW) +
                                                              KB * PW * sizeof(uint16_t)),
                                _MM_HINT_T0);
                        __m256 b0, b1, b2, b3;
                        panelRow(k, b0, b1, b2, b3);
                        const __m256 a = _mm256_set1_ps(xm[k]), c = _mm256_set1_ps(xn[k]);
                        s0 = _mm256_fmadd_ps(a, b0, s0);
                        s1 = _mm256_fmadd_ps(a, b1, s1);
                        s2 = _mm256_fmadd_ps(a, b2, s2);
                        s3 = _mm256_fmadd_ps(a, b3, s3);
                        t0 = _mm256_fmadd_ps(c, b0, t0);
                        t1 = _mm256_fmadd_ps(c, b1, t1);
                        t2 = _mm256_fmadd_ps(c, b2, t2);
                        t3 = _mm256_fmadd_ps(c, b3, t3);
                    }
                    _mm256_storeu_ps(sm, s0);
                    _mm256_storeu_ps(sm + 8, s1);
                    _mm256_storeu_ps(sm + 16, s2);
                    _mm256_storeu_ps(sm + 24, s3);
                    _mm256_storeu_ps(sn, t0);
                    _mm256_storeu_ps(sn + 8, t1);
                    _mm256_storeu_ps(sn + 16, t2);
                    _mm256_storeu_ps(sn + 24, t3);
                }
                if (m < M) {
                    const float* xm = x + m * K;
                    float* sm = sums.data() + m * PW;
                    __m256 s0 = _mm256_loadu_ps(sm), s1 = _mm256_loadu_ps(sm + 8),
                           s2 = _mm256_loadu_ps(sm + 16), s3 = _mm256_loadu_ps(sm + 24);
                    for (int64_t k = kb; k < ke; ++k) {
                        __m256 b0, b1, b2, b3;
                        panelRow(k, b0, b1, b2, b3);
                        const __m256 a = _mm256_set1_ps(xm[k]);
                        s0 = _mm256_fmadd_ps(a, b0, s0);
                        s1 = _mm256_fmadd_ps(a, b1, s1);
                        s2 = _mm256_fmadd_ps(a, b2, s2);
                        s3 = _mm256_fmadd_ps(a, b3, s3);
                    }
                    _mm256_storeu_ps(sm, s0);
                    _mm256_storeu_ps(sm + 8, s1);
                    _mm256_storeu_ps(sm + 16, s2);
                    _mm256_storeu_ps(sm + 24, s3);
                }
            };
            if (direct)
                rowsOf(std::true_type{});
            else
                rowsOf(std::false_type{});
#else
            // Eight 4-lane sums a row in SSE2 registers, each a product then a sum as before.
            // The 16-lane vector types spilled to the stack here, and building each splat
            // there stalled every depth step: decoder steps took twenty times the AVX2 path's.
            halfBlockToFloat(w + kb * PW, block.data(), (ke - kb) * PW);
            for (int64_t m = 0; m < M; ++m) {
                const float* xm = x + m * K;
                float* sm = sums.data() + m * PW;
                __m128 s[8];
                for (int q = 0; q < 8; ++q) s[q] = _mm_loadu_ps(sm + 4 * q);
                for (int64_t k = kb; k < ke; ++k) {
                    const __m128 a = _mm_set1_ps(xm[k]);
                    const float* b = block.data() + (k - kb) * PW;
#pragma GCC unroll 8
                    for (int q = 0; q < 8; ++q) s[q] = _mm_add_ps(_mm_mul_ps(a, _mm_loadu_ps(b + 4 * q)), s[q]);
                }
                for (int q = 0; q < 8; ++q) _mm_storeu_ps(sm + 4 * q, s[q]);
            }
#endif
        }
        const int64_t cols = std::min(PW, N - p * PW);
        for (int64_t m = 0; m < M; ++m)
            storeOutputs(sums.data() + m * PW, cols, bias ? bias + p * PW : nullptr, y + m * ldy + p * PW - col0, gelu, residual);
    }
}

// Panels per chunk of a matrix-vector loop: about 64 KB of weight.
size_t gemvGrain(int64_t K) { return static_cast<size_t>(std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(1, K * PW / 2))); }

void requireHalfPanels(const Weight& w) {
    if (w.bf16()) throw std::logic_error(std::string("bfloat16 panels on the ") + kernels::name(table.path) + " path");
}

}  // namespace

void packedLinear(const float* x, int64_t M, const Weight& w, const float* bias, float* y, bool gelu, bool residual) {
    requireHalfPanels(w);
    const int64_t N = w.rows(), K = w.depth();
    if (M <= 0 || N <= 0) return;
    const int64_t nPanels = (N + PW - 1) / PW;
    const uint16_t* panels = w.panels();
    if (M <= 4) {
        ThreadPool::parallelFor(static_cast<size_t>(nPanels), gemvGrain(K), [&](size_t p0, size_t p1) {
            gemvPanels(x, M, K, panels, N, static_cast<int64_t>(p0), static_cast<int64_t>(p1), bias, y, N, 0, gelu, residual);
        });
        return;
    }
#ifdef SONAVEL_GEMM_F16C
    tiledProduct(x, M, K, w, bias, y, gelu, residual);
#else
    // Blocks of rows x up to four panels: the panels are converted once into one float32 block
    // [K][128] and OpenBLAS multiplies. OpenBLAS packs the block's rows on every call, so the
    // wider the block, the less of that per multiply-add (one panel's width lost a fifth).
    constexpr int64_t kPanelsPerBlock = 4;
    const int64_t mb = 192, mBlocks = (M + mb - 1) / mb, nBlocks = (nPanels + kPanelsPerBlock - 1) / kPanelsPerBlock;
    ThreadPool::parallelFor(static_cast<size_t>(mBlocks * nBlocks), 1, [&](size_t t0, size_t t1) {
        thread_local std::vector<float> block, out;
        block.resize(static_cast<size_t>(K * PW * kPanelsPerBlock));
        out.resize(static_cast<size_t>(mb * PW * kPanelsPerBlock));
        int64_t converted = -1;
        for (size_t t = t0; t < t1; ++t) {
            const int64_t nb = static_cast<int64_t>(t) / mBlocks, m0 = static_cast<int64_t>(t) % mBlocks * mb;
            const int64_t rows = std::min(mb, M - m0);
            const int64_t p0 = nb * kPanelsPerBlock, p1 = std::min(nPanels, p0 + kPanelsPerBlock), width = (p1 - p0) * PW;
            if (nb != converted) {
                for (int64_t p = p0; p < p1; ++p)
                    for (int64_t k = 0; k < K; ++k) halfBlockToFloat(panels + (p * K + k) * PW, block.data() + k * width + (p - p0) * PW, PW);
                converted = nb;
            }
            ops::sgemm(false, rows, width, K, 1.0f, x + m0 * K, K, block.data(), width, 0.0f, out.data(), width);
            const int64_t cols = std::min(width, N - p0 * PW);
            for (int64_t m = 0; m < rows; ++m)
                storeOutputs(out.data() + m * width, cols, bias ? bias + p0 * PW : nullptr, y + (m0 + m) * N + p0 * PW, gelu, residual);
        }
    });
#endif
}

void packedLinears(const float* x, int64_t M, const PackedProduct* products, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (products[i].w->depth() != products[0].w->depth()) throw std::invalid_argument("packedLinears: products of different depths");
#ifdef SONAVEL_GEMM_F16C
    if (M > 4 && count > 0) {
        // One loop for all: the input is packed once and the products' tiles share the threads.
        std::vector<TiledJob> jobs;
        for (size_t i = 0; i < count; ++i) {
            requireHalfPanels(*products[i].w);
            jobs.push_back({products[i].w, products[i].bias, products[i].y, false, false});
        }
        tiledProducts(x, M, products[0].w->depth(), jobs.data(), jobs.size());
        return;
    }
#endif
    for (size_t i = 0; i < count; ++i) packedLinear(x, M, *products[i].w, products[i].bias, products[i].y, false, false);
}

void packedSteps(int64_t M, const StepProduct* products, size_t count) {
    if (M <= 0 || count == 0) return;
    for (size_t i = 0; i < count; ++i)
        if (products[i].w->bf16()) throw std::invalid_argument("packedSteps reads float16 panels");
    std::vector<int64_t> starts(count + 1, 0);
    for (size_t i = 0; i < count; ++i) starts[i + 1] = starts[i] + (products[i].w->rows() + PW - 1) / PW;
    const size_t grain = std::max<size_t>(1, gemvGrain(products[0].w->depth()) / static_cast<size_t>(std::min<int64_t>(M, 4)));
    ThreadPool::parallelFor(static_cast<size_t>(starts[count]), grain, [&](size_t r0, size_t r1) {
        for (size_t i = 0; i < count; ++i) {
            const int64_t b = std::max<int64_t>(static_cast<int64_t>(r0), starts[i]) - starts[i];
            const int64_t e = std::min<int64_t>(static_cast<int64_t>(r1), starts[i + 1]) - starts[i];
            const auto& p = products[i];
            if (b < e)
                gemvPanels(p.x, M, p.w->depth(), p.w->panels(), p.w->rows(), b, e, p.bias, p.y, p.w->rows(), 0, p.gelu, p.residual);
        }
    });
}

void packedVectors(const PackedVector* products, size_t count) {
    std::vector<StepProduct> steps;
    for (size_t i = 0; i < count; ++i) {
        requireHalfPanels(*products[i].w);
        steps.push_back({products[i].x, products[i].w, products[i].bias, products[i].y});
    }
    (packedSteps)(1, steps.data(), steps.size());  // this path's, not the dispatching one
}

void packedRows(const float* x, const Weight& w, const float* bias, int64_t r0, int64_t r1, float* y) {
    if (r0 >= r1) return;
    requireHalfPanels(w);
    const int64_t p0 = r0 / PW, p1 = (r1 + PW - 1) / PW;
    thread_local std::vector<float> tmp;
    tmp.resize(static_cast<size_t>((p1 - p0) * PW));
    gemvPanels(x, 1, w.depth(), w.panels(), w.rows(), p0, p1, bias, tmp.data(), 0, p0 * PW, false, false);
    std::copy(tmp.begin() + (r0 - p0 * PW), tmp.begin() + (r1 - p0 * PW), y + r0);
}
