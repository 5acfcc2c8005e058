#pragma once

#include "Platform/ML/Runtime/Architecture.h"
#include "Platform/ML/Runtime/Layers.h"
#include "Platform/ML/Runtime/SpeakerDims.h"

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
    const WeightSet& weightSet() const { return weights_; }
    const SpeakerSegmenterDims& dims() const { return dims_; }

    // Powerset class logits [B, F, classes] of B windows laid side by side in `windows` [B, L].
    Tensor logits(const float* windows, int64_t B) const;
    // The speakers of each powerset class, as bit masks.
    const std::vector<unsigned>& classSpeakers() const { return classSpeakers_; }

private:
    struct LstmDirection {
        std::vector<float> wihT;  // [in, 4H]
        std::vector<float> bias;  // b_ih + b_hh
        std::vector<float> whh;   // [4H, H]
    };
    struct Stage {
        std::vector<float> weight, bias, gamma, beta;
        int64_t in = 0, out = 0, kernel = 0, stride = 1;
    };
    void frontEnd(const float* window, float* features /* [F, C] */) const;

    SpeakerSegmenterDims dims_;
    WeightSet weights_;
    float wavGamma_ = 1.0f, wavBeta_ = 0.0f;
    std::vector<Stage> stages_;
    std::vector<LstmDirection> lstm_;  // layer-major, forward then reverse
    std::vector<std::vector<float>> linearW_, linearB_;
    std::vector<float> classW_, classB_;
    std::vector<unsigned> classSpeakers_;
};

// The sinc band-pass filters [filters, kernel] (cosine half, then sine half) from the learned
// low cut-offs and bands [filters / 2], the time axis n_ [kernel / 2] (2 pi t / sample rate for
// t < 0) and the half window [kernel / 2].
std::vector<float> sincFilters(const std::vector<float>& lowHz, const std::vector<float>& bandHz,
                               const std::vector<float>& n, const std::vector<float>& window, float minLowHz,
                               float minBandHz, float sampleRate);

}  // namespace platform::runtime
