/*
 * Looks up named weights with a shape check and builds the encoder's layers on top of them:
 * linear, layer norm, convolution, attention projections and feed-forward. Linear and Conv1d keep
 * pointers into the WeightSet for their matrices but own float32 copies of their biases, so the
 * set must outlive the layers. In an encoder block, the input is normalised, projected to q, k and
 * v, passed through attention and added back into x, after which the feed-forward does the same
 * with its own norm. Intermediate results live in an EncoderWorkspace that blocks can share one
 * after another, so concurrent calls need separate workspaces.
 */
#include "Platform/ML/Runtime/Layers.h"

#include "Platform/ML/Runtime/Gemm.h"
#include "Platform/ML/Runtime/Ops.h"
#include "Platform/ML/Runtime/Safetensors.h"

namespace platform::runtime {

WeightSet::WeightSet(std::map<std::string, Weight> weights, std::filesystem::path file)
    : weights_(std::move(weights)), file_(std::move(file)) {}

// The shape must match exactly, rank included: [1, 4] does not satisfy a request for [4]. The
// reference points into the map, and layers store its address.
const Weight& WeightSet::get(const std::string& name, const std::vector<int64_t>& shape) const {
    auto it = weights_.find(name);
    if (it == weights_.end()) throw BundleError("Invalid weights file " + file_.string() + ": missing tensor '" + name + "'");
    if (it->second.shape() != shape)
        throw BundleError("Invalid weights file " + file_.string() + ": tensor '" + name + "' has shape " +
                          shapeString(it->second.shape()) + ", expected " + shapeString(shape));
    return it->second;
}

std::vector<float> WeightSet::vector(const std::string& name, int64_t size) const { return get(name, {size}).toFloat(); }

// Packs in place, so addresses that layers already hold stay valid. For example, the suffix
// "q_proj.weight" selects "layers.0.self_attn.q_proj.weight". One-dimensional tensors such as
// biases are skipped even when their name matches.
void WeightSet::packForProducts(const std::vector<std::string>& suffixes, bool bf16) {
    for (auto& [name, w] : weights_) {
        if (w.shape().size() < 2) continue;
        // The size test guards the subtraction, which would wrap around for a name shorter than
        // the suffix. Stopping at the first match keeps a tensor that fits two suffixes from being
        // packed twice.
        for (const auto& suffix : suffixes)
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                if (bf16) w.packPanelsBf16();
                else w.packPanels();
                break;
            }
    }
}

size_t WeightSet::byteSize() const {
    size_t n = 0;
    for (const auto& [_, w] : weights_) n += w.byteSize();
    return n;
}

Linear::Linear(const WeightSet& w, const std::string& prefix, int64_t in, int64_t out, bool bias)
    : weight_(&w.get(prefix + ".weight", {out, in})), in_(in), out_(out) {
    // Without a bias the vector stays empty, which bias() reports as null.
    if (bias) bias_ = w.vector(prefix + ".bias", out);
}

void Linear::forward(const float* x, int64_t rows, float* y) const { ops::linear(x, rows, in_, *weight_, bias(), y); }

LayerNorm::LayerNorm(const WeightSet& w, const std::string& prefix, int64_t d, float eps)
    : gamma_(w.vector(prefix + ".weight", d)), beta_(w.vector(prefix + ".bias", d)), d_(d), eps_(eps) {}

void LayerNorm::forward(const float* x, int64_t rows, float* y) const {
    ops::layerNorm(x, rows, d_, gamma_.data(), beta_.data(), eps_, y);
}

Conv1d::Conv1d(const WeightSet& w, const std::string& prefix, int64_t in, int64_t out, int64_t kernel, int64_t stride, int64_t padding)
    : in_(in), kernel_(kernel), stride_(stride), padding_(padding) {
    weight_ = &w.get(prefix + ".weight", {out, in, kernel});
    bias_ = w.vector(prefix + ".bias", out);
    out_ = out;
}

// Lays out each output step's input window as one row, so the whole convolution becomes a single
// matrix product. With T = 3000, kernel 3, stride 2 and padding 1, outputLength gives (3000 + 2 -
// 3) / 2 + 1 = 1500 rows; row 0 starts at source step -1, which is skipped, so its cells must
// already be zero.
Tensor Conv1d::forward(const Tensor& x, bool gelu) const {
    const int64_t T = x.dim(0);
    const int64_t To = outputLength(T);
    const int64_t cols = in_ * kernel_;
    Tensor col({To, cols});
    for (int64_t t = 0; t < To; ++t) {
        float* row = col.row(t);
        for (int64_t k = 0; k < kernel_; ++k) {
            const int64_t src = t * stride_ + k - padding_;
            if (src < 0 || src >= T) continue;  // zero padding
            const float* xr = x.row(src);
            // Channel-major order matches the weight [out, in, kernel] read as [out, in * kernel].
            // With kernel 3, channel 1 at k = 2 lands in column 5.
            for (int64_t c = 0; c < in_; ++c) row[c * kernel_ + k] = xr[c];
        }
    }
    Tensor y({To, out_});
    if (gelu) ops::linearGelu(col.data(), To, cols, *weight_, bias_.data(), y.data());
    else ops::linear(col.data(), To, cols, *weight_, bias_.data(), y.data());
    return y;
}

AttentionWeights::AttentionWeights(const WeightSet& w, const std::string& prefix, int64_t d)
    : q(w, prefix + ".q_proj", d, d), k(w, prefix + ".k_proj", d, d, false), v(w, prefix + ".v_proj", d, d),
      out(w, prefix + ".out_proj", d, d) {}

FeedForward::FeedForward(const WeightSet& w, const std::string& prefix, int64_t d, int64_t hidden)
    : fc1(w, prefix + "fc1", d, hidden), fc2(w, prefix + "fc2", hidden, d) {}

// Buffers only grow, so they may be larger than needed and hold old values. Growing can
// reallocate, so take data pointers after this call.
void EncoderWorkspace::reserve(int64_t rows, int64_t d, int64_t ffn) {
    for (auto* b : {&h, &q, &k, &v})
        if (b->size() < static_cast<size_t>(rows * d)) b->resize(static_cast<size_t>(rows * d));
    if (hidden.size() < static_cast<size_t>(rows * ffn)) hidden.resize(static_cast<size_t>(rows * ffn));
}

void FeedForward::addTo(Tensor& x, const LayerNorm& norm) const {
    EncoderWorkspace ws;
    addTo(x, norm, ws);
}

// The norm writes to ws.h rather than x, because x must keep the residual that the second product
// adds to.
void FeedForward::addTo(Tensor& x, const LayerNorm& norm, EncoderWorkspace& ws) const {
    const int64_t rows = x.dim(0);
    ws.reserve(rows, x.dim(1), fc1.out());
    norm.forward(x.data(), rows, ws.h.data());
    ops::linearGelu(ws.h.data(), rows, fc1.in(), fc1.weight(), fc1.bias(), ws.hidden.data());
    ops::linearAdd(ws.hidden.data(), rows, fc2.in(), fc2.weight(), fc2.bias(), x.data());
}

// The feed-forward gets the prefix with a trailing dot because it appends "fc1" directly, giving
// "layers.0.fc1.weight" for prefix "layers.0".
EncoderBlock::EncoderBlock(const WeightSet& w, const std::string& prefix, int64_t d, int64_t heads_, int64_t hidden)
    : attnNorm(w, prefix + ".self_attn_layer_norm", d), mlpNorm(w, prefix + ".final_layer_norm", d),
      attn(w, prefix + ".self_attn", d), mlp(w, prefix + ".", d, hidden), heads(heads_) {}

void EncoderBlock::forward(Tensor& x) const {
    EncoderWorkspace ws;
    forward(x, ws);
}

void EncoderBlock::forward(Tensor& x, EncoderWorkspace& ws) const {
    const int64_t T = x.dim(0), d = x.dim(1);
    ws.reserve(T, d, mlp.fc1.out());
    float *h = ws.h.data(), *q = ws.q.data(), *k = ws.k.data(), *v = ws.v.data();
    attnNorm.forward(x.data(), T, h);
    // The joint product is used only when all three matrices are packed; otherwise each is
    // projected separately. Both branches fill the same q, k and v buffers from h.
    if (attn.q.weight().packed() && attn.k.weight().packed() && attn.v.weight().packed()) {
        const gemm::PackedProduct qkv[] = {
            {&attn.q.weight(), attn.q.bias(), q}, {&attn.k.weight(), attn.k.bias(), k}, {&attn.v.weight(), attn.v.bias(), v}};
        gemm::packedLinears(h, T, qkv, 3);
    } else {
        attn.q.forward(h, T, q);
        attn.k.forward(h, T, k);
        attn.v.forward(h, T, v);
    }
    // The attention multiplies in the precision the block's weights were packed for.
    ops::attention(q, k, v, T, T, d, heads, h, attn.q.weight().bf16());
    // By now h holds the attention output; overwriting the normalised input was fine because q, k
    // and v were already computed from it.
    ops::linearAdd(h, T, d, attn.out.weight(), attn.out.bias(), x.data());
    // Must come last: it normalises the x that attention has just updated, and reuses ws.h, whose
    // contents have been consumed by the line above.
    mlp.addTo(x, mlpNorm, ws);
}

}  // namespace platform::runtime
