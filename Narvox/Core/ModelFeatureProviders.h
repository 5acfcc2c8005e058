/*
 * Declares typed wrappers around the string-keyed feature interface of the ML platform. Input
 * classes own their arrays and serve them to a model by name; output classes share ownership of a
 * provider and look features up when an accessor is called. The output accessors come in pairs,
 * one returning the stored multi-array and one converting it to 16-bit floats. ModelOutput holds
 * the shared lookup code, and its subclasses add little more than the names.
 */
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/ML/Float16.h"
#include "Platform/ML/MLFeatureProvider.h"
#include "Platform/ML/MLMultiArray.h"
#include "Platform/ML/MLShapedArray.h"

// The named features handed to and read from the three speech models. The names are those of
// the model bundles and must match them exactly.
namespace narvox {

// Serves a single feature, "audio", from the public member, so a change to that member shows in
// the next featureValue call.
class MelSpectrogramInput : public platform::MLFeatureProvider {
public:
    explicit MelSpectrogramInput(platform::MLMultiArray audio) : audio(std::move(audio)) {}
    // The member is built from the shaped array by MLMultiArray's own conversion; inside the
    // initialiser the inner name is the parameter.
    explicit MelSpectrogramInput(const platform::MLShapedArray<float>& audio) : audio(audio) {}

    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;

    platform::MLMultiArray audio;
};

// Its one feature name is also the one MelSpectrogramOutput reads, so the array from
// melspectrogramFeatures() can be passed straight to this constructor.
class AudioEncoderInput : public platform::MLFeatureProvider {
public:
    explicit AudioEncoderInput(platform::MLMultiArray melspectrogram_features)
        : melspectrogram_features(std::move(melspectrogram_features)) {}
    explicit AudioEncoderInput(const platform::MLShapedArray<float>& melspectrogram_features)
        : melspectrogram_features(melspectrogram_features) {}

    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;

    platform::MLMultiArray melspectrogram_features;
};

// Bundles the seven arrays of one decoder step. Neither constructor checks shapes, so a mismatch
// is not noticed here.
class TextDecoderInput : public platform::MLFeatureProvider {
public:
    TextDecoderInput(platform::MLMultiArray input_ids, platform::MLMultiArray cache_length,
                     platform::MLMultiArray key_cache, platform::MLMultiArray value_cache,
                     platform::MLMultiArray kv_cache_update_mask, platform::MLMultiArray encoder_output_embeds,
                     platform::MLMultiArray decoder_key_padding_mask);
    // Fixes the element types at compile time: 32-bit integers for the ids and the length, floats
    // for the other five. The multi-array constructor above leaves the element type to the caller.
    TextDecoderInput(const platform::MLShapedArray<int32_t>& input_ids,
                     const platform::MLShapedArray<int32_t>& cache_length,
                     const platform::MLShapedArray<float>& key_cache, const platform::MLShapedArray<float>& value_cache,
                     const platform::MLShapedArray<float>& kv_cache_update_mask,
                     const platform::MLShapedArray<float>& encoder_output_embeds,
                     const platform::MLShapedArray<float>& decoder_key_padding_mask);

    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;

    platform::MLMultiArray input_ids;
    platform::MLMultiArray cache_length;
    platform::MLMultiArray key_cache;
    platform::MLMultiArray value_cache;
    platform::MLMultiArray kv_cache_update_mask;
    platform::MLMultiArray encoder_output_embeds;
    platform::MLMultiArray decoder_key_padding_mask;
};

// Outputs wrap a prediction's provider. A required feature that is missing or not a multi-array
// reads as a placeholder array (no elements).
class ModelOutput : public platform::MLFeatureProvider {
public:
    // The provider must not be null, because the lookups below dereference it without a test.
    explicit ModelOutput(std::shared_ptr<const platform::MLFeatureProvider> features) : provider(std::move(features)) {}

    std::set<std::string> featureNames() const override { return provider->featureNames(); }
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override {
        return provider->featureValue(name);
    }

    // Shared ownership keeps the features alive as long as an output or a copy of it exists. Being
    // const, it cannot be replaced after construction, which also rules out assigning one output
    // to another.
    const std::shared_ptr<const platform::MLFeatureProvider> provider;

protected:
    platform::MLMultiArray required(const std::string& name) const;
    // For features a model may leave out; the caller sees the absence as nullopt instead of a
    // placeholder.
    std::optional<platform::MLMultiArray> optional(const std::string& name) const;
    static platform::MLShapedArray<platform::Float16> halfShaped(const platform::MLMultiArray& array);
};

// Inherits the provider constructor for wrapping a real prediction and adds one that wraps a ready
// array under the same name.
class MelSpectrogramOutput : public ModelOutput {
public:
    using ModelOutput::ModelOutput;
    explicit MelSpectrogramOutput(platform::MLMultiArray melspectrogram_features);

    platform::MLMultiArray melspectrogramFeatures() const { return required("melspectrogram_features"); }
    // The lookup and the conversion run again on each call, so keep the result in a local when it
    // is read repeatedly.
    platform::MLShapedArray<platform::Float16> melspectrogram_featuresShapedArray() const {
        return halfShaped(melspectrogramFeatures());
    }
};

// The feature read here has the same name as the decoder's encoder input, so
// encoder_output_embeds() can feed TextDecoderInput directly.
class AudioEncoderOutput : public ModelOutput {
public:
    using ModelOutput::ModelOutput;
    explicit AudioEncoderOutput(platform::MLMultiArray encoder_output_embeds);

    platform::MLMultiArray encoder_output_embeds() const { return required("encoder_output_embeds"); }
    platform::MLShapedArray<platform::Float16> encoder_output_embedsShapedArray() const {
        return halfShaped(encoder_output_embeds());
    }
};

// Holds the logits and the cache updates of one decoder step. The updates are separate features
// from the "key_cache" and "value_cache" inputs; nothing here merges them into the cache.
class TextDecoderOutput : public ModelOutput {
public:
    using ModelOutput::ModelOutput;
    // The fourth array (the index of the largest logit) is accepted and not kept.
    TextDecoderOutput(platform::MLMultiArray logits, platform::MLMultiArray key_cache_updates,
                      platform::MLMultiArray value_cache_updates, const platform::MLMultiArray& largestLogitIndex);

    platform::MLMultiArray logits() const { return required("logits"); }
    platform::MLMultiArray key_cache_updates() const { return required("key_cache_updates"); }
    platform::MLMultiArray value_cache_updates() const { return required("value_cache_updates"); }
    // The one optional output of this class: the weights may be absent, while the three above fall
    // back to placeholders.
    std::optional<platform::MLMultiArray> alignment_heads_weights() const { return optional("alignment_heads_weights"); }

    platform::MLShapedArray<platform::Float16> logitsShapedArray() const { return halfShaped(logits()); }
    platform::MLShapedArray<platform::Float16> key_cache_updatesShapedArray() const {
        return halfShaped(key_cache_updates());
    }
    platform::MLShapedArray<platform::Float16> value_cache_updatesShapedArray() const {
        return halfShaped(value_cache_updates());
    }
    std::optional<platform::MLShapedArray<platform::Float16>> alignment_heads_weightsShapedArray() const;
};

}  // namespace narvox
