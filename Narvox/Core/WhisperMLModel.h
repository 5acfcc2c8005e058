#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/ML/MLComputeUnits.h"
#include "Platform/ML/MLModel.h"
#include "TessarCore/ModelState.h"
#include "TessarCore/Protected.h"

namespace narvox {

// A wrapper around one loaded speech model: the model sits in a lock-protected holder, and
// loading, pre-warming and unloading share one way of working.
class WhisperMLModel {
public:
    virtual ~WhisperMLModel() = default;

    std::shared_ptr<platform::MLModel> model() const { return model_.get(); }
    void setModel(std::shared_ptr<platform::MLModel> model) { model_.set(std::move(model)); }

    // Loads the bundle at `url`. A pre-warm load runs the whole load and keeps nothing (any model
    // held before is released too). A failed load leaves the held model as it was.
    virtual void loadModel(const std::filesystem::path& url, platform::MLComputeUnits computeUnits, bool prewarmMode);
    virtual void unloadModel();

    // `loaded` while a model is held, otherwise `unloaded`.
    tessar::ModelState modelState() const;

protected:
    // The size at `position` of a named input's or output's declared shape.
    static std::optional<int64_t> featureDimension(const platform::MLModel* model, const std::string& name,
                                                   bool isInput, size_t position);

private:
    tessar::Protected<std::shared_ptr<platform::MLModel>> model_;
};

}  // namespace narvox
