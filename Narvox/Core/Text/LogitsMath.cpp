#include "Narvox/Core/Text/LogitsMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Platform/ML/Runtime/Ops/Half.h"

namespace narvox::logits {

float halfToFloat(uint16_t bits) {
    _Float16 h;
    std::memcpy(&h, &bits, sizeof h);
    return static_cast<float>(h);
}

uint16_t floatToHalf(float value) {
    const auto h = static_cast<_Float16>(value);
    uint16_t bits;
    std::memcpy(&bits, &h, sizeof bits);
    return bits;
}

void suppress(uint16_t* row, size_t count, int64_t index) {
    if (index >= 0 && static_cast<size_t>(index) < count) row[index] = kHalfNegativeInfinity;
}

void suppressRange(uint16_t* row, size_t count, int64_t begin, int64_t end) {
    const auto lo = static_cast<size_t>(std::clamp<int64_t>(begin, 0, static_cast<int64_t>(count)));
    const auto hi = static_cast<size_t>(std::clamp<int64_t>(end, 0, static_cast<int64_t>(count)));
    for (size_t i = lo; i < hi; ++i) row[i] = kHalfNegativeInfinity;
}

namespace {

// exp for x <= 0 written so the compiler can vectorise it: 2^n * p(r), r in [-ln2/2, ln2/2].
// -inf and anything below -87 come out as about 1e-38, which no sum notices.
inline float fastExp(float x) {
    x = x < -87.0f ? -87.0f : x;
    const float t = x * 1.44269504088896341f;
    // Round to nearest by the 1.5 * 2^23 trick (vectorises, unlike a library call).
    const float n = (t + 12582912.0f) - 12582912.0f;
    const float r = x - n * 0.693359375f + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const int32_t e = (static_cast<int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &e, sizeof scale);
    return p * scale;
}

void toFloat(const uint16_t* row, size_t count, float* out) { platform::runtime::halfToFloat(row, out, count); }

// A vocabulary-sized row a token: these loops take the widest vectors the processor has, in
// any build of the binary.
#define NARVOX_WIDEST_VECTORS __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

NARVOX_WIDEST_VECTORS float maxOf(const float* x, size_t count) {
    float m = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < count; ++i) m = std::max(m, x[i]);
    return m;
}

// Sum of exp(x - shift): blocks of 256 summed in sixteen single-precision lanes, the block sums
// folded in double, so a vocabulary-sized sum stays accurate to about one ulp.
NARVOX_WIDEST_VECTORS float sumExp(const float* x, size_t count, float shift) {
    constexpr size_t kLanes = 16, kBlock = 256;
    double total = 0;
    size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        float lanes[kLanes] = {};
        for (size_t j = 0; j < kBlock; j += kLanes)
            for (size_t k = 0; k < kLanes; ++k) lanes[k] += fastExp(x[i + j + k] - shift);
        float block = 0;
        for (float lane : lanes) block += lane;
        total += block;
    }
    for (; i < count; ++i) total += fastExp(x[i] - shift);
    return static_cast<float>(total);
}

thread_local std::vector<float> scratch;

float* scratchOf(size_t count) {
    if (scratch.size() < count) scratch.resize(count);
    return scratch.data();
}

}  // namespace

float logSumExp(const uint16_t* row, size_t count) {
    float* x = scratchOf(count);
    toFloat(row, count, x);
    const float m = maxOf(x, count);
    if (std::isinf(m)) return m;
    return m + std::log(sumExp(x, count, m));
}

bool timestampMassAboveText(const uint16_t* row, size_t count, size_t offset) {
    if (offset == 0 || offset >= count) return false;
    float* x = scratchOf(count);
    toFloat(row, count, x);
    const float m = maxOf(x, count);
    if (std::isinf(m) || std::isnan(m)) return false;
    const float lse = m + std::log(sumExp(x, count, m));
    // Rounding to 16 bits is monotonic, so the largest rounded text log-probability is the
    // rounded largest one.
    const float maxText = halfToFloat(floatToHalf(maxOf(x, offset) - lse));
    const size_t n = count - offset;
    std::vector<float> lp(n);
    for (size_t i = 0; i < n; ++i) lp[i] = halfToFloat(floatToHalf(x[offset + i] - lse));
    const float mt = maxOf(lp.data(), n);
    if (std::isinf(mt)) return false;
    const float timestamps = halfToFloat(floatToHalf(mt + std::log(sumExp(lp.data(), n, mt))));
    return maxText < timestamps;
}

Pick sample(const uint16_t* row, size_t count, float temperature, int64_t topK,
            const std::function<double()>& uniform) {
    Pick pick;
    if (count == 0) return pick;
    float* x = scratchOf(count);
    toFloat(row, count, x);
    if (temperature == 0) {
        size_t best = 0;
        for (size_t i = 1; i < count; ++i)
            if (x[i] > x[best]) best = i;
        const float m = x[best];
        pick.token = static_cast<int64_t>(best);
        pick.logProb = std::isinf(m) ? std::numeric_limits<float>::quiet_NaN()
                                     : std::log(1.0f / sumExp(x, count, m));
        return pick;
    }
    const float inv = 1.0f / temperature;
    for (size_t i = 0; i < count; ++i) x[i] *= inv;
    const float m = maxOf(x, count);
    const float total = sumExp(x, count, m);
    const size_t k = static_cast<size_t>(std::clamp<int64_t>(topK, 1, static_cast<int64_t>(count)));
    // Top k by a single pass with a small sorted list (largest first).
    std::vector<size_t> top;
    top.reserve(k + 1);
    for (size_t i = 0; i < count; ++i) {
        if (top.size() == k && !(x[i] > x[top.back()])) continue;
        auto at = std::upper_bound(top.begin(), top.end(), i, [&](size_t a, size_t b) { return x[a] > x[b]; });
        top.insert(at, i);
        if (top.size() > k) top.pop_back();
    }
    std::vector<float> values(top.size());
    float sum = 0;
    for (size_t j = 0; j < top.size(); ++j) {
        values[j] = fastExp(x[top[j]] - m) / total;
        sum += values[j];
    }
    const float threshold = static_cast<float>(uniform()) * sum;
    size_t chosen = 0;
    float running = 0;
    for (size_t j = 0; j < values.size(); ++j) {
        running += values[j];
        if (running >= threshold) {
            chosen = j;
            break;
        }
    }
    pick.token = static_cast<int64_t>(top[chosen]);
    pick.logProb = std::log(values[chosen]);
    return pick;
}

}  // namespace narvox::logits
