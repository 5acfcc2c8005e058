#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace narvox::logits {

// The numeric kernels behind the filters and the sampler. Logits are one contiguous row of
// 16-bit floats (the last dimension of a [1, 1, V] array).

inline constexpr uint16_t kHalfNegativeInfinity = 0xFC00;

float halfToFloat(uint16_t bits);
uint16_t floatToHalf(float value);

// Writes -inf at `index` when it lies inside the row.
void suppress(uint16_t* row, size_t count, int64_t index);
// Writes -inf over [begin, end), clamped to the row.
void suppressRange(uint16_t* row, size_t count, int64_t begin, int64_t end);

// log(sum(exp(x))) over a row of 16-bit logits, computed in single precision.
float logSumExp(const uint16_t* row, size_t count);

// The timestamp probability-mass rule: after a log-softmax rounded to 16 bits, is the
// log-sum-exp of the entries from `offset` on strictly above the largest entry before it?
bool timestampMassAboveText(const uint16_t* row, size_t count, size_t offset);

struct Pick {
    int64_t token = 0;
    float logProb = 0;
};

// Greedy choice at temperature 0 (no random draw), otherwise a draw among the top-k of the
// temperature-scaled softmax: the first position whose running sum reaches u * total.
// `uniform` yields numbers in [0, 1) and is called once per draw above temperature 0.
Pick sample(const uint16_t* row, size_t count, float temperature, int64_t topK,
            const std::function<double()>& uniform);

}  // namespace narvox::logits
