/*
 * Declares the step that turns one fixed-length window of samples into log-mel features, the
 * encoder's input. predict wraps compute with the loading of the samples and the storing of the
 * transposed result.
 */
#pragma once

#include "Platform/ML/Runtime/Layers/WeightSet.h"
#include "Platform/ML/Runtime/Models/Architecture.h"
#include "Platform/ML/Runtime/Models/WhisperDims.h"

namespace platform::runtime {

// "whisper-melspectrogram": audio [n_samples] -> melspectrogram_features [1, n_mels, 1, frames].
class WhisperMelSpectrogram : public Architecture {
public:
    static constexpr const char* kName = "whisper-melspectrogram";
    WhisperMelSpectrogram(const WhisperDims& dims, WeightSet weights);

    std::string name() const override { return kName; }
    std::vector<FeatureSpec> inputs() const override;
    std::vector<FeatureSpec> outputs() const override;
    void predict(const std::map<std::string, ArrayRef>& inputs, const OutputAllocator& allocate) const override;
    size_t weightBytes() const override { return weights_.byteSize(); }
    const WeightSet& weightSet() const { return weights_; }

    // The log-mel features [frames, n_mels] of one window of samples.
    Tensor compute(const float* audio) const;

private:
    // The constructor requires n_samples to be a multiple of the hop, so the frame count is exact:
    // 480000 / 160 = 3000.
    WhisperDims dims_;
    WeightSet weights_;
    const Weight* filters_ = nullptr;  // [n_mels, 201]
};

}  // namespace platform::runtime
