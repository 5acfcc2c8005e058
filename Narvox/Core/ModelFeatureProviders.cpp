/*
 * Maps the models' feature names to arrays in both directions. The input classes answer a model's
 * lookups by comparing the name with fixed strings, and an unknown name gives nullopt. The output
 * readers go the other way, asking the wrapped provider by name and turning the result into an
 * array, then into half-precision shaped form on request. Outputs built from plain arrays first
 * pass through a dictionary provider, so their accessors work just as they do on a real
 * prediction.
 */
#include "Narvox/Core/ModelFeatureProviders.h"

#include <map>

namespace narvox {

using platform::MLFeatureValue;
using platform::MLMultiArray;

std::set<std::string> MelSpectrogramInput::featureNames() const { return {"audio"}; }

std::optional<MLFeatureValue> MelSpectrogramInput::featureValue(const std::string& name) const {
    if (name == "audio") return MLFeatureValue(audio);
    return std::nullopt;
}

std::set<std::string> AudioEncoderInput::featureNames() const { return {"melspectrogram_features"}; }

std::optional<MLFeatureValue> AudioEncoderInput::featureValue(const std::string& name) const {
    if (name == "melspectrogram_features") return MLFeatureValue(melspectrogram_features);
    return std::nullopt;
}

TextDecoderInput::TextDecoderInput(MLMultiArray ids, MLMultiArray length, MLMultiArray keys, MLMultiArray values,
                                   MLMultiArray updateMask, MLMultiArray encoderOutput, MLMultiArray paddingMask)
    : input_ids(std::move(ids)),
      cache_length(std::move(length)),
      key_cache(std::move(keys)),
      value_cache(std::move(values)),
      kv_cache_update_mask(std::move(updateMask)),
      encoder_output_embeds(std::move(encoderOutput)),
      decoder_key_padding_mask(std::move(paddingMask)) {}

// Converts each shaped array and hands over by position. The last five parameters share one type,
// so the compiler does not notice when two of them are swapped.
TextDecoderInput::TextDecoderInput(const platform::MLShapedArray<int32_t>& ids,
                                   const platform::MLShapedArray<int32_t>& length,
                                   const platform::MLShapedArray<float>& keys,
                                   const platform::MLShapedArray<float>& values,
                                   const platform::MLShapedArray<float>& updateMask,
                                   const platform::MLShapedArray<float>& encoderOutput,
                                   const platform::MLShapedArray<float>& paddingMask)
    : TextDecoderInput(MLMultiArray(ids), MLMultiArray(length), MLMultiArray(keys), MLMultiArray(values),
                       MLMultiArray(updateMask), MLMultiArray(encoderOutput), MLMultiArray(paddingMask)) {}

std::set<std::string> TextDecoderInput::featureNames() const {
    return {"input_ids",           "cache_length",          "key_cache",
            "value_cache",         "kv_cache_update_mask",  "encoder_output_embeds",
            "decoder_key_padding_mask"};
}

// The strings here and in featureNames must stay in step: a name listed there but not answered
// here would read as nullopt.
std::optional<MLFeatureValue> TextDecoderInput::featureValue(const std::string& name) const {
    if (name == "input_ids") return MLFeatureValue(input_ids);
    if (name == "cache_length") return MLFeatureValue(cache_length);
    if (name == "key_cache") return MLFeatureValue(key_cache);
    if (name == "value_cache") return MLFeatureValue(value_cache);
    if (name == "kv_cache_update_mask") return MLFeatureValue(kv_cache_update_mask);
    if (name == "encoder_output_embeds") return MLFeatureValue(encoder_output_embeds);
    if (name == "decoder_key_padding_mask") return MLFeatureValue(decoder_key_padding_mask);
    return std::nullopt;
}

// Does not throw when the feature is absent; callers detect that case with isPlaceholder on the
// returned array.
MLMultiArray ModelOutput::required(const std::string& name) const {
    if (auto value = optional(name)) return *value;
    return MLMultiArray();
}

// Two cases give nullopt: the provider has no such feature, or multiArrayValue yields no array for
// it.
std::optional<MLMultiArray> ModelOutput::optional(const std::string& name) const {
    const auto value = provider->featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

// A placeholder has no elements to convert, so it becomes a default shaped array before converting
// is reached.
platform::MLShapedArray<platform::Float16> ModelOutput::halfShaped(const MLMultiArray& array) {
    if (array.isPlaceholder()) return {};
    return platform::MLShapedArray<platform::Float16>::converting(array);
}

namespace {

std::shared_ptr<const platform::MLFeatureProvider> dictionaryOf(std::map<std::string, MLMultiArray> arrays) {
    return std::make_shared<platform::MLDictionaryFeatureProvider>(arrays);
}

}  // namespace

MelSpectrogramOutput::MelSpectrogramOutput(MLMultiArray features)
    : ModelOutput(dictionaryOf({{"melspectrogram_features", std::move(features)}})) {}

AudioEncoderOutput::AudioEncoderOutput(MLMultiArray embeds)
    : ModelOutput(dictionaryOf({{"encoder_output_embeds", std::move(embeds)}})) {}

// No "alignment_heads_weights" entry is stored, since this constructor has no parameter for it.
TextDecoderOutput::TextDecoderOutput(MLMultiArray logits, MLMultiArray keys, MLMultiArray values, const MLMultiArray&)
    : ModelOutput(dictionaryOf(
          {{"logits", std::move(logits)}, {"key_cache_updates", std::move(keys)}, {"value_cache_updates", std::move(values)}})) {}

// Keeps absent weights apart from empty ones: nullopt means no array was found, while a
// placeholder array gives a present but empty shaped array.
std::optional<platform::MLShapedArray<platform::Float16>> TextDecoderOutput::alignment_heads_weightsShapedArray() const {
    const auto weights = alignment_heads_weights();
    if (!weights) return std::nullopt;
    return halfShaped(*weights);
}

}  // namespace narvox
