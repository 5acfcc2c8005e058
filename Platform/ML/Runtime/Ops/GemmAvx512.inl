// The AVX-512 products, included by the files that compile them for their instruction sets
// (GemmAvx512.cpp, GemmAvx512Bf16.cpp with SONAVEL_GEMM_BF16, GemmAmx.cpp with SONAVEL_GEMM_AMX
// as well), each inside its own namespace and target region.

// This compiler's AVX-512 headers pass an "undefined" vector as the unused merge source of
// unmasked operations, which -Wmaybe-uninitialized reports once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

constexpr int64_t MR = 12;   // rows of the micro-tile
constexpr int64_t NR = 32;   // columns of the micro-tile (two 16-lane registers)
constexpr int64_t KC = 256;  // depth of one packed block

struct Scratch {
    std::vector<float> a, b;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// acc = A (element (i, k) at ap[k * aStride + i]) times a B panel [kc][32], over a depth of kc;
// R < MR multiplies only the first R rows (the rest stay zero).
template <int R = MR>
__attribute__((always_inline)) inline void accumulateTile(const float* ap, int64_t aStride, const float* bp,
                                                          int64_t kc, __m512 (&acc)[MR][2]) {
    static_assert(R > 0 && R <= MR);
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
        acc[i][0] = _mm512_setzero_ps();
        acc[i][1] = _mm512_setzero_ps();
    }
    for (int64_t k = 0; k < kc; ++k) {
        const __m512 b0 = _mm512_loadu_ps(bp + k * NR);
        const __m512 b1 = _mm512_loadu_ps(bp + k * NR + 16);
        const float* a = ap + k * aStride;
#pragma GCC unroll 12
        for (int i = 0; i < R; ++i) {
            const __m512 av = _mm512_set1_ps(a[i]);
            acc[i][0] = _mm512_fmadd_ps(av, b0, acc[i][0]);
            acc[i][1] = _mm512_fmadd_ps(av, b1, acc[i][1]);
        }
    }
}

// 12x32 micro-kernel: c[MR x NR] (row stride ldc) += A panel [kc][MR] * B panel [kc][NR].
inline void micro(const float* ap, const float* bp, int64_t kc, float* c, int64_t ldc) {
    __m512 acc[MR][2];
    accumulateTile(ap, MR, bp, kc, acc);
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
        float* ci = c + i * ldc;
        _mm512_storeu_ps(ci, _mm512_add_ps(_mm512_loadu_ps(ci), acc[i][0]));
        _mm512_storeu_ps(ci + 16, _mm512_add_ps(_mm512_loadu_ps(ci + 16), acc[i][1]));
    }
}

// Packs rows [m0, m1) x depth [k0, k0+kc) of x into panels of MR rows, [kc][MR] each,
// zero-padding the last panel.
void packA(const float* x, int64_t K, int64_t m0, int64_t m1, int64_t k0, int64_t kc, float* out, float alpha = 1.0f) {
    for (int64_t p = m0; p < m1; p += MR) {
        const int64_t rows = std::min(MR, m1 - p);
        for (int64_t k = 0; k < kc; ++k) {
            float* dst = out + k * MR;
            for (int64_t i = 0; i < rows; ++i) dst[i] = alpha * x[(p + i) * K + k0 + k];
            for (int64_t i = rows; i < MR; ++i) dst[i] = 0.0f;
        }
        out += kc * MR;
    }
}

// The right-hand matrix: element (k, n) at n * strideN + k * strideK, float16 or float32.
struct Source {
    const float* f32 = nullptr;
    const uint16_t* f16 = nullptr;
    int64_t strideN = 0, strideK = 1;
};

// Packs columns [n0, n1) x depth [k0, k0+kc) of b into panels of NR columns, [kc][NR] each,
// converting float16 as it goes.
void packB(const Source& b, int64_t n0, int64_t n1, int64_t k0, int64_t kc, float* out) {
    thread_local std::vector<float> row;
    row.resize(static_cast<size_t>(kc));
    for (int64_t p = n0; p < n1; p += NR) {
        const int64_t cols = std::min(NR, n1 - p);
        if (b.strideK == 1) {
            for (int64_t j = 0; j < cols; ++j) {
                const int64_t off = (p + j) * b.strideN + k0;
                if (b.f16) halfToFloat(b.f16 + off, row.data(), static_cast<size_t>(kc));
                else std::memcpy(row.data(), b.f32 + off, static_cast<size_t>(kc) * sizeof(float));
                for (int64_t k = 0; k < kc; ++k) out[k * NR + j] = row[k];
            }
        } else {
            for (int64_t k = 0; k < kc; ++k) {
                const int64_t off = (k0 + k) * b.strideK + p * b.strideN;
                float* dst = out + k * NR;
                if (b.strideN == 1 && b.f32) std::memcpy(dst, b.f32 + off, static_cast<size_t>(cols) * sizeof(float));
                else if (b.strideN == 1) halfToFloat(b.f16 + off, dst, static_cast<size_t>(cols));
                else
                    for (int64_t j = 0; j < cols; ++j) dst[j] = b.f32 ? b.f32[off + j * b.strideN] : halfToFloat(b.f16[off + j * b.strideN]);
            }
        }
        for (int64_t j = cols; j < NR; ++j)
            for (int64_t k = 0; k < kc; ++k) out[k * NR + j] = 0.0f;
        out += kc * NR;
    }
}

// C[m0..m1, n0..n1) (+)= alpha * A * B over the full depth K; A rows have stride lda.
void run(const float* a, int64_t lda, const Source& b, float* y, int64_t ldy, int64_t m0, int64_t m1, int64_t n0, int64_t n1,
         int64_t K, float alpha, const float* bias, bool accumulate) {
    const int64_t mPanels = (m1 - m0 + MR - 1) / MR, nPanels = (n1 - n0 + NR - 1) / NR;
    auto& s = scratch();
    s.a.resize(static_cast<size_t>(MR * KC));
    s.b.resize(static_cast<size_t>(nPanels * NR * KC));
    // Accumulate in a padded tile so edge panels need no special kernel. The B block is
    // packed once per depth block and serves every row panel of the tile.
    const int64_t ldc = nPanels * NR;
    thread_local std::vector<float> c;
    c.assign(static_cast<size_t>(mPanels * MR * ldc), 0.0f);
    for (int64_t k0 = 0; k0 < K; k0 += KC) {
        const int64_t kc = std::min(KC, K - k0);
        packB(b, n0, n1, k0, kc, s.b.data());
        for (int64_t i = 0; i < mPanels; ++i) {
            const int64_t r0 = m0 + i * MR;
            packA(a, lda, r0, std::min(m1, r0 + MR), k0, kc, s.a.data(), alpha);
            for (int64_t j = 0; j < nPanels; ++j)
                micro(s.a.data(), s.b.data() + j * kc * NR, kc, c.data() + i * MR * ldc + j * NR, ldc);
        }
    }
    for (int64_t m = m0; m < m1; ++m) {
        const float* src = c.data() + (m - m0) * ldc;
        float* dst = y + m * ldy;
        if (accumulate)
            for (int64_t n = n0; n < n1; ++n) dst[n] += src[n - n0];
        else
            for (int64_t n = n0; n < n1; ++n) dst[n] = src[n - n0] + (bias ? bias[n] : 0.0f);
    }
}


// ---- Products against weights packed into panels, and attention ----

constexpr int64_t PW = Weight::kPanel;  // == NR
static_assert(PW == NR, "weight panels are micro-tile wide");

// exp for 16 lanes: range reduction by ln 2 and a degree-6 polynomial (relative error ~2e-7).
// The power of two goes on with one scalef, which overflows to infinity by itself, so only
// the lower bound needs a clamp.
inline __m512 exp16(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-87.3365447504f));
    const __m512 fx = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    x = _mm512_fnmadd_ps(fx, _mm512_set1_ps(0.693359375f), x);
    x = _mm512_fnmadd_ps(fx, _mm512_set1_ps(-2.12194440e-4f), x);
    __m512 y = _mm512_set1_ps(1.9875691500E-4f);
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(1.3981999507E-3f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(8.3334519073E-3f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(4.1665795894E-2f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(1.6666665459E-1f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(5.0000001201E-1f));
    y = _mm512_fmadd_ps(y, _mm512_mul_ps(x, x), _mm512_add_ps(x, _mm512_set1_ps(1.0f)));
    return _mm512_scalef_ps(y, fx);
}

// Exact GELU, 0.5 x (1 + erf(x / sqrt 2)), erf by Abramowitz & Stegun 7.1.26 (absolute
// error below 1.5e-7).
inline __m512 gelu16(__m512 v) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 z = _mm512_mul_ps(v, _mm512_set1_ps(0.70710678118654752f));
    const __m512 az = _mm512_abs_ps(z);
    const __m512 t = _mm512_div_ps(one, _mm512_fmadd_ps(_mm512_set1_ps(0.3275911f), az, one));
    __m512 poly = _mm512_fmadd_ps(_mm512_set1_ps(1.061405429f), t, _mm512_set1_ps(-1.453152027f));
    poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(1.421413741f));
    poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(-0.284496736f));
    poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(0.254829592f));
    poly = _mm512_mul_ps(poly, t);
    const __m512 e = exp16(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_mul_ps(az, az)));
    const __m512 erfAbs = _mm512_fnmadd_ps(poly, e, one);
    const __m512 erfv = _mm512_castsi512_ps(_mm512_or_si512(
        _mm512_castps_si512(erfAbs), _mm512_and_si512(_mm512_castps_si512(z), _mm512_set1_epi32(static_cast<int>(0x80000000u)))));
    return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), v), _mm512_add_ps(one, erfv));
}

// Softmax down each of the 32 columns of scores [Tk][32] whose largest are mx0 (columns 0-15)
// and mx1 (16-31), in place and without the division: the scores become exp(s - max), and
// inverse[j] gets 1 / sum of column j, applied to the product's rows afterwards. Both halves
// go down the rows together, so the scores are read and written once.
void softmaxColumns(float* s, int64_t Tk, __m512 mx0, __m512 mx1, float* inverse) {
    __m512 sum0 = _mm512_setzero_ps(), sum1 = _mm512_setzero_ps();
    for (int64_t r = 0; r < Tk; ++r) {
        float* row = s + r * NR;
        const __m512 e0 = exp16(_mm512_sub_ps(_mm512_loadu_ps(row), mx0));
        const __m512 e1 = exp16(_mm512_sub_ps(_mm512_loadu_ps(row + 16), mx1));
        _mm512_storeu_ps(row, e0);
        _mm512_storeu_ps(row + 16, e1);
        sum0 = _mm512_add_ps(sum0, e0);
        sum1 = _mm512_add_ps(sum1, e1);
    }
    _mm512_storeu_ps(inverse, _mm512_div_ps(_mm512_set1_ps(1.0f), sum0));
    _mm512_storeu_ps(inverse + 16, _mm512_div_ps(_mm512_set1_ps(1.0f), sum1));
}

// A tile of scores, rows [0, rows) of 32 columns, stored to dst [.][32] and folded into each
// column's largest (mx0, mx1) while still in registers: no separate pass for the maxima.
inline void storeScores(__m512 (&acc)[MR][2], float* dst, int64_t rows, __m512& mx0, __m512& mx1) {
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
        if (i >= rows) break;
        _mm512_storeu_ps(dst + i * NR, acc[i][0]);
        _mm512_storeu_ps(dst + i * NR + 16, acc[i][1]);
        mx0 = _mm512_max_ps(mx0, acc[i][0]);
        mx1 = _mm512_max_ps(mx1, acc[i][1]);
    }
}

inline __mmask16 laneMask(int64_t n) { return n >= 16 ? __mmask16(0xffff) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1); }

// Where a micro-tile's results go: rows x cols valid of c (row stride ldc), added to what c
// holds when accumulate, plus the bias when there is one, through GELU when gelu.
struct Out {
    float* c;
    int64_t ldc;
    int64_t rows, cols;
    bool accumulate;
    const float* bias;
    bool gelu;
    const float* rowScale;  // when set, row i is multiplied by rowScale[i] before the bias
};

// Stores a 12x32 tile of results as o says.
inline void storeTile(__m512 (&acc)[MR][2], const Out& o) {
    const __mmask16 m0 = laneMask(o.cols), m1 = laneMask(o.cols - 16);
    __m512 bias0 = _mm512_setzero_ps(), bias1 = _mm512_setzero_ps();
    if (o.bias) {
        bias0 = _mm512_maskz_loadu_ps(m0, o.bias);
        bias1 = _mm512_maskz_loadu_ps(m1, o.bias + 16);
    }
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
        if (i >= o.rows) break;
        float* ci = o.c + i * o.ldc;
        __m512 v0 = acc[i][0], v1 = acc[i][1];
        if (o.rowScale) {
            const __m512 f = _mm512_set1_ps(o.rowScale[i]);
            v0 = _mm512_mul_ps(v0, f);
            v1 = _mm512_mul_ps(v1, f);
        }
        if (o.accumulate) {
            v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(m0, ci));
            v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(m1, ci + 16));
        }
        v0 = _mm512_add_ps(v0, bias0);
        v1 = _mm512_add_ps(v1, bias1);
        if (o.gelu) {
            v0 = gelu16(v0);
            v1 = gelu16(v1);
        }
        _mm512_mask_storeu_ps(ci, m0, v0);
        _mm512_mask_storeu_ps(ci + 16, m1, v1);
    }
}

// 12x32 micro-kernel over a depth of kc: A element (i, k) at ap[k * aStride + i], B panel
// [kc][32].
template <int R = MR>
inline void microTo(const float* ap, int64_t aStride, const float* bp, int64_t kc, const Out& o) {
    __m512 acc[MR][2];
    accumulateTile<R>(ap, aStride, bp, kc, acc);
    storeTile(acc, o);
}

#ifdef SONAVEL_GEMM_BF16
// How far ahead the products fetch their weight panels, in pair rows of 128 bytes: 4 KB, a few
// hundred cycles of the loop. A tile's weight panels come from L3 on its first row panel.
constexpr int kWeightsAhead = 32;

// The bfloat16 12x32 micro-kernel over kp depth pairs: A pairs [kp][MR] (two bfloat16 in one
// 32-bit lane, even depth low), B pairs [kp][32]; vdpbf16ps adds both products of a pair into
// float32 lanes, twice the multiply-adds of an FMA.
// R < MR multiplies only the first R rows of the A panel (a panel that holds no more).
// With Ahead > 0 the B panel is fetched that many pair rows ahead, past its end too, into the
// panel that follows it in memory.
template <int R = MR, int Ahead = 0>
__attribute__((always_inline)) inline void accumulateBf16(const uint32_t* ap, int64_t aStride, const uint32_t* bp, int64_t kp,
                                                          __m512 (&acc)[MR][2]) {
    static_assert(R > 0 && R <= MR);
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_ps();
    for (int64_t k = 0; k < kp; ++k) {
        const __m512bh b0 = (__m512bh)_mm512_loadu_si512(bp + k * NR);
        const __m512bh b1 = (__m512bh)_mm512_loadu_si512(bp + k * NR + 16);
        if constexpr (Ahead > 0) {
            // An address, not a pointer into the panel: the last rows look past its end.
            const uintptr_t next = reinterpret_cast<uintptr_t>(bp) + static_cast<uintptr_t>((k + Ahead) * NR) * sizeof(uint32_t);
            _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(next + 64), _MM_HINT_T0);
        }
        const uint32_t* a = ap + k * aStride;
#pragma GCC unroll 12
        for (int i = 0; i < R; ++i) {
            const __m512bh av = (__m512bh)_mm512_set1_epi32(static_cast<int>(a[i]));
            acc[i][0] = _mm512_dpbf16_ps(acc[i][0], av, b0);
            acc[i][1] = _mm512_dpbf16_ps(acc[i][1], av, b1);
        }
    }
}

template <int R = MR, int Ahead = 0>
inline void microBf16(const uint32_t* ap, int64_t aStride, const uint32_t* bp, int64_t kp, const Out& o) {
    __m512 acc[MR][2];
    accumulateBf16<R, Ahead>(ap, aStride, bp, kp, acc);
    storeTile(acc, o);
}

// The same tile over a product's whole depth, its results (bias and GELU as o says) stored as
// the next product's input: rounded to bfloat16 pairs, as packPanelBf16 rounds them, into that
// product's row panel [K2][MR] from this tile's first pair (dst), of which pairsLeft remain.
// Rows and columns past o's are zero there, as packing leaves them.
void microBf16ToPairs(const uint32_t* ap, const uint32_t* bp, int64_t kp, const Out& o, uint32_t* dst, int64_t pairsLeft) {
    __m512 acc[MR][2];
    accumulateBf16<MR, kWeightsAhead>(ap, MR, bp, kp, acc);
    const __mmask16 m0 = laneMask(o.cols), m1 = laneMask(o.cols - 16);
    const __m512 bias0 = o.bias ? _mm512_maskz_loadu_ps(m0, o.bias) : _mm512_setzero_ps();
    const __m512 bias1 = o.bias ? _mm512_maskz_loadu_ps(m1, o.bias + 16) : _mm512_setzero_ps();
    alignas(64) uint32_t t[MR][16];
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
        if (i >= o.rows) {
            _mm512_store_si512(t[i], _mm512_setzero_si512());
            continue;
        }
        __m512 v0 = _mm512_add_ps(acc[i][0], bias0), v1 = _mm512_add_ps(acc[i][1], bias1);
        if (o.gelu) {
            v0 = gelu16(v0);
            v1 = gelu16(v1);
        }
        _mm512_store_si512(t[i], (__m512i)_mm512_cvtne2ps_pbh(_mm512_maskz_mov_ps(m1, v1), _mm512_maskz_mov_ps(m0, v0)));
    }
    const int64_t n = std::min<int64_t>(16, pairsLeft);
    for (int64_t k = 0; k < n; ++k)
        for (int i = 0; i < MR; ++i) dst[k * MR + i] = t[i][k];
}

// 16 floats rounded to bfloat16 (to nearest even), each in the low half of a 32-bit lane.
inline __m512i bf16Lanes(__m512 v) { return _mm512_cvtepu16_epi32((__m256i)_mm512_cvtneps_pbh(v)); }

// Lane j of lo and lane j of hi as one bfloat16 pair (lo in the low half).
inline __m512i pairLanes(__m512 lo, __m512 hi) { return _mm512_or_si512(bf16Lanes(lo), _mm512_slli_epi32(bf16Lanes(hi), 16)); }

// Rows [0, rows) of x (row stride ldx), depth K, as one panel of R rows in bfloat16 pairs:
// dst[k2 * R + i] = (x[i][2 k2], x[i][2 k2 + 1]), zero past the rows and the depth. Each row is
// rounded 32 values at a time, then the 16 pairs are transposed into the panel.
template <int64_t R>
void packPanelBf16(const float* x, int64_t ldx, int64_t rows, int64_t K, uint32_t* dst, float scale = 1.0f) {
    const int64_t K2 = (K + 1) / 2;
    const __m512 f = _mm512_set1_ps(scale);
    alignas(64) uint32_t t[R][16];
    for (int64_t k2 = 0; k2 < K2; k2 += 16) {
        const int64_t left = K - 2 * k2;  // values of the row from here on
        const __mmask16 m0 = laneMask(left), m1 = laneMask(left - 16);
        for (int64_t i = 0; i < R; ++i) {
            if (i >= rows) {
                _mm512_store_si512(t[i], _mm512_setzero_si512());
                continue;
            }
            const float* src = x + i * ldx + 2 * k2;
            const __m512 lo = _mm512_mul_ps(_mm512_maskz_loadu_ps(m0, src), f);
            const __m512 hi = _mm512_mul_ps(_mm512_maskz_loadu_ps(m1, src + 16), f);
            _mm512_store_si512(t[i], (__m512i)_mm512_cvtne2ps_pbh(hi, lo));
        }
        const int64_t n = std::min<int64_t>(16, K2 - k2);
        for (int64_t k = 0; k < n; ++k)
            for (int64_t i = 0; i < R; ++i) dst[(k2 + k) * R + i] = t[i][k];
    }
}

// 2^t for 16 lanes: t split into a whole power and a part in [-1/2, 1/2], 2 to that part by a
// degree-5 polynomial (relative error ~2.3e-7, as exp16's), the power put on with one scalef.
// Below 2^-126 (and for -inf and NaN) it gives 2^-126, as exp16 stops at e^-87.3.
inline __m512 exp2_16(__m512 t) {
    t = _mm512_max_ps(t, _mm512_set1_ps(-126.0f));
    const __m512 whole = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 f = _mm512_sub_ps(t, whole);
    __m512 p = _mm512_set1_ps(1.327647245e-03f);
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.675541893e-03f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.550713092e-02f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.402212024e-01f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.931469440e-01f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.000000119e+00f));
    return _mm512_scalef_ps(p, whole);
}

// Softmax down each of the 32 columns of scores [Tk][32], written as bfloat16 pairs of
// consecutive rows [(Tk + 1) / 2][32] without the division: pairs hold exp(s - max), and
// inverse[j] gets 1 / sum of column j, applied to the product's rows afterwards. exp(s - max) is
// 2^(s log2 e - max log2 e) in one multiply-add; the rounding of max log2 e scales a whole
// column alike, which the division takes out.
// The columns' largest scores come in mx (columns 0-15, then 16-31).
void softmaxColumnsToPairs(const float* s, int64_t Tk, const __m512 (&mx)[2], uint32_t* pairs, float* inverse) {
    const int64_t Tk2 = (Tk + 1) / 2;
    const __m512 log2e = _mm512_set1_ps(1.44269504088896341f);
    for (int half = 0; half < 2; ++half) {
        const float* col = s + half * 16;
        const __m512 shift = _mm512_mul_ps(mx[half], log2e);
        __m512 sum = _mm512_setzero_ps();
        for (int64_t r2 = 0; r2 < Tk2; ++r2) {
            const __m512 even = exp2_16(_mm512_fmsub_ps(_mm512_loadu_ps(col + 2 * r2 * NR), log2e, shift));
            const __m512 odd =
                2 * r2 + 1 < Tk ? exp2_16(_mm512_fmsub_ps(_mm512_loadu_ps(col + (2 * r2 + 1) * NR), log2e, shift)) : _mm512_setzero_ps();
            sum = _mm512_add_ps(sum, _mm512_add_ps(even, odd));
            _mm512_storeu_si512(pairs + r2 * NR + half * 16, pairLanes(even, odd));
        }
        _mm512_storeu_ps(inverse + half * 16, _mm512_div_ps(_mm512_set1_ps(1.0f), sum));
    }
}
#endif

// 16 float16 values as float32.
inline __m512 loadHalf16(const uint16_t* p) { return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }

void halfBlockToFloat(const uint16_t* src, float* dst, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(dst + i, loadHalf16(src + i));
    for (; i < n; ++i) dst[i] = halfToFloat(src[i]);
}

// Buffers that live on the calling thread (shared with the pool's workers for one call) or on
// a worker; they keep their size between calls, so steady-state products allocate nothing.
std::vector<float>& callerBuffer(int which) {
    thread_local std::vector<float> buffers[3];
    return buffers[which];
}

// Matrix-vector products of M rows against panels [p0, p1) of a packed float16 weight.
// Output n goes to y[m * ldy + n - col0] (added to what it holds when residual). Every row
// is summed in the same order whatever M is (two chains, even and odd depths), so a row
// gives the same result alone or in a batch. The panel is walked in depth blocks that stay
// in L1 while every group of four rows passes over it; with more than four rows the block is
// converted to float32 once and the groups read that (the same values, so the same sums).
void gemvPanels(const float* x, int64_t M, int64_t K, const uint16_t* panels, int64_t N, int64_t p0, int64_t p1,
                const float* bias, float* y, int64_t ldy, int64_t col0, bool gelu, bool residual = false) {
    constexpr int64_t KB = 256;
    thread_local std::vector<float> partial;  // [M][2 chains][32] between depth blocks
    thread_local std::vector<float> converted;  // one depth block [KB][32] in float32
    if (partial.size() < static_cast<size_t>(M * 64)) partial.resize(static_cast<size_t>(M * 64));
    if (M > 4) converted.resize(static_cast<size_t>(KB * PW));
    for (int64_t p = p0; p < p1; ++p) {
        const uint16_t* w = panels + p * K * PW;
        for (int64_t kb = 0; kb < K; kb += KB) {
            const int64_t ke = std::min(K, kb + KB);
            const float* wf = nullptr;  // the block in float32, indexed from depth kb
            if (M > 4) {
                halfBlockToFloat(w + kb * PW, converted.data(), (ke - kb) * PW);
                wf = converted.data() - kb * PW;
            }
            auto load = [&](int64_t k, int64_t lane) {
                return wf ? _mm512_loadu_ps(wf + k * PW + lane) : loadHalf16(w + k * PW + lane);
            };
            for (int64_t g = 0; g < M; g += 4) {
                const int64_t rows = std::min<int64_t>(4, M - g);
                __m512 even[4][2], odd[4][2];
                for (int m = 0; m < 4; ++m) {
                    if (kb == 0 || m >= rows) {
                        even[m][0] = even[m][1] = odd[m][0] = odd[m][1] = _mm512_setzero_ps();
                        continue;
                    }
                    const float* part = partial.data() + (g + m) * 64;
                    even[m][0] = _mm512_loadu_ps(part);
                    even[m][1] = _mm512_loadu_ps(part + 16);
                    odd[m][0] = _mm512_loadu_ps(part + 32);
                    odd[m][1] = _mm512_loadu_ps(part + 48);
                }
                const float* xg = x + g * K;
                int64_t k = kb;
                for (; k + 2 <= ke; k += 2) {
                    // With a converted block, the first group fetches the panel's next block (a
                    // line a depth step) while it multiplies: the weights stream from memory,
                    // and a conversion that waits for them leaves the multiply-adds idle.
                    if (wf && g == 0) {
                        const uintptr_t next = reinterpret_cast<uintptr_t>(w + k * PW) + KB * PW * sizeof(uint16_t);
                        _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T0);
                        _mm_prefetch(reinterpret_cast<const char*>(next + PW * sizeof(uint16_t)), _MM_HINT_T0);
                    }
                    const __m512 w0 = load(k, 0), w1 = load(k, 16);
                    const __m512 u0 = load(k + 1, 0), u1 = load(k + 1, 16);
#pragma GCC unroll 4
                    for (int m = 0; m < 4; ++m) {
                        if (m >= rows) break;
                        const __m512 a = _mm512_set1_ps(xg[m * K + k]), b = _mm512_set1_ps(xg[m * K + k + 1]);
                        even[m][0] = _mm512_fmadd_ps(a, w0, even[m][0]);
                        even[m][1] = _mm512_fmadd_ps(a, w1, even[m][1]);
                        odd[m][0] = _mm512_fmadd_ps(b, u0, odd[m][0]);
                        odd[m][1] = _mm512_fmadd_ps(b, u1, odd[m][1]);
                    }
                }
                if (k < ke) {  // an odd depth: the last step joins the even chain
                    const __m512 w0 = load(k, 0), w1 = load(k, 16);
                    for (int m = 0; m < rows; ++m) {
                        const __m512 a = _mm512_set1_ps(xg[m * K + k]);
                        even[m][0] = _mm512_fmadd_ps(a, w0, even[m][0]);
                        even[m][1] = _mm512_fmadd_ps(a, w1, even[m][1]);
                    }
                }
                for (int m = 0; m < rows; ++m) {
                    float* part = partial.data() + (g + m) * 64;
                    _mm512_storeu_ps(part, even[m][0]);
                    _mm512_storeu_ps(part + 16, even[m][1]);
                    _mm512_storeu_ps(part + 32, odd[m][0]);
                    _mm512_storeu_ps(part + 48, odd[m][1]);
                }
            }
        }
        const int64_t n0 = p * PW;
        const __mmask16 m0 = laneMask(N - n0), m1 = laneMask(N - n0 - 16);
        const __m512 b0 = bias ? _mm512_maskz_loadu_ps(m0, bias + n0) : _mm512_setzero_ps();
        const __m512 b1 = bias ? _mm512_maskz_loadu_ps(m1, bias + n0 + 16) : _mm512_setzero_ps();
        for (int64_t m = 0; m < M; ++m) {
            const float* part = partial.data() + m * 64;
            __m512 v0 = _mm512_add_ps(_mm512_add_ps(_mm512_loadu_ps(part), _mm512_loadu_ps(part + 32)), b0);
            __m512 v1 = _mm512_add_ps(_mm512_add_ps(_mm512_loadu_ps(part + 16), _mm512_loadu_ps(part + 48)), b1);
            if (gelu) {
                v0 = gelu16(v0);
                v1 = gelu16(v1);
            }
            float* out = y + m * ldy + n0 - col0;
            if (residual) {
                v0 = _mm512_add_ps(_mm512_maskz_loadu_ps(m0, out), v0);
                v1 = _mm512_add_ps(_mm512_maskz_loadu_ps(m1, out + 16), v1);
            }
            _mm512_mask_storeu_ps(out, m0, v0);
            _mm512_mask_storeu_ps(out + 16, m1, v1);
        }
    }
}

// Panels per chunk of a matrix-vector loop: about 64 KB of weight, enough that a chunk
// outweighs handing it to another thread.
size_t gemvGrain(int64_t K) { return static_cast<size_t>(std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(1, K * PW / 2))); }

// One product of a tiled call: y [M, N] (+)= x w^T + bias.
struct TiledJob {
    const Weight* w;
    const float* bias;
    float* y;
    bool gelu, residual;
};

// Products of one input against several packed weights of the same depth in one parallel
// loop: the input is packed once and the tiles of all products share the threads.
// Tiles of up to 20 row panels x 4 weight panels (or as many as the caller asks) over the
// products of one tiled call, enough of them to keep every thread busy.
struct TilePlan {
    int64_t nbP = 4;
    std::vector<int64_t> firstTile;  // column tiles of the products, end to end
    int64_t nTiles = 0, mbP = 1, mTiles = 1;
    TilePlan(const TiledJob* jobs, size_t count, int64_t mPanels, int64_t columnPanels = 4) : nbP(columnPanels), firstTile(count + 1, 0) {
        for (size_t q = 0; q < count; ++q) firstTile[q + 1] = firstTile[q] + ((jobs[q].w->rows() + PW - 1) / PW + nbP - 1) / nbP;
        nTiles = firstTile[count];
        const int64_t want = static_cast<int64_t>(4 * ThreadPool::threadCount());
        const int64_t mWanted = std::max<int64_t>(1, (want + nTiles - 1) / nTiles);
        mbP = std::clamp<int64_t>((mPanels + mWanted - 1) / mWanted, 1, 20);
        mTiles = (mPanels + mbP - 1) / mbP;
    }
};

#ifdef SONAVEL_GEMM_AMX
// ---- AMX tiles ----
// Eight tiles of 16 rows x 64 bytes: 0-3 the sums of a 32 x 32 block (16 x 16 float32 each),
// 4-5 two A tiles of 16 rows x 16 pairs, 6-7 two B tiles of 16 pairs x 16 columns. The weights'
// bfloat16 pair panels ([K2][32 outputs][2]) are B tiles as they lie: pair row k2 of outputs
// 0-15 is the first 64 bytes of a 128-byte panel row. The input is rounded into row-major
// bfloat16, which is the A tile layout, its rows padded with zeros to a multiple of 32.
struct alignas(64) TileConfig {
    uint8_t palette = 1, startRow = 0;
    uint8_t reserved[14] = {};
    uint16_t colsb[16] = {};
    uint8_t rows[16] = {};
};
static_assert(sizeof(TileConfig) == 64);

void configureTiles() {
    TileConfig cfg;
    for (int t = 0; t < 8; ++t) {
        cfg.rows[t] = 16;
        cfg.colsb[t] = 64;
    }
    _tile_loadconfig(&cfg);
}

// Products of depth K (a multiple of 32) against bfloat16 pair panels on AMX tiles. The sums
// of each 32 x 32 block run over the whole depth inside the tiles, then go through the same
// stores as the vector kernels' (bias, GELU, residual).
void tiledProductsAmx(const float* x, int64_t M, int64_t K, const TiledJob* jobs, size_t count) {
    constexpr int64_t TR = 32;  // rows of a block (two A tiles)
    const int64_t K2 = K / 2, rowBlocks = (M + TR - 1) / TR, rowBytes = K2 * 4;
    auto& aBuf = callerBuffer(0);
    const size_t words = static_cast<size_t>(rowBlocks * TR * K2);
    if (aBuf.size() < words) aBuf.resize(words);
    uint32_t* a = reinterpret_cast<uint32_t*>(aBuf.data());
    ThreadPool::parallelFor(static_cast<size_t>(rowBlocks * TR), 16, [&](size_t r0, size_t r1) {
        for (int64_t r = static_cast<int64_t>(r0); r < static_cast<int64_t>(r1); ++r) {
            uint32_t* dst = a + r * K2;
            if (r >= M) {
                std::memset(dst, 0, static_cast<size_t>(rowBytes));
                continue;
            }
            const float* src = x + r * K;
            for (int64_t k = 0; k < K; k += 32)
                _mm512_storeu_si512(dst + k / 2, (__m512i)_mm512_cvtne2ps_pbh(_mm512_loadu_ps(src + k + 16), _mm512_loadu_ps(src + k)));
        }
    });
    const TilePlan plan(jobs, count, rowBlocks);
    const int64_t nbP = plan.nbP, mbP = plan.mbP, nTiles = plan.nTiles;
    const std::vector<int64_t>& firstTile = plan.firstTile;
    ThreadPool::parallelFor(static_cast<size_t>(plan.mTiles * nTiles), 1, [&](size_t t0, size_t t1) {
        alignas(64) float sums[TR * PW];
        configureTiles();
        for (size_t t = t0; t < t1; ++t) {
            const int64_t column = static_cast<int64_t>(t) % nTiles;
            const size_t q = static_cast<size_t>(std::upper_bound(firstTile.begin(), firstTile.end(), column) - firstTile.begin() - 1);
            const TiledJob& job = jobs[q];
            const int64_t N = job.w->rows(), nPanels = (N + PW - 1) / PW;
            const uint32_t* panels = reinterpret_cast<const uint32_t*>(job.w->panels());
            const int64_t i0 = static_cast<int64_t>(t) / nTiles * mbP, i1 = std::min(rowBlocks, i0 + mbP);
            const int64_t j0 = (column - firstTile[q]) * nbP, j1 = std::min(nPanels, j0 + nbP);
            for (int64_t j = j0; j < j1; ++j) {
                const uint32_t* panel = panels + j * K2 * PW;
                for (int64_t i = i0; i < i1; ++i) {
                    const uint32_t* rows = a + i * TR * K2;
                    _tile_zero(0);
                    _tile_zero(1);
                    _tile_zero(2);
                    _tile_zero(3);
                    for (int64_t k2 = 0; k2 < K2; k2 += 16) {
                        _tile_loadd(4, rows + k2, rowBytes);
                        _tile_loadd(5, rows + 16 * K2 + k2, rowBytes);
                        _tile_loadd(6, panel + k2 * PW, PW * 4);
                        _tile_loadd(7, panel + k2 * PW + 16, PW * 4);
                        _tile_dpbf16ps(0, 4, 6);
                        _tile_dpbf16ps(1, 4, 7);
                        _tile_dpbf16ps(2, 5, 6);
                        _tile_dpbf16ps(3, 5, 7);
                    }
                    _tile_stored(0, sums, PW * 4);
                    _tile_stored(1, sums + 16, PW * 4);
                    _tile_stored(2, sums + 16 * PW, PW * 4);
                    _tile_stored(3, sums + 16 * PW + 16, PW * 4);
                    for (int64_t h = 0; h < TR / MR + 1; ++h) {
                        // The block's rows through the vector kernels' store, MR at a time.
                        const int64_t row = i * TR + h * MR, left = std::min<int64_t>(MR, std::min(TR - h * MR, M - row));
                        if (left <= 0) break;
                        __m512 acc[MR][2];
                        for (int64_t r = 0; r < MR; ++r) {
                            const int64_t at = std::min<int64_t>(h * MR + r, TR - 1);
                            acc[r][0] = _mm512_load_ps(sums + at * PW);
                            acc[r][1] = _mm512_load_ps(sums + at * PW + 16);
                        }
                        const Out o{job.y + row * N + j * PW, N, left, std::min(PW, N - j * PW), job.residual,
                                    job.bias ? job.bias + j * PW : nullptr, job.gelu, nullptr};
                        storeTile(acc, o);
                    }
                }
            }
        }
        _tile_release();
    });
}
#endif

#ifdef SONAVEL_GEMM_BF16
// A depth block of the bfloat16 products is up to 640 pairs, the whole depth of 1,280: most
// products store each tile once, with no partial sums read back. Each row panel's block (30 KB)
// stays in L1 while the tile's weight panels (80 KB each) pass it from L2; the row panels go
// round outside.
constexpr int64_t kDepthBlockBf16 = 640;

const uint32_t* packRowsBf16(const float* x, int64_t M, int64_t K);
void multiplyPanelsBf16(const uint32_t* ap, int64_t M, int64_t K, const TiledJob* jobs, size_t count, uint32_t* pairs = nullptr);

// tiledProducts for weights packed as bfloat16 pairs: the input is rounded to bfloat16 once,
// and the weight panels feed the micro-kernel as they lie.
void tiledProductsBf16(const float* x, int64_t M, int64_t K, const TiledJob* jobs, size_t count) {
#ifdef SONAVEL_GEMM_AMX
    if (K % 32 == 0) {  // whole tiles of depth; other depths (a convolution's) take the vector kernel
        tiledProductsAmx(x, M, K, jobs, count);
        return;
    }
#endif
    multiplyPanelsBf16(packRowsBf16(x, M, K), M, K, jobs, count);
}

// x [M, K] in row panels of bfloat16 pairs, in the calling thread's first buffer.
const uint32_t* packRowsBf16(const float* x, int64_t M, int64_t K) {
    const int64_t mPanels = (M + MR - 1) / MR, K2 = (K + 1) / 2;
    auto& aBuf = callerBuffer(0);
    const size_t words = static_cast<size_t>(mPanels * K2 * MR);
    if (aBuf.size() < words) aBuf.resize(words);
    uint32_t* ap = reinterpret_cast<uint32_t*>(aBuf.data());
    ThreadPool::parallelFor(static_cast<size_t>(mPanels), static_cast<size_t>(std::max<int64_t>(1, 8192 / K)), [&](size_t b, size_t e) {
        for (int64_t p = static_cast<int64_t>(b); p < static_cast<int64_t>(e); ++p)
            packPanelBf16<MR>(x + p * MR * K, K, std::min(MR, M - p * MR), K, ap + p * K2 * MR);
    });
    return ap;
}

// The products of row panels ap (M rows of depth K) against the jobs' bfloat16 pair panels. With
// pairs, the one job's results go there as the next product's row panels instead of to its y;
// its depth must then be one block.
void multiplyPanelsBf16(const uint32_t* ap, int64_t M, int64_t K, const TiledJob* jobs, size_t count, uint32_t* pairs) {
    const int64_t mPanels = (M + MR - 1) / MR, K2 = (K + 1) / 2, KP = kDepthBlockBf16;
    if (pairs && (count != 1 || K2 > KP)) throw std::logic_error("multiplyPanelsBf16: pairs out of more than one product or depth block");
    const TilePlan plan(jobs, count, mPanels);
    const int64_t nbP = plan.nbP, mbP = plan.mbP, nTiles = plan.nTiles;
    const std::vector<int64_t>& firstTile = plan.firstTile;
    ThreadPool::parallelFor(static_cast<size_t>(plan.mTiles * nTiles), 1, [&](size_t t0, size_t t1) {
        for (size_t t = t0; t < t1; ++t) {
            const int64_t column = static_cast<int64_t>(t) % nTiles;
            const size_t q = static_cast<size_t>(std::upper_bound(firstTile.begin(), firstTile.end(), column) - firstTile.begin() - 1);
            const TiledJob& job = jobs[q];
            const int64_t N = job.w->rows(), nPanels = (N + PW - 1) / PW;
            const uint32_t* panels = reinterpret_cast<const uint32_t*>(job.w->panels());
            const int64_t i0 = static_cast<int64_t>(t) / nTiles * mbP, i1 = std::min(mPanels, i0 + mbP);
            const int64_t j0 = (column - firstTile[q]) * nbP, j1 = std::min(nPanels, j0 + nbP);
            for (int64_t k0 = 0; k0 < K2; k0 += KP) {
                const int64_t kp = std::min(KP, K2 - k0);
                for (int64_t i = i0; i < i1; ++i)
                    for (int64_t j = j0; j < j1; ++j) {
                        Out o{job.y + i * MR * N + j * PW, N, std::min(MR, M - i * MR), std::min(PW, N - j * PW), k0 > 0 || job.residual,
                              job.bias && k0 == 0 ? job.bias + j * PW : nullptr, job.gelu && k0 + kp >= K2, nullptr};
                        if (pairs) {
                            const int64_t N2 = (N + 1) / 2;
                            microBf16ToPairs(ap + i * K2 * MR, panels + j * K2 * PW, kp, o, pairs + (i * N2 + j * PW / 2) * MR, N2 - j * PW / 2);
                        } else {
                            microBf16<MR, kWeightsAhead>(ap + (i * K2 + k0) * MR, MR, panels + (j * K2 + k0) * PW, kp, o);
                        }
                    }
            }
        }
    });
}
#endif

void tiledProducts(const float* x, int64_t M, int64_t K, const TiledJob* jobs, size_t count) {
    bool bf16 = false;
    for (size_t q = 0; q < count; ++q) {
        if (q > 0 && jobs[q].w->bf16() != bf16) throw std::invalid_argument("products of bfloat16 and float16 weights in one loop");
        bf16 = jobs[q].w->bf16();
    }
    if (bf16) {
#ifdef SONAVEL_GEMM_BF16
        tiledProductsBf16(x, M, K, jobs, count);
        return;
#else
        throw std::logic_error("this build has no bfloat16 product");
#endif
    }
    // The input, once, in panels of MR rows [K][MR] (zero rows pad the last).
    const int64_t mPanels = (M + MR - 1) / MR;
    auto& aBuf = callerBuffer(0);
    if (aBuf.size() < static_cast<size_t>(mPanels * K * MR)) aBuf.resize(static_cast<size_t>(mPanels * K * MR));
    float* ap = aBuf.data();
    ThreadPool::parallelFor(static_cast<size_t>(mPanels), static_cast<size_t>(std::max<int64_t>(1, 8192 / K)), [&](size_t b, size_t e) {
        for (int64_t p = static_cast<int64_t>(b); p < static_cast<int64_t>(e); ++p) {
            float* dst = ap + p * K * MR;
            const int64_t rows = std::min(MR, M - p * MR);
            if (rows == MR) {
                // The panel written in order, its twelve rows read side by side.
                const float* src = x + p * MR * K;
                for (int64_t k = 0; k < K; ++k)
#pragma GCC unroll 12
                    for (int64_t i = 0; i < MR; ++i) dst[k * MR + i] = src[i * K + k];
                continue;
            }
            for (int64_t i = 0; i < rows; ++i) {
                const float* src = x + (p * MR + i) * K;
                for (int64_t k = 0; k < K; ++k) dst[k * MR + i] = src[k];
            }
            for (int64_t i = rows; i < MR; ++i)
                for (int64_t k = 0; k < K; ++k) dst[k * MR + i] = 0.0f;
        }
    });
    // The weight block of one depth step is converted once for the tile's rows and stays in L2;
    // each row panel's block stays in L1 while the tile's weight panels stream past it. Tiles of
    // eight weight panels: an input block, which comes from L3 or memory, serves 256 columns
    // before it is fetched again. Every output sums its depth blocks in the same order as before.
    const TilePlan plan(jobs, count, mPanels, 8);
    const int64_t nbP = plan.nbP, mbP = plan.mbP, nTiles = plan.nTiles;
    const std::vector<int64_t>& firstTile = plan.firstTile;
    ThreadPool::parallelFor(static_cast<size_t>(plan.mTiles * nTiles), 1, [&](size_t t0, size_t t1) {
        thread_local std::vector<float> bBuf;
        bBuf.resize(static_cast<size_t>(nbP * KC * NR));
        for (size_t t = t0; t < t1; ++t) {
            const int64_t column = static_cast<int64_t>(t) % nTiles;
            const size_t q = static_cast<size_t>(std::upper_bound(firstTile.begin(), firstTile.end(), column) - firstTile.begin() - 1);
            const TiledJob& job = jobs[q];
            const int64_t N = job.w->rows(), nPanels = (N + PW - 1) / PW;
            const uint16_t* panels = job.w->panels();
            const int64_t i0 = static_cast<int64_t>(t) / nTiles * mbP, i1 = std::min(mPanels, i0 + mbP);
            const int64_t j0 = (column - firstTile[q]) * nbP, j1 = std::min(nPanels, j0 + nbP);
            for (int64_t k0 = 0; k0 < K; k0 += KC) {
                const int64_t kc = std::min(KC, K - k0);
                for (int64_t j = j0; j < j1; ++j) halfBlockToFloat(panels + (j * K + k0) * PW, bBuf.data() + (j - j0) * KC * NR, kc * PW);
                // The next depth block's weights are fetched into L2 a share at a row panel, so
                // its conversion does not wait for memory.
                const int64_t lines = (std::min(KC, K - k0 - kc) * PW * static_cast<int64_t>(sizeof(uint16_t)) + 63) / 64;
                const int64_t share = lines / (i1 - i0) + 1;  // lines of each panel per row panel
                for (int64_t i = i0; i < i1; ++i) {
                    for (int64_t j = j0; j < j1; ++j) {
                        const char* next = reinterpret_cast<const char*>(panels + (j * K + k0 + kc) * PW);
                        for (int64_t l = (i - i0) * share; l < std::min((i - i0 + 1) * share, lines); ++l) _mm_prefetch(next + l * 64, _MM_HINT_T1);
                    }
                    for (int64_t j = j0; j < j1; ++j) {
                        const float* bp = bBuf.data() + (j - j0) * KC * NR;
                        Out o{job.y + i * MR * N + j * PW, N, std::min(MR, M - i * MR), std::min(PW, N - j * PW), k0 > 0 || job.residual,
                              job.bias && k0 == 0 ? job.bias + j * PW : nullptr, job.gelu && k0 + kc >= K, nullptr};
                        microTo(ap + (i * K + k0) * MR, MR, bp, kc, o);
                    }
                }
            }
        }
    });
}

}  // namespace

void packedLinear(const float* x, int64_t M, const Weight& w, const float* bias, float* y, bool gelu = false, bool residual = false);

void packedLinear(const float* x, int64_t M, const Weight& w, const float* bias, float* y, bool gelu, bool residual) {
    const int64_t N = w.rows(), K = w.depth();
    if (M <= 0 || N <= 0) return;
    if (M <= 4 && !residual && !w.bf16()) {
        const uint16_t* panels = w.panels();
        const int64_t nPanels = (N + PW - 1) / PW;
        ThreadPool::parallelFor(static_cast<size_t>(nPanels), gemvGrain(K), [&](size_t p0, size_t p1) {
            gemvPanels(x, M, K, panels, N, static_cast<int64_t>(p0), static_cast<int64_t>(p1), bias, y, N, 0, gelu);
        });
        return;
    }
    if (gelu && residual) {
        // The tiles' stores add what y holds before the activation; the residual comes after it.
        std::vector<float> activated(static_cast<size_t>(M * N));
        const TiledJob job{&w, bias, activated.data(), true, false};
        tiledProducts(x, M, K, &job, 1);
        for (size_t i = 0; i < activated.size(); ++i) y[i] += activated[i];
        return;
    }
    const TiledJob job{&w, bias, y, gelu, residual};
    tiledProducts(x, M, K, &job, 1);
}

void packedLinears(const float* x, int64_t M, const PackedProduct* products, size_t count) {
    if (M <= 0 || count == 0) return;
    const int64_t K = products[0].w->depth();
    std::vector<TiledJob> jobs;
    for (size_t i = 0; i < count; ++i) {
        if (products[i].w->depth() != K) throw std::invalid_argument("packedLinears: products of different depths");
        jobs.push_back({products[i].w, products[i].bias, products[i].y, false, false});
    }
    if (M <= 4) {
        for (const auto& j : jobs) packedLinear(x, M, *j.w, j.bias, j.y);
        return;
    }
    tiledProducts(x, M, K, jobs.data(), jobs.size());
}

#if defined(SONAVEL_GEMM_BF16) && !defined(SONAVEL_GEMM_AMX)
// y [M, d] += GELU(x w1^T + b1) w2^T + b2 with the hidden rows kept as bfloat16 pairs: the first
// product's tiles store them as the second's row panels, the same pairs the second would round
// from float32 rows twice their size written and read back. The tile layout of AMX takes rows
// as they lie, so that path multiplies in two steps.
bool feedForward(const float* x, int64_t M, const Weight& w1, const float* b1, const Weight& w2, const float* b2, float* y) {
    const int64_t K = w1.depth(), H = w1.rows();
    if (!w1.bf16() || !w2.bf16() || w2.depth() != H || (K + 1) / 2 > kDepthBlockBf16) return false;
    if (M <= 0) return true;
    const int64_t mPanels = (M + MR - 1) / MR, H2 = (H + 1) / 2;
    auto& hBuf = callerBuffer(1);
    const size_t words = static_cast<size_t>(mPanels * H2 * MR);
    if (hBuf.size() < words) hBuf.resize(words);
    uint32_t* hidden = reinterpret_cast<uint32_t*>(hBuf.data());
    const TiledJob up{&w1, b1, nullptr, true, false}, down{&w2, b2, y, false, true};
    multiplyPanelsBf16(packRowsBf16(x, M, K), M, K, &up, 1, hidden);
    multiplyPanelsBf16(hidden, M, H, &down, 1);
    return true;
}
#endif

void packedSteps(int64_t M, const StepProduct* products, size_t count) {
    if (M <= 0 || count == 0) return;
    for (size_t i = 0; i < count; ++i)
        if (products[i].w->bf16()) throw std::invalid_argument("packedSteps reads float16 panels");
    std::vector<int64_t> starts(count + 1, 0);
    for (size_t i = 0; i < count; ++i) starts[i + 1] = starts[i] + (products[i].w->rows() + PW - 1) / PW;
    // A chunk's work grows with the rows; aim at ~64 KB of weight per row and chunk.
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
    if (count == 0) return;
    if (std::any_of(products, products + count, [](const PackedVector& p) { return p.w->bf16(); })) {
        for (size_t i = 0; i < count; ++i) packedLinear(products[i].x, 1, *products[i].w, products[i].bias, products[i].y);
        return;
    }
    std::vector<int64_t> starts(count + 1, 0);
    for (size_t i = 0; i < count; ++i) starts[i + 1] = starts[i] + (products[i].w->rows() + PW - 1) / PW;
    ThreadPool::parallelFor(static_cast<size_t>(starts[count]), gemvGrain(products[0].w->depth()), [&](size_t r0, size_t r1) {
        for (size_t i = 0; i < count; ++i) {
            const int64_t b = std::max<int64_t>(static_cast<int64_t>(r0), starts[i]) - starts[i];
            const int64_t e = std::min<int64_t>(static_cast<int64_t>(r1), starts[i + 1]) - starts[i];
            const auto& p = products[i];
            if (b < e) gemvPanels(p.x, 1, p.w->depth(), p.w->panels(), p.w->rows(), b, e, p.bias, p.y, p.w->rows(), 0, false);
        }
    });
}

void packedRows(const float* x, const Weight& w, const float* bias, int64_t r0, int64_t r1, float* y) {
    if (r0 >= r1) return;
    if (w.bf16()) {
        const int64_t K = w.depth();
        for (int64_t n = r0; n < r1; ++n) {
            float acc = bias ? bias[n] : 0.0f;
            for (int64_t k = 0; k < K; ++k) acc += x[k] * w.at(static_cast<size_t>(n * K + k));
            y[n] = acc;
        }
        return;
    }
    const int64_t p0 = r0 / PW, p1 = (r1 + PW - 1) / PW;
    thread_local std::vector<float> tmp;
    tmp.resize(static_cast<size_t>((p1 - p0) * PW));
    gemvPanels(x, 1, w.depth(), w.panels(), w.rows(), p0, p1, bias, tmp.data(), 0, p0 * PW, false);
    std::copy(tmp.begin() + (r0 - p0 * PW), tmp.begin() + (r1 - p0 * PW), y + r0);
}

#ifdef SONAVEL_GEMM_BF16
// attention in bfloat16 pair products: keys and queries paired along channels, probabilities
// and values along positions; scores, softmax and sums in float32.
void attentionBf16(const float* q, const float* k, const float* v, int64_t Tq, int64_t Tk, int64_t d, int64_t heads, float* out) {
    const int64_t dh = d / heads, dh2 = (dh + 1) / 2, Tk2 = (Tk + 1) / 2;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const int64_t tPanels = (Tk + MR - 1) / MR, cPanels = (dh + NR - 1) / NR;
    auto& kBuf = callerBuffer(1);
    auto& vBuf = callerBuffer(2);
    const size_t kSize = static_cast<size_t>(tPanels * dh2 * MR), vSize = static_cast<size_t>(cPanels * Tk2 * NR);
    if (kBuf.size() < kSize * static_cast<size_t>(heads)) kBuf.resize(kSize * static_cast<size_t>(heads));
    if (vBuf.size() < vSize * static_cast<size_t>(heads)) vBuf.resize(vSize * static_cast<size_t>(heads));
    ThreadPool::parallelFor(static_cast<size_t>(heads), 1, [&](size_t h0, size_t h1) {
        for (int64_t h = static_cast<int64_t>(h0); h < static_cast<int64_t>(h1); ++h) {
            uint32_t* kp = reinterpret_cast<uint32_t*>(kBuf.data()) + static_cast<size_t>(h) * kSize;
            for (int64_t p = 0; p < tPanels; ++p)
                packPanelBf16<MR>(k + p * MR * d + h * dh, d, std::min(MR, Tk - p * MR), dh, kp + p * dh2 * MR);
            uint32_t* vp = reinterpret_cast<uint32_t*>(vBuf.data()) + static_cast<size_t>(h) * vSize;
            for (int64_t p = 0; p < cPanels; ++p) {
                const int64_t cols = std::min(NR, dh - p * NR);
                const __mmask16 m0 = laneMask(cols), m1 = laneMask(cols - 16);
                for (int64_t t2 = 0; t2 < Tk2; ++t2) {
                    uint32_t* dst = vp + (p * Tk2 + t2) * NR;
                    const float* even = v + (2 * t2) * d + h * dh + p * NR;
                    const bool hasOdd = 2 * t2 + 1 < Tk;
                    const __m512 o0 = hasOdd ? _mm512_maskz_loadu_ps(m0, even + d) : _mm512_setzero_ps();
                    const __m512 o1 = hasOdd ? _mm512_maskz_loadu_ps(m1, even + d + 16) : _mm512_setzero_ps();
                    _mm512_storeu_si512(dst, pairLanes(_mm512_maskz_loadu_ps(m0, even), o0));
                    _mm512_storeu_si512(dst + 16, pairLanes(_mm512_maskz_loadu_ps(m1, even + 16), o1));
                }
            }
        }
    });
    const int64_t qBlocks = (Tq + NR - 1) / NR;
    ThreadPool::parallelFor(static_cast<size_t>(heads * qBlocks), 1, [&](size_t t0, size_t t1) {
        thread_local std::vector<float> s;
        thread_local std::vector<uint32_t> qT, s2;
        alignas(64) float inverse[NR];
        qT.resize(static_cast<size_t>(dh2 * NR));
        s.resize(static_cast<size_t>((tPanels * MR + 1) * NR));
        s2.resize(static_cast<size_t>((Tk2 + 1) * NR));
        for (size_t t = t0; t < t1; ++t) {
            const int64_t h = static_cast<int64_t>(t) / qBlocks, q0 = static_cast<int64_t>(t) % qBlocks * NR;
            const int64_t nq = std::min(NR, Tq - q0);
            packPanelBf16<NR>(q + q0 * d + h * dh, d, nq, dh, qT.data(), scale);
            const uint32_t* kp = reinterpret_cast<const uint32_t*>(kBuf.data()) + static_cast<size_t>(h) * kSize;
            __m512 mx[2] = {_mm512_set1_ps(-INFINITY), _mm512_set1_ps(-INFINITY)};
            for (int64_t p = 0; p < tPanels; ++p) {
                __m512 acc[MR][2];
                accumulateBf16(kp + p * dh2 * MR, MR, qT.data(), dh2, acc);
                storeScores(acc, s.data() + p * MR * NR, std::min(MR, Tk - p * MR), mx[0], mx[1]);
            }
            // Probabilities paired along positions, [Tk2][32 queries], each query's sum applied
            // to its output row.
            softmaxColumnsToPairs(s.data(), Tk, mx, s2.data(), inverse);
            const uint32_t* vp = reinterpret_cast<const uint32_t*>(vBuf.data()) + static_cast<size_t>(h) * vSize;
            // 32 queries are 12 + 12 + 8 rows: the last panel multiplies only the rows it has.
            for (int64_t i = 0; i * MR < nq; ++i)
                for (int64_t p = 0; p < cPanels; ++p) {
                    const int64_t rows = std::min(MR, nq - i * MR);
                    Out o{out + (q0 + i * MR) * d + h * dh + p * NR, d, rows, std::min(NR, dh - p * NR), false, nullptr, false,
                          inverse + i * MR};
                    const uint32_t* a = s2.data() + i * MR;
                    if (rows > 8) microBf16(a, NR, vp + p * Tk2 * NR, Tk2, o);
                    else if (rows > 4) microBf16<8>(a, NR, vp + p * Tk2 * NR, Tk2, o);
                    else microBf16<4>(a, NR, vp + p * Tk2 * NR, Tk2, o);
                }
        }
    });
}
#endif

void attention(const float* q, const float* k, const float* v, int64_t Tq, int64_t Tk, int64_t d, int64_t heads, float* out, bool bf16) {
    if (Tq <= 0 || heads <= 0) return;
    if (Tk <= 0) {  // nothing to attend to: no weighted values (and no sums to divide by)
        std::fill(out, out + Tq * d, 0.0f);
        return;
    }
    if (bf16) {
#ifdef SONAVEL_GEMM_BF16
        attentionBf16(q, k, v, Tq, Tk, d, heads, out);
        return;
#else
        throw std::logic_error("this build has no bfloat16 product");
#endif
    }
    const int64_t dh = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const int64_t tPanels = (Tk + MR - 1) / MR, cPanels = (dh + NR - 1) / NR;
    // Per head: keys in panels of MR positions [dh][MR], values in panels of NR channels [Tk][NR].
    auto& kBuf = callerBuffer(1);
    auto& vBuf = callerBuffer(2);
    const size_t kSize = static_cast<size_t>(tPanels * dh * MR), vSize = static_cast<size_t>(cPanels * Tk * NR);
    if (kBuf.size() < kSize * static_cast<size_t>(heads)) kBuf.resize(kSize * static_cast<size_t>(heads));
    if (vBuf.size() < vSize * static_cast<size_t>(heads)) vBuf.resize(vSize * static_cast<size_t>(heads));
    ThreadPool::parallelFor(static_cast<size_t>(heads), 1, [&](size_t h0, size_t h1) {
        for (int64_t h = static_cast<int64_t>(h0); h < static_cast<int64_t>(h1); ++h) {
            float* kp = kBuf.data() + static_cast<size_t>(h) * kSize;
            for (int64_t p = 0; p < tPanels; ++p) {
                float* dst = kp + p * dh * MR;
                for (int64_t i = 0; i < MR; ++i) {
                    const int64_t t = p * MR + i;
                    for (int64_t c = 0; c < dh; ++c) dst[c * MR + i] = t < Tk ? k[t * d + h * dh + c] : 0.0f;
                }
            }
            float* vp = vBuf.data() + static_cast<size_t>(h) * vSize;
            for (int64_t p = 0; p < cPanels; ++p) {
                const int64_t cols = std::min(NR, dh - p * NR);
                for (int64_t t = 0; t < Tk; ++t) {
                    float* dst = vp + (p * Tk + t) * NR;
                    const float* src = v + t * d + h * dh + p * NR;
                    for (int64_t j = 0; j < cols; ++j) dst[j] = src[j];
                    for (int64_t j = cols; j < NR; ++j) dst[j] = 0.0f;
                }
            }
        }
    });
    // Blocks of NR queries per head: scores transposed [Tk][NR], softmax down each column,
    // then out rows = probabilities x values.
    const int64_t qBlocks = (Tq + NR - 1) / NR;
    ThreadPool::parallelFor(static_cast<size_t>(heads * qBlocks), 1, [&](size_t t0, size_t t1) {
        thread_local std::vector<float> qT, s;
        alignas(64) float inverse[NR];
        qT.resize(static_cast<size_t>(dh * NR));
        s.resize(static_cast<size_t>((tPanels * MR + 1) * NR));  // one spare row: the last row panel reads past its 32 lanes
        for (size_t t = t0; t < t1; ++t) {
            const int64_t h = static_cast<int64_t>(t) / qBlocks, q0 = static_cast<int64_t>(t) % qBlocks * NR;
            const int64_t nq = std::min(NR, Tq - q0);
            for (int64_t c = 0; c < dh; ++c)
                for (int64_t j = 0; j < NR; ++j) qT[c * NR + j] = j < nq ? q[(q0 + j) * d + h * dh + c] * scale : 0.0f;
            const float* kp = kBuf.data() + static_cast<size_t>(h) * kSize;
            __m512 mx0 = _mm512_set1_ps(-INFINITY), mx1 = mx0;
            for (int64_t p = 0; p < tPanels; ++p) {
                __m512 acc[MR][2];
                accumulateTile(kp + p * dh * MR, MR, qT.data(), dh, acc);
                storeScores(acc, s.data() + p * MR * NR, std::min(MR, Tk - p * MR), mx0, mx1);
            }
            // exp(score - max) in place; each query's 1 / sum is applied to its output row.
            softmaxColumns(s.data(), Tk, mx0, mx1, inverse);
            const float* vp = vBuf.data() + static_cast<size_t>(h) * vSize;
            for (int64_t i = 0; i * MR < nq; ++i)
                for (int64_t p = 0; p < cPanels; ++p) {
                    const int64_t rows = std::min(MR, nq - i * MR);
                    Out o{out + (q0 + i * MR) * d + h * dh + p * NR, d, rows, std::min(NR, dh - p * NR), false, nullptr, false,
                          inverse + i * MR};
                    const float* a = s.data() + i * MR;
                    if (rows > 8) microTo(a, NR, vp + p * Tk * NR, Tk, o);
                    else if (rows > 4) microTo<8>(a, NR, vp + p * Tk * NR, Tk, o);
                    else microTo<4>(a, NR, vp + p * Tk * NR, Tk, o);
                }
        }
    });
}

#pragma GCC diagnostic pop

void tile(const float* x, int64_t K, const Weight& w, const float* bias, float* y, int64_t ldy, int64_t m0, int64_t m1, int64_t n0,
          int64_t n1) {
    Source b;
    if (w.dtype() == DType::Float16) b.f16 = w.half();
    else b.f32 = w.f32();
    b.strideN = K;
    run(x, K, b, y, ldy, m0, m1, n0, n1, K, 1.0f, bias, false);
}

void product(const float* a, int64_t lda, const float* b, int64_t strideN, int64_t strideK, float* c, int64_t ldc, int64_t M,
             int64_t N, int64_t K, float alpha, bool accumulate) {
    Source src;
    src.f32 = b;
    src.strideN = strideN;
    src.strideK = strideK;
    // The output rows are addressed from row 0 of `c`.
    for (int64_t n0 = 0; n0 < N; n0 += 256) run(a, lda, src, c, ldc, 0, M, n0, std::min(N, n0 + 256), K, alpha, nullptr, accumulate);
}

const Kernels table = {
#if defined(SONAVEL_GEMM_AMX)
    kernels::Path::Amx, true,
#elif defined(SONAVEL_GEMM_BF16)
    kernels::Path::Avx512Bf16, true,
#else
    kernels::Path::Avx512, false,
#endif
    packedLinear, packedLinears, packedSteps, packedVectors, packedRows, tile, product, attention,
#if defined(SONAVEL_GEMM_BF16) && !defined(SONAVEL_GEMM_AMX)
    feedForward,
#else
    nullptr,
#endif
};
