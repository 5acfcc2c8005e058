/*
 * Loads a model into the lock-protected holder, empties it again, and reads sizes from a model's
 * declared shapes. The holder is the only state, and the reported model state is derived from it.
 */
#include "Narvox/Core/WhisperMLModel.h"

namespace narvox {

void WhisperMLModel::loadModel(const std::filesystem::path& url, platform::MLComputeUnits computeUnits,
                               bool prewarmMode) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    // Loading into a local first leaves the holder untouched if this throws. The previous model
    // stays held meanwhile, so both can be in memory at once.
    auto loaded = platform::MLModel::load(url, configuration);
    if (prewarmMode) {
        loaded.reset();
        setModel(nullptr);
    } else {
        setModel(std::move(loaded));
    }
}

void WhisperMLModel::unloadModel() { setModel(nullptr); }

tessar::ModelState WhisperMLModel::modelState() const {
    // This is a snapshot; another thread may set or clear the model right after.
    return model() ? tessar::ModelState::loaded : tessar::ModelState::unloaded;
}

// Positions count from zero: for a shape of {1, 80, 3000}, position 1 gives 80. A null model, an
// unknown name, a feature that is not a constrained multi-array, or a position past the end gives
// nullopt.
std::optional<int64_t> WhisperMLModel::featureDimension(const platform::MLModel* model, const std::string& name,
                                                        bool isInput, size_t position) {
    if (!model) return std::nullopt;
    const auto& description = model->modelDescription();
    const auto& features = isInput ? description.inputDescriptionsByName : description.outputDescriptionsByName;
    const auto found = features.find(name);
    if (found == features.end() || found->second.type != platform::MLFeatureType::multiArray ||
        !found->second.multiArrayConstraint)
        return std::nullopt;
    const auto& shape = found->second.multiArrayConstraint->shape;
    if (position >= shape.size()) return std::nullopt;
    return shape[position];
}

}  // namespace narvox
