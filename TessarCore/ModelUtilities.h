#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MLComputeUnits.h"
#include "Platform/ML/MLModel.h"

namespace tessar {

// Texts for compute-unit choices: "cpuOnly"/"CPU", "cpuAndGPU"/"GPU", "all"/"All",
// "cpuAndNeuralEngine"/"Neural Engine", and "unknown"/"Unknown" for any other code.
std::string description(platform::MLComputeUnits units);
std::string displayName(platform::MLComputeUnits units);

// One prediction, blocking the calling thread; the model's errors pass through unchanged.
// Several threads may predict on one model at once.
std::shared_ptr<platform::MLFeatureProvider> asyncPrediction(
    const platform::MLModel& model, const platform::MLFeatureProvider& input,
    const platform::MLPredictionOptions& options = {});
std::shared_ptr<platform::MLFeatureProvider> asyncPrediction(
    const platform::MLModel& model, const platform::MLFeatureProvider& input, platform::MLState& state,
    const platform::MLPredictionOptions& options = {});

// An object that owns one model.
class MLModelLoading {
public:
    virtual ~MLModelLoading() = default;
    virtual void loadModel(const std::filesystem::path& url, platform::MLComputeUnits computeUnits,
                           bool prewarmMode) = 0;
    virtual void unloadModel() = 0;
    // Loads without prewarming.
    void loadModel(const std::filesystem::path& url, platform::MLComputeUnits computeUnits) {
        loadModel(url, computeUnits, false);
    }
};

// Model-file and model-description queries.
namespace ModelUtilities {

// "<name>.mlmodelc" in the folder, unless only "<name>.mlpackage/Data/com.apple.CoreML/model.mlmodel"
// exists, in which case that. The result need not exist.
std::filesystem::path detectModelURL(const std::filesystem::path& folder, const std::string& name);
// With `recursive`, when "<name>.mlmodelc" is not directly in the folder, the first one found
// anywhere below it; else the direct location (which does not exist).
std::filesystem::path detectModelURL(const std::filesystem::path& folder, const std::string& name,
                                     bool recursive);
// The first compiled model directly in the folder, else the model file of the first package;
// nothing when there is neither or the folder cannot be listed.
std::optional<std::filesystem::path> detectModelURL(const std::filesystem::path& folder);

// The declared shape of a named multi-array input or output; nothing when the model is null,
// the feature is missing, is not a multi-array or has no shape constraint.
std::optional<std::vector<std::int64_t>> getModelInputShape(const platform::MLModel* model,
                                                            const std::string& name);
std::optional<std::vector<std::int64_t>> getModelOutputShape(const platform::MLModel* model,
                                                             const std::string& name);
// One size of that shape; nothing as above or when the position is outside it.
std::optional<std::int64_t> getModelInputDimension(const platform::MLModel* model, const std::string& name,
                                                   std::int64_t position);
std::optional<std::int64_t> getModelOutputDimension(const platform::MLModel* model, const std::string& name,
                                                    std::int64_t position);

}  // namespace ModelUtilities
}  // namespace tessar
