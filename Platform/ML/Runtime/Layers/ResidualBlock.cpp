/*
 * Builds residual blocks with their batch norms folded into the convolutions, so a forward pass
 * runs packed convolutions alone. Data moves between three buffers of the caller, and a pointer
 * swap can make the spare one the output.
 */
#include "Platform/ML/Runtime/Layers/ResidualBlock.h"

#include <cmath>
#include <utility>

namespace platform::runtime {

namespace {
// Rounds up: 7 and 8 both give 4.
int64_t halved(int64_t n) {
    return (n - 1) / 2 + 1;
}  // 3x3, stride 2, padding 1
}  // namespace

ConvBn::ConvBn(const WeightSet& w, const std::string& convName, const std::string& norm, int64_t in_, int64_t out_,
               int64_t kernel_, int64_t stride_)
    : in(in_), out(out_), kernel(kernel_), stride(stride_) {
    auto weight = w.get(convName + ".weight", {out, in, kernel, kernel}).toFloat();
    const auto gamma = w.vector(norm + ".weight", out), beta = w.vector(norm + ".bias", out);
    const auto mean = w.vector(norm + ".running_mean", out), var = w.vector(norm + ".running_var", out);
    bias.resize(static_cast<size_t>(out));
    const int64_t R = in * kernel * kernel;
    for (int64_t o = 0; o < out; ++o) {
        // The norm's (y - mean) * scale + beta is linear in y, so scale goes into the weights and
        // the rest into the bias. With gamma 2, variance 4, mean 3 and beta 1, scale is about 1
        // and the bias about -2.
        const double scale = gamma[o] / std::sqrt(static_cast<double>(var[o]) + 1e-5);
        for (int64_t r = 0; r < R; ++r) weight[o * R + r] = static_cast<float>(weight[o * R + r] * scale);
        bias[o] = static_cast<float>(beta[o] - mean[o] * scale);
    }
    conv = PackedConv(weight.data(), out, in, kernel, kernel, stride, stride, kernel / 2, kernel / 2);
}

double ConvBn::macs(int64_t H, int64_t W) const {
    const int64_t Ho = stride == 2 ? halved(H) : H, Wo = stride == 2 ? halved(W) : W;
    return static_cast<double>(out) * static_cast<double>(in * kernel * kernel) * static_cast<double>(Ho * Wo);
}

BasicBlock::BasicBlock(const WeightSet& w, const std::string& p, int64_t in, int64_t planes, int64_t stride)
    : conv1(w, p + ".conv1", p + ".bn1", in, planes, 3, stride), conv2(w, p + ".conv2", p + ".bn2", planes, planes, 3, 1),
      hasShortcut(stride != 1 || in != planes) {
    if (hasShortcut) shortcut = ConvBn(w, p + ".shortcut.0", p + ".shortcut.1", in, planes, 1, stride);
}

void BasicBlock::forward(float*& x, float* scratch, float*& spare, int64_t& H, int64_t& W) const {
    const int64_t Ho = conv1.conv.outHeight(H), Wo = conv1.conv.outWidth(W);
    // Writes to scratch because x is still needed for the shortcut.
    conv1.conv.run(x, H, W, conv1.bias.data(), nullptr, true, scratch);
    if (hasShortcut) {
        // The second convolution adds the shortcut in place.
        shortcut.conv.run(x, H, W, shortcut.bias.data(), nullptr, false, spare);
        conv2.conv.run(scratch, Ho, Wo, conv2.bias.data(), spare, true, spare);
        std::swap(x, spare);
    } else {
        // Without a shortcut the shape is unchanged, so the result can replace x, which is also
        // the term added.
        conv2.conv.run(scratch, Ho, Wo, conv2.bias.data(), x, true, x);
    }
    // Changed last, since the shortcut convolution above still takes the input's size.
    H = Ho, W = Wo;
}

}  // namespace platform::runtime
