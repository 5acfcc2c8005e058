/*
 * Runs a bidirectional LSTM layer in two stages. One product per direction first computes the
 * input's share of the gates for every step, then parallel tasks run the recurrence over groups of
 * sequences. The gates buffers carry the first stage into the second, so both products finish
 * before a task starts.
 */
#include "Platform/ML/Runtime/Layers/Lstm.h"

#include <algorithm>

#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/Recurrent.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform::runtime {

BidirectionalLstm::BidirectionalLstm(const WeightSet& w, const std::string& prefix, int64_t layer, int64_t in, int64_t hidden)
    : in_(in), hidden_(hidden) {
    const int64_t H = hidden, G = 4 * H;
    int dir = 0;
    for (const char* suffix : {"", "_reverse"}) {
        const std::string k = std::to_string(layer) + suffix;
        Direction& d = directions_[dir++];
        d.wih = w.get(prefix + ".weight_ih_l" + k, {G, in});
        d.whh = ops::packRecurrent(w.get(prefix + ".weight_hh_l" + k, {G, H}).toFloat().data(), H);
        d.bias = w.vector(prefix + ".bias_ih_l" + k, G);
        const auto bhh = w.vector(prefix + ".bias_hh_l" + k, G);
        // The two biases are added to the same gates, so their sum goes in once with the input
        // product.
        for (int64_t r = 0; r < G; ++r) d.bias[r] += bhh[r];
    }
}

void BidirectionalLstm::forward(const float* x, int64_t B, int64_t T, float* const gates[2], float* y) const {
    const int64_t H = hidden_, G = 4 * H, rows = B * T;
    const int64_t threads = static_cast<int64_t>(ThreadPool::threadCount());
    for (int dir = 0; dir < 2; ++dir) {
        const auto& p = directions_[dir];
        ops::linear(x, rows, in_, p.wih, p.bias.data(), gates[dir]);
    }
    // Sequences are independent: split them into groups, both directions at once; a group
    // takes one product per step for all its sequences.
    const int64_t groupSize = std::clamp<int64_t>((2 * B + threads - 1) / threads, 1, 12);
    // With B = 16 and 8 threads, a group holds (32 + 7) / 8 = 4 sequences, which makes 4 groups
    // and 8 tasks.
    const int64_t groups = (B + groupSize - 1) / groupSize;
    ThreadPool::parallelFor(static_cast<size_t>(2 * groups), 1, [&](size_t t0, size_t t1) {
        for (size_t t = t0; t < t1; ++t) {
            const int dir = static_cast<int>(t % 2);
            const int64_t b0 = static_cast<int64_t>(t / 2) * groupSize, n = std::min(groupSize, B - b0);
            const auto& p = directions_[dir];
            // Rows of y are 2H wide and the reverse direction starts H floats in, so tasks write
            // to separate places.
            ops::lstmDirection(gates[dir] + b0 * T * G, n, T, H, p.whh.data(), dir == 1, y + b0 * T * 2 * H + dir * H, 2 * H);
        }
    });
}

}  // namespace platform::runtime
