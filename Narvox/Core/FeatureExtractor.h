#pragma once

#include <cstdint>
#include <optional>

#include "Narvox/Core/WhisperMLModel.h"
#include "Platform/ML/MLMultiArray.h"

namespace narvox {

// Turns one window of 16 kHz samples into the log-mel spectrogram.
class FeatureExtracting {
public:
    virtual ~FeatureExtracting() = default;
    virtual std::optional<int64_t> melCount() const = 0;
    virtual std::optional<int64_t> windowSamples() const = 0;
    virtual std::optional<platform::MLMultiArray> logMelSpectrogram(const platform::MLMultiArray& audio) = 0;
};

// Runs the "MelSpectrogram" model.
class FeatureExtractor : public FeatureExtracting, public WhisperMLModel {
public:
    FeatureExtractor() = default;

    // Dimension 1 of the output "melspectrogram_features"; nothing without a model.
    std::optional<int64_t> melCount() const override;
    // Dimension 0 of the input "audio"; nothing without a model.
    std::optional<int64_t> windowSamples() const override;
    // Fails with WhisperError for an input without elements, or with no model loaded; a
    // cancelled task gets CancellationError before the prediction.
    std::optional<platform::MLMultiArray> logMelSpectrogram(const platform::MLMultiArray& audio) override;
};

}  // namespace narvox
