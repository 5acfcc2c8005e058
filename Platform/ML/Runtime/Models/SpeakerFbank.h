#pragma once

#include "Platform/ML/Runtime/Layers/WeightSet.h"
#include "Platform/ML/Runtime/Models/Architecture.h"
#include "Platform/ML/Runtime/Models/SpeakerDims.h"

namespace platform::runtime {

// "speaker-fbank": waveforms [1, chunk] float32 -> preprocessor_output_1 [1, frames, mel_bins]
// float32: log mel filter-bank energies of the samples scaled to 16-bit range, Kaldi style
// (frames of frame_length every frame_shift without padding, DC removed, pre-emphasis 0.97,
// Hamming window, power spectrum of fft_size points, triangular bands on the 1127 ln(1 + f/700)
// scale from 20 Hz to Nyquist, log floored at float epsilon), minus their mean over the chunk.
class SpeakerFbank : public Architecture {
public:
    static constexpr const char* kName = "speaker-fbank";
    SpeakerFbank(const SpeakerEmbedderDims& dims, WeightSet weights);

    std::string name() const override { return kName; }
    std::vector<FeatureSpec> inputs() const override;
    std::vector<FeatureSpec> outputs() const override;
    void predict(const std::map<std::string, ArrayRef>& inputs,
                 const OutputAllocator& allocate) const override;
    size_t weightBytes() const override { return weights_.byteSize(); }
    const WeightSet& weightSet() const { return weights_; }

    // samples [n] -> [frames, mel_bins], mean-normalised.
    Tensor features(const float* samples, int64_t n) const;

private:
    SpeakerEmbedderDims dims_;
    WeightSet weights_;
    std::vector<float> basis_;  // [frame_length, 2 * bins]: windowed cosine and sine rows
    std::vector<float> banks_;  // [mel_bins, bins]
    int64_t bins_ = 0;
};

}  // namespace platform::runtime
