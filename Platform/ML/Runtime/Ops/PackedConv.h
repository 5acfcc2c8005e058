#pragma once

#include <cstdint>
#include <vector>

namespace platform::runtime {

// A 2-d convolution (1-d when the input has one row) whose weights are packed once at load.
// On the AVX2 and AVX-512 paths it runs as a direct product: the input is copied once into a
// zero-padded buffer split by column phase (so strided columns are contiguous), and the kernel
// reads each product column from it through a table of offsets: no im2col buffer (AVX2 copies
// one strip of columns at a time together, shared by all the calls on it). On the plain path it
// falls back to im2col + sgemm.
class PackedConv {
public:
    PackedConv() = default;
    // weights [cout, cin, kh, kw]
    PackedConv(const float* weights, int64_t cout, int64_t cin, int64_t kh, int64_t kw, int64_t strideH,
               int64_t strideW, int64_t padH, int64_t padW);

    int64_t outChannels() const { return cout_; }
    int64_t inChannels() const { return cin_; }
    int64_t outHeight(int64_t H) const { return (H + 2 * padH_ - kh_) / sH_ + 1; }
    int64_t outWidth(int64_t W) const { return (W + 2 * padW_ - kw_) / sW_ + 1; }
    // Multiply-accumulates of one run over an H x W input.
    double macs(int64_t H, int64_t W) const;

    // x [cin, H, W] -> y [cout, Ho, Wo], y = relu?(conv + bias[o] + residual); bias and residual
    // may be null. `parallel` spreads the work on the thread pool.
    void run(const float* x, int64_t H, int64_t W, const float* bias, const float* residual, bool relu, float* y,
             bool parallel = true) const;

private:
    void runDirect(bool avx512, const float* x, int64_t H, int64_t W, const float* bias, const float* residual, bool relu,
                   float* y, bool parallel) const;
    int64_t cout_ = 0, cin_ = 0, kh_ = 1, kw_ = 1, sH_ = 1, sW_ = 1, padH_ = 0, padW_ = 0;
    std::vector<float> weights_;  // as given, for the fallback
    std::vector<float> packed_;   // panels of 12 (or 8) output channels: [panel][cin * kh * kw][12]
};

}  // namespace platform::runtime
