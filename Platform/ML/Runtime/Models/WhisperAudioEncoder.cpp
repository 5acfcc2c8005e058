/*
 * Runs the audio half of the speech model: mel frames pass through two convolutions, gain position
 * embeddings, then go through the transformer blocks and a final normalisation. The constructor
 * checks the dimensions and binds the weights. Prediction turns the channel-first input into one
 * row per frame, calls encode, and turns the result back. Scratch memory is local to each call.
 */
#include "Platform/ML/Runtime/Models/WhisperAudioEncoder.h"

#include "Platform/ML/Runtime/Ops/Gemm.h"
#include "Platform/ML/Runtime/Ops/Elementwise.h"
#include "Platform/ML/Runtime/Bundle/Safetensors.h"

namespace platform::runtime {

WhisperAudioEncoder::WhisperAudioEncoder(const WhisperDims& dims, WeightSet weights) : dims_(dims), weights_(std::move(weights)) {
    const int64_t d = dims_.n_audio_state;
    // The heads split the state evenly, so d must be a multiple of their count: 384 with 6 heads
    // gives 64 each. Zero layers are accepted.
    if (d <= 0 || dims_.n_audio_head <= 0 || d % dims_.n_audio_head != 0 || dims_.n_audio_layer < 0 || dims_.n_audio_ctx <= 0 ||
        dims_.n_audio_ffn <= 0 || dims_.n_mels <= 0)
        throw BundleError("Invalid model.json in " + weights_.file().parent_path().string() + ": inconsistent encoder dimensions");
    // The encoder is bound by arithmetic: bfloat16 products where the processor has them.
    weights_.packForProducts({"conv1.weight", "conv2.weight", "_proj.weight", "fc1.weight", "fc2.weight"},
                             gemm::precision() == gemm::Precision::BFloat16);
    conv1_ = Conv1d(weights_, "encoder.conv1", dims_.n_mels, d, 3, 1, 1);
    // Stride 2 halves the frames: with kernel 3 and padding 1, 3000 frames become 1500, one for
    // each row of the position table.
    conv2_ = Conv1d(weights_, "encoder.conv2", d, d, 3, 2, 1);
    positions_ = &weights_.get("encoder.embed_positions.weight", {dims_.n_audio_ctx, d});
    for (int64_t i = 0; i < dims_.n_audio_layer; ++i)
        blocks_.emplace_back(weights_, "encoder.layers." + std::to_string(i), d, dims_.n_audio_head, dims_.n_audio_ffn);
    finalNorm_ = LayerNorm(weights_, "encoder.layer_norm", d);
}

std::vector<FeatureSpec> WhisperAudioEncoder::inputs() const {
    return {{"melspectrogram_features", DType::Float16, {1, dims_.n_mels, 1, 2 * dims_.n_audio_ctx}}};
}

std::vector<FeatureSpec> WhisperAudioEncoder::outputs() const {
    return {{"encoder_output_embeds", DType::Float16, {1, dims_.n_audio_state, 1, dims_.n_audio_ctx}}};
}

Tensor WhisperAudioEncoder::encode(const Tensor& mel) const {
    Tensor x = conv1_.forward(mel, true);
    x = conv2_.forward(x, true);
    // T follows the length of mel, so more than 2 * n_audio_ctx frames would ask for position rows
    // past the table.
    const int64_t T = x.dim(0), d = x.dim(1);
    std::vector<float> pos(static_cast<size_t>(d));
    for (int64_t t = 0; t < T; ++t) {
        positions_->rowsToFloat(t, t + 1, pos.data());
        ops::addInPlace(x.row(t), pos.data(), pos.size());
    }
    EncoderWorkspace ws;
    for (const auto& block : blocks_) block.forward(x, ws);
    finalNorm_.forward(x.data(), T, x.data());
    return x;
}

void WhisperAudioEncoder::predict(const std::map<std::string, ArrayRef>& in, const OutputAllocator& allocate) const {
    const ArrayRef& features = input(in, inputs()[0]);
    const int64_t frames = 2 * dims_.n_audio_ctx;
    Tensor mel({frames, dims_.n_mels});
    std::vector<float> row(static_cast<size_t>(frames));
    for (int64_t m = 0; m < dims_.n_mels; ++m) {
        // Strides count elements, so padded layouts load correctly too. In a dense array of 3000
        // frames, bin 2 starts at element 6000.
        features.load(m * features.strides[1], features.strides[3], frames, row.data());
        for (int64_t t = 0; t < frames; ++t) mel.row(t)[m] = row[t];
    }
    const Tensor x = encode(mel);
    // The output is requested after encoding, so an exception in encode leaves nothing allocated.
    const auto spec = outputs()[0];
    ArrayRef out = allocate(spec.name, spec.dtype, spec.shape);
    const int64_t T = dims_.n_audio_ctx, d = dims_.n_audio_state;
    row.resize(static_cast<size_t>(T));
    for (int64_t c = 0; c < d; ++c) {
        for (int64_t t = 0; t < T; ++t) row[t] = x.row(t)[c];
        out.store(c * out.strides[1], out.strides[3], T, row.data());
    }
}

}  // namespace platform::runtime
