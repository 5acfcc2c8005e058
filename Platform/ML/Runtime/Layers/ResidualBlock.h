#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Layers/WeightSet.h"
#include "Platform/ML/Runtime/Ops/PackedConv.h"

namespace platform::runtime {

// A square 2-d convolution without bias followed by a batch norm (running statistics), the
// norm folded into the convolution's weights and bias when loaded. Zero padding of kernel / 2.
struct ConvBn {
    ConvBn() = default;
    // Weights <conv>.weight [out, in, kernel, kernel]; <norm>.{weight, bias, running_mean, running_var} [out].
    ConvBn(const WeightSet& w, const std::string& conv, const std::string& norm, int64_t in, int64_t out, int64_t kernel,
           int64_t stride);
    // Multiply-accumulates over an input of H x W (stride 1 or 2).
    double macs(int64_t H, int64_t W) const;

    PackedConv conv;
    std::vector<float> bias;
    int64_t in = 0, out = 0, kernel = 3, stride = 1;
};

// A residual network's basic block: relu(bn(conv2(relu(bn(conv1(x))))) + shortcut(x)), where
// the shortcut is a 1x1 convolution with batch norm when the block changes width or stride,
// else x itself. Weights under <prefix>.{conv1, bn1, conv2, bn2, shortcut.0, shortcut.1}.
struct BasicBlock {
    BasicBlock() = default;
    BasicBlock(const WeightSet& w, const std::string& prefix, int64_t in, int64_t planes, int64_t stride);
    // x [in, H, W] -> [planes, Ho, Wo]; H and W become Ho and Wo. x and spare swap when the
    // output lands in spare; scratch and spare hold at least the block's output.
    void forward(float*& x, float* scratch, float*& spare, int64_t& H, int64_t& W) const;

    ConvBn conv1, conv2;
    bool hasShortcut = false;
    ConvBn shortcut;
};

}  // namespace platform::runtime
