#pragma once

#include <cstdint>
#include <optional>

#include "Narvox/Core/WhisperMLModel.h"
#include "Platform/ML/MLMultiArray.h"

namespace narvox {

// Turns a log-mel spectrogram into the encoder's output embeddings.
class AudioEncoding {
public:
    virtual ~AudioEncoding() = default;
    virtual std::optional<int64_t> embedSize() const = 0;
    virtual std::optional<platform::MLMultiArray> encodeFeatures(const platform::MLMultiArray& features) = 0;
};

// Runs the "AudioEncoder" model.
class AudioEncoder : public AudioEncoding, public WhisperMLModel {
public:
    AudioEncoder() = default;

    // Dimensions 1 and 3 of the output "encoder_output_embeds"; nothing without a model.
    std::optional<int64_t> embedSize() const override;
    std::optional<int64_t> sequenceLength() const;
    std::optional<platform::MLMultiArray> encodeFeatures(const platform::MLMultiArray& features) override;
};

}  // namespace narvox
