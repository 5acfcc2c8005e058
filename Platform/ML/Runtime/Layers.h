#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Tensor.h"

namespace platform::runtime {

// The weights of one bundle, looked up by name and checked against the shape the
// architecture needs. Faults name the weights file.
class WeightSet {
public:
    WeightSet(std::map<std::string, Weight> weights, std::filesystem::path file);

    const Weight& get(const std::string& name, const std::vector<int64_t>& shape) const;
    // A small weight (bias, norm) as float32.
    std::vector<float> vector(const std::string& name, int64_t size) const;
    bool has(const std::string& name) const { return weights_.count(name) != 0; }
    size_t byteSize() const;
    const std::filesystem::path& file() const { return file_; }
    const std::map<std::string, Weight>& all() const { return weights_; }
    // Packs the float16 matrices that only products read (names ending in one of the
    // suffixes) into panels, in bfloat16 pairs when bf16; see Weight::packPanels.
    void packForProducts(const std::vector<std::string>& suffixes, bool bf16 = false);

private:
    std::map<std::string, Weight> weights_;
    std::filesystem::path file_;
};

// y = x W^T + b over rows; W stays as loaded.
class Linear {
public:
    Linear() = default;
    Linear(const WeightSet& w, const std::string& prefix, int64_t in, int64_t out, bool bias = true);
    void forward(const float* x, int64_t rows, float* y) const;
    int64_t in() const { return in_; }
    int64_t out() const { return out_; }
    const Weight& weight() const { return *weight_; }
    const float* bias() const { return bias_.empty() ? nullptr : bias_.data(); }

private:
    const Weight* weight_ = nullptr;
    std::vector<float> bias_;
    int64_t in_ = 0, out_ = 0;
};

class LayerNorm {
public:
    LayerNorm() = default;
    LayerNorm(const WeightSet& w, const std::string& prefix, int64_t d, float eps = 1e-5f);
    void forward(const float* x, int64_t rows, float* y) const;

private:
    std::vector<float> gamma_, beta_;
    int64_t d_ = 0;
    float eps_ = 1e-5f;
};

// 1-d convolution with "same"-style zero padding, as im2col + one product.
class Conv1d {
public:
    Conv1d() = default;
    Conv1d(const WeightSet& w, const std::string& prefix, int64_t in, int64_t out, int64_t kernel, int64_t stride, int64_t padding);
    // x is [T, in] (time-major); returns [T_out, out], through the exact GELU when gelu.
    Tensor forward(const Tensor& x, bool gelu = false) const;
    int64_t outputLength(int64_t t) const { return (t + 2 * padding_ - kernel_) / stride_ + 1; }

private:
    const Weight* weight_ = nullptr;  // [out, in, kernel], read as the matrix [out, in*kernel]
    std::vector<float> bias_;
    int64_t in_ = 0, out_ = 0, kernel_ = 1, stride_ = 1, padding_ = 0;
};

// Query/key/value/output projections of one attention (key without bias, as Whisper has it).
struct AttentionWeights {
    AttentionWeights() = default;
    AttentionWeights(const WeightSet& w, const std::string& prefix, int64_t d);
    Linear q, k, v, out;
};

// Working memory of the encoder's blocks, made once per window and reused by every block.
struct EncoderWorkspace {
    std::vector<float> h, q, k, v, hidden;
    void reserve(int64_t rows, int64_t d, int64_t ffn);
};

// Two-layer GELU feed-forward.
struct FeedForward {
    FeedForward() = default;
    FeedForward(const WeightSet& w, const std::string& prefix, int64_t d, int64_t hidden);
    // x [rows, d] -> adds the block's output into x.
    void addTo(Tensor& x, const LayerNorm& norm) const;
    void addTo(Tensor& x, const LayerNorm& norm, EncoderWorkspace& ws) const;
    Linear fc1, fc2;
};

// Pre-norm transformer block without masks (the audio encoder's).
struct EncoderBlock {
    EncoderBlock() = default;
    EncoderBlock(const WeightSet& w, const std::string& prefix, int64_t d, int64_t heads, int64_t hidden);
    void forward(Tensor& x) const;
    void forward(Tensor& x, EncoderWorkspace& ws) const;
    LayerNorm attnNorm, mlpNorm;
    AttentionWeights attn;
    FeedForward mlp;
    int64_t heads = 1;
};

}  // namespace platform::runtime
