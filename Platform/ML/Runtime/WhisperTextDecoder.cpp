/*
 * Runs one step of a Whisper text decoder: one token and its position go in, and the logits for
 * the next token come out. The constructor checks the dimensions and binds the weights; predict
 * then takes a single vector through self-attention, cross-attention and a feed-forward block per
 * layer. The self-attention cache belongs to the caller, who passes it in and gets back just the
 * new key and value column. The encoder's keys and values are computed by crossKV once per audio
 * window and kept in a small cache under a mutex, the one state that calls to predict share.
 */
#include "Platform/ML/Runtime/WhisperTextDecoder.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "Platform/ML/Runtime/Gemm.h"
#include "Platform/ML/Runtime/Half.h"
#include "Platform/ML/Runtime/Ops.h"
#include "Platform/ML/Runtime/Safetensors.h"
#include "Platform/ML/Runtime/ThreadPool.h"

namespace platform::runtime {

// The dimensions are checked before a weight is looked up. The head count is tested ahead of the
// modulo, which would otherwise divide by zero, and predict relies on d splitting evenly into
// heads.
WhisperTextDecoder::WhisperTextDecoder(const WhisperDims& dims, WeightSet weights) : dims_(dims), weights_(std::move(weights)) {
    const int64_t d = dims_.n_text_state;
    const std::string where = "Invalid model.json in " + weights_.file().parent_path().string() + ": ";
    if (d <= 0 || dims_.n_text_head <= 0 || d % dims_.n_text_head != 0 || dims_.n_text_layer <= 0 || dims_.n_vocab <= 0 ||
        dims_.n_text_ctx <= 0 || dims_.kv_cache_length <= 0 || dims_.n_audio_ctx <= 0 || dims_.n_audio_state <= 0 ||
        dims_.n_text_ffn <= 0)
        throw BundleError(where + "inconsistent decoder dimensions");
    for (const auto& [layer, head] : dims_.alignment_heads)
        if (layer < 0 || layer >= dims_.n_text_layer || head < 0 || head >= dims_.n_text_head)
            throw BundleError(where + "alignment head (" + std::to_string(layer) + ", " + std::to_string(head) + ") does not exist");
    // The token embedding is on the list because predict also uses it as the output projection.
    weights_.packForProducts({"_proj.weight", "fc1.weight", "fc2.weight", "embed_tokens.weight"});
    // tokens_ and positions_ point to weights owned by weights_, so that set has to stay in place
    // for the decoder's lifetime.
    tokens_ = &weights_.get("decoder.embed_tokens.weight", {dims_.n_vocab, d});
    positions_ = &weights_.get("decoder.embed_positions.weight", {dims_.n_text_ctx, d});
    for (int64_t i = 0; i < dims_.n_text_layer; ++i) {
        const std::string p = "decoder.layers." + std::to_string(i);
        Layer layer;
        layer.selfNorm = LayerNorm(weights_, p + ".self_attn_layer_norm", d);
        layer.crossNorm = LayerNorm(weights_, p + ".encoder_attn_layer_norm", d);
        layer.mlpNorm = LayerNorm(weights_, p + ".final_layer_norm", d);
        layer.self = AttentionWeights(weights_, p + ".self_attn", d);
        layer.cross.q = Linear(weights_, p + ".encoder_attn.q_proj", d, d);
        // Keys and values read encoder features, n_audio_state wide, and map them to the decoder's
        // width; the query and output projections stay at d. The key projection has no bias.
        layer.cross.k = Linear(weights_, p + ".encoder_attn.k_proj", dims_.n_audio_state, d, false);
        layer.cross.v = Linear(weights_, p + ".encoder_attn.v_proj", dims_.n_audio_state, d);
        layer.cross.out = Linear(weights_, p + ".encoder_attn.out_proj", d, d);
        layer.mlp = FeedForward(weights_, p + ".", d, dims_.n_text_ffn);
        layers_.push_back(std::move(layer));
    }
    finalNorm_ = LayerNorm(weights_, "decoder.layer_norm", d);
}

// The caches stack all layers along one channel axis, so component c of layer l is channel l * d +
// c. With d = 384, layer 2 begins at channel 768. predict fetches the inputs by their index in
// this list, so the order matters.
std::vector<FeatureSpec> WhisperTextDecoder::inputs() const {
    const int64_t E = dims_.n_text_layer * dims_.n_text_state, S = dims_.kv_cache_length;
    return {{"input_ids", DType::Int32, {1}},
            {"cache_length", DType::Int32, {1}},
            {"key_cache", DType::Float16, {1, E, 1, S}},
            {"value_cache", DType::Float16, {1, E, 1, S}},
            {"kv_cache_update_mask", DType::Int32, {1, S}},
            {"encoder_output_embeds", DType::Float16, {1, dims_.n_audio_state, 1, dims_.n_audio_ctx}},
            {"decoder_key_padding_mask", DType::Float16, {1, S}}};
}

// The updates hold one column per step, not the whole cache. The alignment output has to stay
// last, because it is absent without alignment heads and predict addresses it as index 3.
std::vector<FeatureSpec> WhisperTextDecoder::outputs() const {
    const int64_t E = dims_.n_text_layer * dims_.n_text_state;
    std::vector<FeatureSpec> out = {{"logits", DType::Float16, {1, 1, dims_.n_vocab}},
                                    {"key_cache_updates", DType::Float16, {1, E, 1, 1}},
                                    {"value_cache_updates", DType::Float16, {1, E, 1, 1}}};
    if (!dims_.alignment_heads.empty()) out.push_back({"alignment_heads_weights", DType::Float16, {1, dims_.n_audio_ctx}});
    return out;
}

// Keys and values are 16-bit halves, hence two bytes each; source is already counted in bytes.
size_t WhisperTextDecoder::CrossKV::bytes() const {
    size_t n = source.size();
    for (const auto& k : keys) n += k.size() * 2;
    for (const auto& v : values) n += v.size() * 2;
    return n;
}

// Counts what the cache holds now. An entry that was evicted while a running step still uses it is
// not included.
size_t WhisperTextDecoder::cacheBytes() const {
    std::lock_guard lock(cacheMutex_);
    size_t n = 0;
    for (const auto& e : crossCache_) n += e->bytes();
    return n;
}

namespace {

// Checks for row-major order without gaps, going from the last axis to the first. The stride of an
// axis of length 1 is ignored, as it is never stepped along: shape [1, 384, 1, 1500] needs stride
// 1 on the last axis and 1500 on the second.
bool isDense(const ArrayRef& a) {
    int64_t expect = 1;
    for (size_t i = a.shape.size(); i-- > 0;) {
        if (a.shape[i] != 1 && a.strides[i] != expect) return false;
        expect *= a.shape[i];
    }
    return true;
}

// The encoder output's elements, dense, in its own element type: the identity of a window.
std::vector<unsigned char> denseBytes(const ArrayRef& a) {
    // Assumes the layout [1, C, 1, T] and copies element by element in C, T order. The result has
    // the same bytes as a dense array with the same content, so both find the same cache entry.
    const size_t esize = dtypeSize(a.dtype);
    std::vector<unsigned char> out(a.count() * esize);
    const int64_t C = a.shape[1], T = a.shape[3];
    for (int64_t c = 0; c < C; ++c)
        for (int64_t t = 0; t < T; ++t)
            std::memcpy(out.data() + static_cast<size_t>(c * T + t) * esize,
                        static_cast<const unsigned char*>(a.data) + static_cast<size_t>(c * a.strides[1] + t * a.strides[3]) * esize,
                        esize);
    return out;
}

// Outputs [r0, r1) of a projection of one row (a head's slice), on the calling thread.
void projectRows(const Linear& l, const float* x, int64_t r0, int64_t r1, float* y) {
    // Results go to y[n] with n counted from the start of the full output, not from r0. Heads can
    // thus fill separate slices of one shared buffer.
    const Weight& w = l.weight();
    if (w.packed()) {
        gemm::packedRows(x, w, l.bias(), r0, r1, y);
        return;
    }
    // Without a packed form, each weight row is expanded to floats first, as it may be stored as
    // float16.
    std::vector<float> row(static_cast<size_t>(l.in()));
    for (int64_t n = r0; n < r1; ++n) {
        w.rowsToFloat(n, n + 1, row.data());
        float acc = l.bias() ? l.bias()[n] : 0.0f;
        for (int64_t k = 0; k < l.in(); ++k) acc += row[k] * x[k];
        y[n] = acc;
    }
}

}  // namespace

// Finds an entry by comparing the encoder output's full contents, so a caller may reuse or move
// its buffer between steps. The shared pointer keeps the entry alive for the caller even if
// another thread evicts it meanwhile.
std::shared_ptr<const WhisperTextDecoder::CrossKV> WhisperTextDecoder::crossKV(const ArrayRef& enc) const {
    const size_t bytes = enc.count() * dtypeSize(enc.dtype);
    std::vector<unsigned char> gathered;
    const unsigned char* key = static_cast<const unsigned char*>(enc.data);
    // The copy is made only for arrays with gaps; gathered is declared outside the block because
    // key points into it until the end.
    if (!isDense(enc)) {
        gathered = denseBytes(enc);
        key = gathered.data();
    }
    {
        std::lock_guard lock(cacheMutex_);
        for (auto it = crossCache_.begin(); it != crossCache_.end(); ++it) {
            const auto& e = *it;
            // The type is compared as well, because equal bytes mean different numbers in
            // different element types.
            if (e->dtype == enc.dtype && e->source.size() == bytes && std::memcmp(e->source.data(), key, bytes) == 0) {
                // e refers to the list's own element, so the pointer is copied before erase
                // destroys it. Moving the hit to the front makes the back the least recently used
                // entry.
                auto found = e;
                crossCache_.erase(it);
                crossCache_.push_front(found);
                return found;
            }
        }
    }
    // A new window: project it once for every layer (outside the lock; a concurrent first
    // step of the same window may do the same work, and either result serves).
    auto entry = std::make_shared<CrossKV>();
    entry->dtype = enc.dtype;
    entry->source.assign(key, key + bytes);
    const int64_t W = dims_.n_audio_ctx, da = dims_.n_audio_state, d = dims_.n_text_state;
    Tensor x({W, da});
    std::vector<float> row(static_cast<size_t>(W));
    // Transposes the encoder output from channels first to one row per position, the form that the
    // projections take.
    for (int64_t c = 0; c < da; ++c) {
        enc.load(c * enc.strides[1], enc.strides[3], W, row.data());
        for (int64_t t = 0; t < W; ++t) x.row(t)[c] = row[t];
    }
    Tensor projected({W, d});
    for (const auto& layer : layers_) {
        std::vector<uint16_t> k(static_cast<size_t>(W * d)), v(static_cast<size_t>(W * d));
        layer.cross.k.forward(x.data(), W, projected.data());
        // Keys channel-major [d][W]: a head's scores are then multiply-adds along positions.
        std::vector<float> column(static_cast<size_t>(W));
        for (int64_t c = 0; c < d; ++c) {
            for (int64_t t = 0; t < W; ++t) column[t] = projected.row(t)[c];
            floatToHalf(column.data(), k.data() + c * W, static_cast<size_t>(W));
        }
        // projected is reused for the values, which works because the keys have already been
        // converted out of it. Values stay position-major, so a head's part of one position is
        // contiguous.
        layer.cross.v.forward(x.data(), W, projected.data());
        floatToHalf(projected.data(), v.data(), v.size());
        entry->keys.push_back(std::move(k));
        entry->values.push_back(std::move(v));
    }
    // The lookup is not repeated, so two threads that missed together may both insert the window.
    // A later search takes the first match, and the duplicate ages out at the back.
    std::lock_guard lock(cacheMutex_);
    crossCache_.push_front(entry);
    while (crossCache_.size() > kCrossCacheEntries) crossCache_.pop_back();
    return entry;
}

// The inputs are validated before outputs are allocated. Apart from crossKV's cache, all working
// memory is local to the call, so several predictions can run at once.
void WhisperTextDecoder::predict(const std::map<std::string, ArrayRef>& in, const OutputAllocator& allocate) const {
    const auto specs = inputs();
    const ArrayRef& ids = input(in, specs[0]);
    const ArrayRef& cacheLength = input(in, specs[1]);
    const ArrayRef& keyCache = input(in, specs[2]);
    const ArrayRef& valueCache = input(in, specs[3]);
    const ArrayRef& updateMask = input(in, specs[4]);
    const ArrayRef& encoderOutput = input(in, specs[5]);
    const ArrayRef& paddingMask = input(in, specs[6]);

    const int64_t d = dims_.n_text_state, H = dims_.n_text_head, dh = d / H, S = dims_.kv_cache_length, W = dims_.n_audio_ctx;
    const float token = ids.get(0), position = cacheLength.get(0);
    // Written as a negated range test, so a NaN, which fails both comparisons, is rejected too.
    if (!(token >= 0 && token < static_cast<float>(dims_.n_vocab)))
        throw std::invalid_argument("Input 'input_ids' holds token " + std::to_string(token) + ", outside the vocabulary of " +
                                    std::to_string(dims_.n_vocab));
    if (!(position >= 0 && position < static_cast<float>(dims_.n_text_ctx)))
        throw std::invalid_argument("Input 'cache_length' is " + std::to_string(position) + ", outside 0.." +
                                    std::to_string(dims_.n_text_ctx - 1));

    std::vector<int64_t> marked;  // the cache columns this token's key and value take
    std::vector<float> pad(static_cast<size_t>(S));
    // A non-zero mask entry marks a column. If none is marked, the new token gets no weight of its
    // own in self-attention and sees the cached columns alone. The padding values are added to the
    // scores before the softmax, so 0 keeps a column and a large negative number removes it.
    for (int64_t s = 0; s < S; ++s) {
        if (updateMask.get(s * updateMask.strides[1]) != 0.0f) marked.push_back(s);
        pad[s] = paddingMask.get(s * paddingMask.strides[1]);
    }

    // Held until the end of the step, because the attention loops read raw pointers into it.
    const auto cross = crossKV(encoderOutput);

    const auto outSpecs = outputs();
    ArrayRef logitsOut = allocate(outSpecs[0].name, outSpecs[0].dtype, outSpecs[0].shape);
    ArrayRef keyOut = allocate(outSpecs[1].name, outSpecs[1].dtype, outSpecs[1].shape);
    ArrayRef valueOut = allocate(outSpecs[2].name, outSpecs[2].dtype, outSpecs[2].shape);

    // Shared by the head tasks: each writes only the dh elements starting at its base in q, kNew,
    // vNew and att, so no locking is needed. Scores and scratch rows are created per task instead.
    std::vector<float> x(static_cast<size_t>(d)), h(static_cast<size_t>(d)), q(static_cast<size_t>(d)), kNew(static_cast<size_t>(d)),
        vNew(static_cast<size_t>(d)), att(static_cast<size_t>(d)), proj(static_cast<size_t>(d)),
        hidden(static_cast<size_t>(dims_.n_text_ffn));
    // The first vector is the token's embedding plus its position's; h is just scratch space here
    // and is overwritten by the first norm.
    tokens_->rowsToFloat(static_cast<int64_t>(token), static_cast<int64_t>(token) + 1, x.data());
    positions_->rowsToFloat(static_cast<int64_t>(position), static_cast<int64_t>(position) + 1, h.data());
    ops::addInPlace(x.data(), h.data(), x.size());

    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    // Each alignment head's cross-attention row, summed in a fixed order at the end so the
    // result does not depend on which thread ran which head.
    std::vector<std::vector<float>> headWeights(dims_.alignment_heads.size());

    for (int64_t l = 0; l < dims_.n_text_layer; ++l) {
        const Layer& layer = layers_[static_cast<size_t>(l)];
        // Self-attention over the S cache columns, this token's key/value in the marked ones.
        // Each head projects its own query, key and value rows and attends in one task, so a
        // layer's attention is one parallel loop.
        layer.selfNorm.forward(x.data(), 1, h.data());
        ThreadPool::parallelFor(static_cast<size_t>(H), 1, [&](size_t h0, size_t h1) {
            std::vector<float> scores(static_cast<size_t>(S)), row(static_cast<size_t>(S));
            for (size_t hh = h0; hh < h1; ++hh) {
                // With d = 384 and 6 heads, dh is 64 and head 2 covers elements 128 to 191.
                const int64_t base = static_cast<int64_t>(hh) * dh;
                projectRows(layer.self.q, h.data(), base, base + dh, q.data());
                projectRows(layer.self.k, h.data(), base, base + dh, kNew.data());
                projectRows(layer.self.v, h.data(), base, base + dh, vNew.data());
                std::fill(scores.begin(), scores.end(), 0.0f);
                for (int64_t c = 0; c < dh; ++c) {
                    // Cache channel of this component: for d = 384, layer 3, base 128 and c = 5,
                    // it is 1152 + 133 = 1285.
                    const int64_t ch = l * d + base + c;
                    const float qc = q[base + c] * scale;
                    // Half-precision columns that lie next to each other are accumulated directly;
                    // other types or strides are first loaded into row. Both branches add the same
                    // products.
                    if (keyCache.dtype == DType::Float16 && keyCache.strides[3] == 1) {
                        ops::axpyHalf(qc, static_cast<const uint16_t*>(keyCache.data) + ch * keyCache.strides[1], scores.data(),
                                      static_cast<size_t>(S));
                    } else {
                        keyCache.load(ch * keyCache.strides[1], keyCache.strides[3], S, row.data());
                        for (int64_t s = 0; s < S; ++s) scores[s] += qc * row[s];
                    }
                }
                // The caller's cache does not have this token's key yet, so the scores at the
                // marked columns are replaced by the query's product with the new key. Padding is
                // added afterwards and therefore applies to these columns too.
                float own = 0.0f;
                for (int64_t c = 0; c < dh; ++c) own += q[base + c] * kNew[base + c];
                for (int64_t s : marked) scores[s] = own * scale;
                for (int64_t s = 0; s < S; ++s) scores[s] += pad[s];
                ops::softmax(scores.data(), static_cast<size_t>(S));
                // The marked columns' share is taken out after the softmax and set to zero, so
                // whatever the value cache holds there does not count. With one marked column of
                // weight 0.3, the result is the sum over the other columns plus 0.3 * vNew.
                float ownWeight = 0.0f;
                for (int64_t s : marked) {
                    ownWeight += scores[s];
                    scores[s] = 0.0f;
                }
                for (int64_t c = 0; c < dh; ++c) {
                    const int64_t ch = l * d + base + c;
                    float acc;
                    if (valueCache.dtype == DType::Float16 && valueCache.strides[3] == 1) {
                        acc = ops::dotHalf(static_cast<const uint16_t*>(valueCache.data) + ch * valueCache.strides[1], scores.data(),
                                           static_cast<size_t>(S));
                    } else {
                        valueCache.load(ch * valueCache.strides[1], valueCache.strides[3], S, row.data());
                        acc = 0.0f;
                        for (int64_t s = 0; s < S; ++s) acc += scores[s] * row[s];
                    }
                    att[base + c] = acc + ownWeight * vNew[base + c];
                }
            }
        });
        // Stored only after the parallel loop has returned, when every head has filled its slice.
        // Layer l takes channels l * d up to (l + 1) * d.
        keyOut.store(l * d * keyOut.strides[1], keyOut.strides[1], d, kNew.data());
        valueOut.store(l * d * valueOut.strides[1], valueOut.strides[1], d, vNew.data());
        layer.self.out.forward(att.data(), 1, proj.data());
        ops::addInPlace(x.data(), proj.data(), x.size());

        // Cross-attention over the window's precomputed keys [d][W] and values [W][d], each
        // head with its own query rows.
        layer.crossNorm.forward(x.data(), 1, h.data());
        // Layer l's entries, in the order crossKV pushed them while walking layers_.
        const uint16_t* K = cross->keys[static_cast<size_t>(l)].data();
        const uint16_t* V = cross->values[static_cast<size_t>(l)].data();
        ThreadPool::parallelFor(static_cast<size_t>(H), 1, [&](size_t h0, size_t h1) {
            std::vector<float> scores(static_cast<size_t>(W)), acc(static_cast<size_t>(dh));
            for (size_t hh = h0; hh < h1; ++hh) {
                const int64_t base = static_cast<int64_t>(hh) * dh;
                projectRows(layer.cross.q, h.data(), base, base + dh, q.data());
                std::fill(scores.begin(), scores.end(), 0.0f);
                // Row base + c of K holds one key component for all W positions, so each pass adds
                // that component's contribution to all scores at once.
                for (int64_t c = 0; c < dh; ++c)
                    ops::axpyHalf(q[base + c] * scale, K + (base + c) * W, scores.data(), static_cast<size_t>(W));
                ops::softmax(scores.data(), static_cast<size_t>(W));
                std::fill(acc.begin(), acc.end(), 0.0f);
                // Adds up the head's slice of each position's value row, weighted by its score. No
                // padding is applied here: all W positions take part.
                for (int64_t t = 0; t < W; ++t) ops::axpyHalf(scores[t], V + t * d + base, acc.data(), static_cast<size_t>(dh));
                std::copy(acc.begin(), acc.end(), att.begin() + base);
                // Each listed head has its own slot in headWeights, so tasks never write to the
                // same vector. scores holds the softmax result at this point and is copied, since
                // the next head in the task overwrites it.
                for (size_t a = 0; a < dims_.alignment_heads.size(); ++a)
                    if (dims_.alignment_heads[a] == std::pair<int64_t, int64_t>(l, static_cast<int64_t>(hh)))
                        headWeights[a] = scores;
            }
        });
        layer.cross.out.forward(att.data(), 1, proj.data());
        ops::addInPlace(x.data(), proj.data(), x.size());

        // Like both attention parts, this block reads a normalised copy in h and adds its result
        // to the unnormalised x.
        layer.mlpNorm.forward(x.data(), 1, h.data());
        ops::linearGelu(h.data(), 1, d, layer.mlp.fc1.weight(), layer.mlp.fc1.bias(), hidden.data());
        layer.mlp.fc2.forward(hidden.data(), 1, proj.data());
        ops::addInPlace(x.data(), proj.data(), x.size());
    }
    finalNorm_.forward(x.data(), 1, h.data());
    std::vector<float> logits(static_cast<size_t>(dims_.n_vocab));
    // The token embedding doubles as the output matrix: each logit is the product of the final
    // state with that token's embedding row, without a bias.
    ops::linear(h.data(), 1, d, *tokens_, nullptr, logits.data());
    logitsOut.store(0, logitsOut.strides[2], dims_.n_vocab, logits.data());

    // The guard avoids a division by zero and matches outputs(), which lists a fourth output only
    // if alignment heads exist.
    if (!dims_.alignment_heads.empty()) {
        std::vector<float> alignment(static_cast<size_t>(W), 0.0f);
        for (const auto& row : headWeights) ops::addInPlace(alignment.data(), row.data(), alignment.size());
        // Taking the mean keeps the scale: each row sums to about 1 after its softmax, and so does
        // their average. With two heads, the sum is multiplied by 0.5.
        const float inv = 1.0f / static_cast<float>(dims_.alignment_heads.size());
        for (float& a : alignment) a *= inv;
        ArrayRef alignOut = allocate(outSpecs[3].name, outSpecs[3].dtype, outSpecs[3].shape);
        alignOut.store(0, alignOut.strides[1], W, alignment.data());
    }
}

}  // namespace platform::runtime
