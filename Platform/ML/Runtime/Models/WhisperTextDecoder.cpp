#include "Platform/ML/Runtime/Models/WhisperTextDecoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>

#include "Platform/ML/Runtime/Bundle/Safetensors.h"
#include "Platform/ML/Runtime/Layers/StepAttention.h"
#include "Platform/ML/Runtime/Ops/Elementwise.h"
#include "Platform/ML/Runtime/Ops/Gemm.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform::runtime {

WhisperTextDecoder::WhisperTextDecoder(const WhisperDims& dims, WeightSet weights) : dims_(dims), weights_(std::move(weights)) {
    const int64_t d = dims_.n_text_state;
    const std::string where = "Invalid model.json in " + weights_.file().parent_path().string() + ": ";
    if (d <= 0 || dims_.n_text_head <= 0 || d % dims_.n_text_head != 0 || dims_.n_text_layer <= 0 || dims_.n_vocab <= 0 ||
        dims_.n_text_ctx <= 0 || dims_.kv_cache_length <= 0 || dims_.n_audio_ctx <= 0 || dims_.n_audio_state <= 0 ||
        dims_.n_text_ffn <= 0)
        throw BundleError(where + "inconsistent decoder dimensions");
    // Callers size the key and value caches by this; positions past the text context are never written.
    if (dims_.kv_cache_length > dims_.n_text_ctx)
        throw BundleError(where + "kv_cache_length " + std::to_string(dims_.kv_cache_length) + " exceeds n_text_ctx " +
                          std::to_string(dims_.n_text_ctx));
    // Each step keeps a row of the encoder's positions for every listed head: a head listed
    // over and over would take gigabytes a step, and no model repeats one.
    std::set<std::pair<int64_t, int64_t>> listed;
    for (const auto& [layer, head] : dims_.alignment_heads) {
        const std::string named = "alignment head (" + std::to_string(layer) + ", " + std::to_string(head) + ")";
        if (layer < 0 || layer >= dims_.n_text_layer || head < 0 || head >= dims_.n_text_head)
            throw BundleError(where + named + " does not exist");
        if (!listed.emplace(layer, head).second) throw BundleError(where + named + " is listed twice");
    }
    // The encoder output's keys and values are projected once per window, 1500 rows at a time:
    // bound by arithmetic as the encoder is, so in its precision. The steps read float16 panels.
    weights_.packForProducts({"encoder_attn.k_proj.weight", "encoder_attn.v_proj.weight"},
                             gemm::precision() == gemm::Precision::BFloat16);
    weights_.packForProducts({"_proj.weight", "fc1.weight", "fc2.weight", "embed_tokens.weight"});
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
        layer.cross.k = Linear(weights_, p + ".encoder_attn.k_proj", dims_.n_audio_state, d, false);
        layer.cross.v = Linear(weights_, p + ".encoder_attn.v_proj", dims_.n_audio_state, d);
        layer.cross.out = Linear(weights_, p + ".encoder_attn.out_proj", d, d);
        layer.mlp = FeedForward(weights_, p + ".", d, dims_.n_text_ffn);
        layers_.push_back(std::move(layer));
    }
    finalNorm_ = LayerNorm(weights_, "decoder.layer_norm", d);
}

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

std::vector<FeatureSpec> WhisperTextDecoder::outputs() const {
    const int64_t E = dims_.n_text_layer * dims_.n_text_state;
    std::vector<FeatureSpec> out = {{"logits", DType::Float16, {1, 1, dims_.n_vocab}},
                                    {"key_cache_updates", DType::Float16, {1, E, 1, 1}},
                                    {"value_cache_updates", DType::Float16, {1, E, 1, 1}}};
    if (!dims_.alignment_heads.empty()) out.push_back({"alignment_heads_weights", DType::Float16, {1, dims_.n_audio_ctx}});
    return out;
}

size_t WhisperTextDecoder::CrossKV::bytes() const {
    size_t n = source.size();
    for (const auto& k : keys) n += k.size() * 2;
    for (const auto& v : values) n += v.size() * 2;
    return n;
}

size_t WhisperTextDecoder::crossCacheEntries() { return std::max<size_t>(4, 2 * ThreadPool::threadCount()); }

void WhisperTextDecoder::trimCrossCache() const {
    crossCache_.remove_if([](const std::shared_ptr<const CrossKV>& e) { return e->owned && e->owner.expired(); });
    while (crossCache_.size() > crossCacheEntries()) crossCache_.pop_back();
}

size_t WhisperTextDecoder::cacheBytes() const {
    std::lock_guard lock(cacheMutex_);
    trimCrossCache();
    size_t n = 0;
    for (const auto& e : crossCache_) n += e->bytes();
    return n;
}

void WhisperTextDecoder::releaseCrossCache() const {
    std::list<std::shared_ptr<const CrossKV>> gone;
    std::lock_guard lock(cacheMutex_);
    gone.swap(crossCache_);
}

namespace {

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

}  // namespace

std::shared_ptr<const WhisperTextDecoder::CrossKV> WhisperTextDecoder::crossKV(const ArrayRef& enc) const {
    const size_t bytes = enc.count() * dtypeSize(enc.dtype);
    std::vector<unsigned char> gathered;
    const unsigned char* key = static_cast<const unsigned char*>(enc.data);
    if (!isDense(enc)) {
        gathered = denseBytes(enc);
        key = gathered.data();
    }
    // The windows' steps come back from a batch together and each compares megabytes here: the
    // comparisons run outside the lock, or the windows would queue for it one after another
    // before joining the next batch.
    std::vector<std::shared_ptr<const CrossKV>> entries;
    {
        std::lock_guard lock(cacheMutex_);
        // A finished window's keys and values (tens of megabytes at the default model's size)
        // go as soon as its array does, rather than when newer windows push them out.
        trimCrossCache();
        entries.assign(crossCache_.begin(), crossCache_.end());
    }
    for (const auto& e : entries) {
        if (e->dtype != enc.dtype || e->source.size() != bytes || std::memcmp(e->source.data(), key, bytes) != 0) continue;
        std::lock_guard lock(cacheMutex_);
        const auto it = std::find(crossCache_.begin(), crossCache_.end(), e);
        if (it != crossCache_.end()) crossCache_.erase(it);
        crossCache_.push_front(e);
        trimCrossCache();
        return e;
    }
    // A new window: project it once for every layer (outside the lock; a concurrent first
    // step of the same window may do the same work, and either result serves).
    auto entry = std::make_shared<CrossKV>();
    entry->dtype = enc.dtype;
    entry->source.assign(key, key + bytes);
    entry->owner = enc.owner;
    // The caller holds its array during the step: an owner expired now was never given (raw
    // memory), and such an entry waits to be pushed out as before.
    entry->owned = !enc.owner.expired();
    const int64_t W = dims_.n_audio_ctx, da = dims_.n_audio_state, d = dims_.n_text_state;
    Tensor x({W, da});
    std::vector<float> row(static_cast<size_t>(W));
    for (int64_t c = 0; c < da; ++c) {
        enc.load(c * enc.strides[1], enc.strides[3], W, row.data());
        for (int64_t t = 0; t < W; ++t) x.row(t)[c] = row[t];
    }
    Tensor projected({W, d});
    for (const auto& layer : layers_) {
        std::vector<uint16_t> k(crossKeysSize(W, d)), v(static_cast<size_t>(W * d));
        layer.cross.k.forward(x.data(), W, projected.data());
        packCrossKeys(projected.data(), W, d, dims_.n_text_head, k.data());
        layer.cross.v.forward(x.data(), W, projected.data());
        packCrossValues(projected.data(), W, d, dims_.n_text_head, v.data());
        entry->keys.push_back(std::move(k));
        entry->values.push_back(std::move(v));
    }
    std::lock_guard lock(cacheMutex_);
    crossCache_.push_front(entry);
    trimCrossCache();
    return entry;
}

void WhisperTextDecoder::predict(const std::map<std::string, ArrayRef>& in, const OutputAllocator& allocate) const {
    const auto specs = inputs();
    const ArrayRef& ids = input(in, specs[0]);
    const ArrayRef& cacheLength = input(in, specs[1]);
    const ArrayRef& keyCache = input(in, specs[2]);
    const ArrayRef& valueCache = input(in, specs[3]);
    const ArrayRef& updateMask = input(in, specs[4]);
    const ArrayRef& encoderOutput = input(in, specs[5]);
    const ArrayRef& paddingMask = input(in, specs[6]);

    const int64_t S = dims_.kv_cache_length;
    const float token = ids.get(0), position = cacheLength.get(0);
    if (!(token >= 0 && token < static_cast<float>(dims_.n_vocab)))
        throw std::invalid_argument("Input 'input_ids' holds token " + std::to_string(token) + ", outside the vocabulary of " +
                                    std::to_string(dims_.n_vocab));
    if (!(position >= 0 && position < static_cast<float>(dims_.n_text_ctx)))
        throw std::invalid_argument("Input 'cache_length' is " + std::to_string(position) + ", outside 0.." +
                                    std::to_string(dims_.n_text_ctx - 1));

    Step step;
    step.token = static_cast<int64_t>(token);
    step.position = static_cast<int64_t>(position);
    step.pad.resize(static_cast<size_t>(S));
    for (int64_t s = 0; s < S; ++s) {
        if (updateMask.get(s * updateMask.strides[1]) != 0.0f) step.marked.push_back(s);
        step.pad[s] = paddingMask.get(s * paddingMask.strides[1]);
    }
    step.cross = crossKV(encoderOutput);
    step.keyCache = keyCache;
    step.valueCache = valueCache;

    const auto outSpecs = outputs();
    step.logits = allocate(outSpecs[0].name, outSpecs[0].dtype, outSpecs[0].shape);
    step.keyOut = allocate(outSpecs[1].name, outSpecs[1].dtype, outSpecs[1].shape);
    step.valueOut = allocate(outSpecs[2].name, outSpecs[2].dtype, outSpecs[2].shape);
    if (!dims_.alignment_heads.empty()) step.alignment = allocate(outSpecs[3].name, outSpecs[3].dtype, outSpecs[3].shape);

    submit(step);
    if (step.error) std::rethrow_exception(step.error);
}

void WhisperTextDecoder::submit(Step& step) const {
    std::unique_lock lock(batchMutex_);
    pending_.push_back(&step);
    batchWake_.notify_all();
    while (!step.done) {
        if (running_) {
            batchWake_.wait(lock);
            continue;
        }
        // This caller leads the next batch. The windows of the last batch are choosing their
        // next tokens: give them a moment to join the ones that waited while it ran, so a
        // batch split in two (windows arriving while another batch runs) joins up again
        // rather than the halves alternating for the rest of their windows. A window that has
        // left (finished, or encoding its next window) costs that moment once, after which
        // fewer are expected. On a busy machine the windows often take over 2 ms to come back.
        running_ = true;
        batchWake_.wait_for(lock, std::chrono::milliseconds(5), [&] { return pending_.size() >= expected_; });
        std::vector<Step*> batch;
        while (!pending_.empty() && batch.size() < kMaxBatch) {
            batch.push_back(pending_.front());
            pending_.pop_front();
        }
        if (batch.size() > 1) batchedSteps_.fetch_add(batch.size());
        lock.unlock();
        std::exception_ptr error;
        try {
            run(batch);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        for (Step* s : batch) {
            if (error) s->error = error;
            s->done = true;
        }
        expected_ = std::clamp<size_t>(pending_.size() + batch.size(), 1, kMaxBatch);
        running_ = false;
        batchWake_.notify_all();
    }
}

void WhisperTextDecoder::run(const std::vector<Step*>& batch) const {
    const int64_t B = static_cast<int64_t>(batch.size());
    const int64_t d = dims_.n_text_state, H = dims_.n_text_head, S = dims_.kv_cache_length, W = dims_.n_audio_ctx;
    const int64_t F = dims_.n_text_ffn, V = dims_.n_vocab;
    auto rows = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n)); };
    std::vector<float> x = rows(B * d), h = rows(B * d), q = rows(B * d), kNew = rows(B * d), vNew = rows(B * d), att = rows(B * d),
                       hidden = rows(B * F);
    for (int64_t b = 0; b < B; ++b) {
        const Step& st = *batch[static_cast<size_t>(b)];
        tokens_->rowsToFloat(st.token, st.token + 1, x.data() + b * d);
        positions_->rowsToFloat(st.position, st.position + 1, h.data() + b * d);
        ops::addInPlace(x.data() + b * d, h.data() + b * d, static_cast<size_t>(d));
    }

    // What the attentions read of each window: its caches, and its encoder output's keys and
    // values per layer.
    std::vector<StepCache> caches;
    for (const Step* st : batch) caches.push_back({&st->keyCache, &st->valueCache, &st->marked, st->pad.data()});
    std::vector<const uint16_t*> keys(batch.size()), values(batch.size());
    // Each alignment head's cross-attention row per step, summed in a fixed order at the end
    // so the result does not depend on which thread ran which head.
    std::vector<std::vector<std::vector<float>>> headWeights(static_cast<size_t>(B),
                                                             std::vector<std::vector<float>>(dims_.alignment_heads.size()));

    for (int64_t l = 0; l < dims_.n_text_layer; ++l) {
        const Layer& layer = layers_[static_cast<size_t>(l)];
        // Self-attention over the S cache columns, this token's key/value in the marked ones.
        layer.selfNorm.forward(x.data(), B, h.data());
        projectSteps(B, {{&layer.self.q, h.data(), q.data()}, {&layer.self.k, h.data(), kNew.data()}, {&layer.self.v, h.data(), vNew.data()}});
        stepSelfAttention(q.data(), kNew.data(), vNew.data(), caches.data(), B, d, H, l, S, att.data());
        for (int64_t b = 0; b < B; ++b) {
            const Step& st = *batch[static_cast<size_t>(b)];
            st.keyOut.store(l * d * st.keyOut.strides[1], st.keyOut.strides[1], d, kNew.data() + b * d);
            st.valueOut.store(l * d * st.valueOut.strides[1], st.valueOut.strides[1], d, vNew.data() + b * d);
        }
        projectSteps(B, {{&layer.self.out, att.data(), x.data(), false, true}});

        // Cross-attention over each window's precomputed keys and values.
        layer.crossNorm.forward(x.data(), B, h.data());
        projectSteps(B, {{&layer.cross.q, h.data(), q.data()}});
        for (int64_t b = 0; b < B; ++b) {
            keys[static_cast<size_t>(b)] = batch[static_cast<size_t>(b)]->cross->keys[static_cast<size_t>(l)].data();
            values[static_cast<size_t>(b)] = batch[static_cast<size_t>(b)]->cross->values[static_cast<size_t>(l)].data();
        }
        stepCrossAttention(q.data(), keys.data(), values.data(), B, d, H, W, att.data(),
                           [&](int64_t b, int64_t head, const std::vector<float>& weights) {
            for (size_t a = 0; a < dims_.alignment_heads.size(); ++a)
                if (dims_.alignment_heads[a] == std::pair<int64_t, int64_t>(l, head)) headWeights[static_cast<size_t>(b)][a] = weights;
        });
        projectSteps(B, {{&layer.cross.out, att.data(), x.data(), false, true}});

        layer.mlpNorm.forward(x.data(), B, h.data());
        projectSteps(B, {{&layer.mlp.fc1, h.data(), hidden.data(), true, false}});
        projectSteps(B, {{&layer.mlp.fc2, hidden.data(), x.data(), false, true}});
    }
    finalNorm_.forward(x.data(), B, h.data());
    std::vector<float> logits = rows(B * V);
    if (tokens_->packed()) {
        const gemm::StepProduct out{h.data(), tokens_, nullptr, logits.data()};
        gemm::packedSteps(B, &out, 1);
    } else {
        for (int64_t b = 0; b < B; ++b) ops::linear(h.data() + b * d, 1, d, *tokens_, nullptr, logits.data() + b * V);
    }
    for (int64_t b = 0; b < B; ++b) {
        const Step& st = *batch[static_cast<size_t>(b)];
        st.logits.store(0, st.logits.strides[2], V, logits.data() + b * V);
        if (dims_.alignment_heads.empty()) continue;
        std::vector<float> alignment(static_cast<size_t>(W), 0.0f);
        for (const auto& row : headWeights[static_cast<size_t>(b)]) ops::addInPlace(alignment.data(), row.data(), alignment.size());
        const float inv = 1.0f / static_cast<float>(dims_.alignment_heads.size());
        for (float& a : alignment) a *= inv;
        st.alignment.store(0, st.alignment.strides[1], W, alignment.data());
    }
}

}  // namespace platform::runtime
