/*
 * Feeds a feature array to the loaded encoder model and returns the embeddings, and looks up
 * dimensions of that same output.
 */
#include "Narvox/Core/AudioEncoder.h"

#include "Narvox/Core/ModelFeatureProviders.h"
#include "Narvox/Utilities/SpeechSignposts.h"
#include "Narvox/Utilities/TaskCancellation.h"
#include "Narvox/Utilities/WhisperError.h"

namespace narvox {

std::optional<int64_t> AudioEncoder::embedSize() const {
    return featureDimension(model().get(), "encoder_output_embeds", false, 1);
}

std::optional<int64_t> AudioEncoder::sequenceLength() const {
    return featureDimension(model().get(), "encoder_output_embeds", false, 3);
}

// Failures leave by exception, so a normal return holds an array despite the optional type.
std::optional<platform::MLMultiArray> AudioEncoder::encodeFeatures(const platform::MLMultiArray& features) {
    if (features.isPlaceholder()) throw WhisperError::audioProcessingFailed("AudioEncoder input must be MLMultiArray");
    const auto loaded = model();
    if (!loaded) throw WhisperError::modelsUnavailable("Models are unavailable");
    // Last point here where a cancelled task can stop before the prediction runs.
    TaskCancellation::checkCancellation();
    SignpostScope interval("EncodeAudio", SpeechLogging::AudioEncoding::signposter());
    const AudioEncoderInput input(features);
    const auto output = loaded->prediction(input, platform::MLPredictionOptions{});
    const auto value = output->featureValue("encoder_output_embeds");
    // A missing output and one without a multi-array both end up empty, and so in the same error.
    auto embeds = value ? value->multiArrayValue() : std::nullopt;
    if (!embeds) throw WhisperError::modelsUnavailable("Models are unavailable");
    return embeds;
}

}  // namespace narvox
