/*
 * Checks the inputs against the model's description, passes them to the implementation's predict,
 * and turns a null result into an error. Both prediction overloads take this path; the stateful
 * one ends in a predict that throws unless a subclass overrides it.
 */
#include "Platform/ML/MLModel.h"

#include <string>

#include "Platform/ML/MLModelError.h"

namespace platform {

void MLModel::checkInputs(const MLFeatureProvider& input) const {
    // Only described inputs are visited, so extra features pass unnoticed.
    for (const auto& [name, description] : modelDescription().inputDescriptionsByName) {
        auto value = input.featureValue(name);
        if (!value || value->isUndefined()) {
            // Skipping here also keeps an empty value from being dereferenced in the type check
            // below.
            if (description.isOptional) continue;
            throw MLModelError(MLModelError::Code::featureType, "missing input feature \"" + name + "\"");
        }
        // A description of type invalid accepts every kind. Otherwise the match is exact: an int64
        // given for a double_ is refused as type 1, expected 2.
        if (description.type != MLFeatureType::invalid && value->type() != description.type)
            throw MLModelError(MLModelError::Code::featureType,
                               "input feature \"" + name + "\" is of type " +
                                   std::to_string(static_cast<int>(value->type())) + ", expected " +
                                   std::to_string(static_cast<int>(description.type)));
    }
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       const MLPredictionOptions& options) const {
    checkInputs(input);
    auto output = predict(input, options);
    if (!output) throw MLModelError(MLModelError::Code::generic, "the model produced no output");
    return output;
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                       const MLPredictionOptions& options) const {
    checkInputs(input);
    auto output = predict(input, state, options);
    if (!output) throw MLModelError(MLModelError::Code::generic, "the model produced no output");
    return output;
}

// A stateful model has to override both this and the predict that takes a state.
std::shared_ptr<MLState> MLModel::makeState() const {
    throw MLModelError(MLModelError::Code::generic, "the model keeps no state");
}

std::shared_ptr<MLFeatureProvider> MLModel::predict(const MLFeatureProvider&, MLState&,
                                                    const MLPredictionOptions&) const {
    throw MLModelError(MLModelError::Code::generic, "the model keeps no state");
}

}  // namespace platform
