/*
 * Runs the loaded spectrogram model on one audio array and reads its input and output sizes
 * through featureDimension.
 */
#include "Narvox/Core/FeatureExtractor.h"

#include "Narvox/Core/ModelFeatureProviders.h"
#include "Narvox/Utilities/SpeechSignposts.h"
#include "Narvox/Utilities/TaskCancellation.h"
#include "Narvox/Utilities/WhisperError.h"

namespace narvox {

std::optional<int64_t> FeatureExtractor::melCount() const {
    return featureDimension(model().get(), "melspectrogram_features", false, 1);
}

std::optional<int64_t> FeatureExtractor::windowSamples() const {
    return featureDimension(model().get(), "audio", true, 0);
}

std::optional<platform::MLMultiArray> FeatureExtractor::logMelSpectrogram(const platform::MLMultiArray& audio) {
    if (audio.isPlaceholder()) throw WhisperError::audioProcessingFailed("FeatureExtractor input must be MLMultiArray");
    // The same local handle is checked and then used for the prediction, so both steps see one
    // model.
    const auto loaded = model();
    if (!loaded) throw WhisperError::modelsUnavailable("Models are unavailable");
    TaskCancellation::checkCancellation();
    SignpostScope interval("ExtractAudioFeatures", SpeechLogging::FeatureExtractor::signposter());
    const MelSpectrogramInput input(audio);
    const auto output = loaded->prediction(input, platform::MLPredictionOptions{});
    const auto value = output->featureValue("melspectrogram_features");
    // A missing output and one that is not a multi-array both become nullopt here and throw the
    // same error as an absent model, so a normal return holds an array.
    auto features = value ? value->multiArrayValue() : std::nullopt;
    if (!features) throw WhisperError::modelsUnavailable("Models are unavailable");
    return features;
}

}  // namespace narvox
