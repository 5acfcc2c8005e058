#pragma once

#include <filesystem>
#include <memory>

#include "Platform/ML/MLFeatureProvider.h"
#include "Platform/ML/MLModelConfiguration.h"
#include "Platform/ML/MLModelDescription.h"
#include "Platform/ML/MLState.h"

namespace platform {

// A loaded model: it describes its named inputs and outputs and predicts outputs from inputs.
// Implementations must allow predictions from several threads at once.
class MLModel {
public:
    virtual ~MLModel() = default;
    MLModel(const MLModel&) = delete;
    MLModel& operator=(const MLModel&) = delete;

    // Loads the model bundle at `url`. Throws MLModelError when it cannot be read or run.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& url,
                                         const MLModelConfiguration& configuration = {});

    const MLModelConfiguration& configuration() const { return configuration_; }
    virtual const MLModelDescription& modelDescription() const = 0;

    // Runs the model. Every input the description does not mark optional must be present and of
    // its declared kind; otherwise, or when the model fails, throws MLModelError.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                  const MLPredictionOptions& options = {}) const;
    // Runs a stateful model with state from makeState().
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                  const MLPredictionOptions& options = {}) const;

    // A fresh state for a stateful model; a model without state throws MLModelError.
    virtual std::shared_ptr<MLState> makeState() const;

protected:
    explicit MLModel(MLModelConfiguration configuration = {}) : configuration_(configuration) {}

    virtual std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input,
                                                       const MLPredictionOptions& options) const = 0;
    virtual std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, MLState& state,
                                                       const MLPredictionOptions& options) const;

private:
    void checkInputs(const MLFeatureProvider& input) const;

    MLModelConfiguration configuration_;
};

}  // namespace platform
