#pragma once

#include "Platform/ML/Runtime/Layers/Lstm.h"
#include "Platform/ML/Runtime/Layers/WeightSet.h"
#include "Platform/ML/Runtime/Models/Architecture.h"
#include "Platform/ML/Runtime/Models/SpeakerDims.h"
#include "Platform/ML/Runtime/Ops/BufferPool.h"
#include "Platform/ML/Runtime/Ops/KeptMemory.h"
#include "Platform/ML/Runtime/Ops/PackedConv.h"

namespace platform::runtime {

// "speaker-segmenter": waveform [chunk] float32 -> per window of the chunk
// sliding_window_waveform [N, 1, L], speaker_ids [N, F, S], speaker_activity [N, S],
// overlapped_speaker_activity [N, F] (float32).
// Each window: instance-normalised samples -> sinc band-pass filters (|.|, max pool, instance
// norm, leaky ReLU) -> two more conv/pool/norm stages -> bidirectional LSTM layers -> leaky-ReLU
// linear layers -> powerset classifier, decoded by arg-max to the speakers of the class.
class SpeakerSegmenter : public Architecture {
public:
    static constexpr const char* kName = "speaker-segmenter";
    SpeakerSegmenter(const SpeakerSegmenterDims& dims, WeightSet weights);

    std::string name() const override { return kName; }
    std::vector<FeatureSpec> inputs() const override;
    std::vector<FeatureSpec> outputs() const override;
    void predict(const std::map<std::string, ArrayRef>& inputs,
                 const OutputAllocator& allocate) const override;
    size_t weightBytes() const override { return weights_.byteSize(); }
    size_t cacheBytes() const override { return buffers_.keptBytes(); }
    const WeightSet& weightSet() const { return weights_; }
    const SpeakerSegmenterDims& dims() const { return dims_; }

    // Powerset class logits [B, F, classes] of B windows laid side by side in `windows` [B, L].
    Tensor logits(const float* windows, int64_t B) const;
    // The same for the windows of one chunk [chunk_samples]. Windows start on multiples of the
    // sinc stride, so the sinc filters run once over the chunk and each window takes its slice,
    // with its own normalisation applied afterwards (the filters are linear).
    Tensor chunkLogits(const float* chunk) const;
    // The speakers of each powerset class, as bit masks.
    const std::vector<unsigned>& classSpeakers() const { return classSpeakers_; }

private:
    struct Stage {
        PackedConv conv;
        std::vector<float> bias, gamma, beta;
        std::vector<float> filterSums;  // sinc stage: the sum of each filter's taps
        int64_t in = 0, out = 0, kernel = 0, stride = 1;
    };
    // The sinc stage's output [filters, Tc] for one window is scale * conv[t] + shift * sum,
    // conv read from `conv` with row stride ldc: pooled, normalised, then the other stages.
    void frontEnd(const float* conv, int64_t ldc, float scale, float shift, float* features /* [F, C] */) const;
    // The normalisation of one window's samples as scale and shift.
    // Returns the scale gamma / sqrt(var + eps) and the mean of the window.
    std::pair<double, double> waveNorm(const float* window) const;
    // Front-end features x [B, F, C] -> class logits [B, F, classes]; `lease` slots 0-3 are its own.
    Tensor backEnd(const float* x, int64_t B, BufferPool::Lease& lease) const;

    SpeakerSegmenterDims dims_;
    WeightSet weights_;
    float wavGamma_ = 1.0f, wavBeta_ = 0.0f;
    std::vector<Stage> stages_;
    std::vector<BidirectionalLstm> lstm_;
    std::vector<Weight> linearW_;
    std::vector<std::vector<float>> linearB_;
    Weight classW_;
    std::vector<float> classB_;
    std::vector<unsigned> classSpeakers_;
    mutable BufferPool buffers_;  // activations of a prediction
    // Last, so that it goes first: no release reaches buffers already gone.
    KeptMemory kept_{KeptKind::speakers, [this] { buffers_.clear(); }, [this] { return buffers_.keptBytes(); }};
};

// The sinc band-pass filters [filters, kernel] (cosine half, then sine half) from the learned
// low cut-offs and bands [filters / 2], the time axis n_ [kernel / 2] (2 pi t / sample rate for
// t < 0) and the half window [kernel / 2].
std::vector<float> sincFilters(const std::vector<float>& lowHz, const std::vector<float>& bandHz,
                               const std::vector<float>& n, const std::vector<float>& window, float minLowHz,
                               float minBandHz, float sampleRate);

}  // namespace platform::runtime
