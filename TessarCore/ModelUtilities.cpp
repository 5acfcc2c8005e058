/*
 * Names compute units, forwards predictions to a model, finds model files on disk and reads the
 * shapes a model declares. The file searches pass an error code to the filesystem calls, so an
 * unreadable folder counts as a missing model instead of throwing. The shape queries build on each
 * other: a dimension query fetches the shape through shapeOf() and picks one entry with
 * dimensionOf(), and an empty optional passes straight through.
 */
#include "TessarCore/ModelUtilities.h"

#include <system_error>

namespace tessar {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

std::string description(MLComputeUnits units) {
    // Switching on the number lets a value outside the known codes reach the default branch.
    switch (static_cast<int>(units)) {
        case 0:
            return "cpuOnly";
        case 1:
            return "cpuAndGPU";
        case 2:
            return "all";
        case 3:
            return "cpuAndNeuralEngine";
        default:
            return "unknown";
    }
}

std::string displayName(MLComputeUnits units) {
    switch (static_cast<int>(units)) {
        case 0:
            return "CPU";
        case 1:
            return "GPU";
        case 2:
            return "All";
        case 3:
            return "Neural Engine";
        default:
            return "Unknown";
    }
}

std::shared_ptr<platform::MLFeatureProvider> asyncPrediction(const platform::MLModel& model,
                                                             const platform::MLFeatureProvider& input,
                                                             const platform::MLPredictionOptions& options) {
    // The call runs on the calling thread and nothing is scheduled, despite the function's name.
    return model.prediction(input, options);
}

std::shared_ptr<platform::MLFeatureProvider> asyncPrediction(const platform::MLModel& model,
                                                             const platform::MLFeatureProvider& input,
                                                             platform::MLState& state,
                                                             const platform::MLPredictionOptions& options) {
    // The state is passed by non-const reference, so the prediction may change it for the calls
    // that follow.
    return model.prediction(input, state, options);
}

namespace ModelUtilities {
namespace {

// This must stay a relative path: appending one that starts with a slash would replace the folder
// instead of extending it.
const char* const packageModelFile = "Data/com.apple.CoreML/model.mlmodel";

bool existsAt(const fs::path& path) {
    std::error_code ec;
    // With an error code, a failed check, such as one denied by permissions, gives false instead
    // of an exception.
    return fs::exists(path, ec);
}

std::optional<std::vector<std::int64_t>> shapeOf(
    const std::map<std::string, platform::MLFeatureDescription>& features, const std::string& name) {
    auto it = features.find(name);
    if (it == features.end()) return std::nullopt;
    // The type is checked before the constraint is followed. The shape is returned as a copy, so
    // it does not depend on how long the model's description lives.
    if (it->second.type != platform::MLFeatureType::multiArray) return std::nullopt;
    if (!it->second.multiArrayConstraint) return std::nullopt;
    return it->second.multiArrayConstraint->shape;
}

std::optional<std::int64_t> dimensionOf(const std::optional<std::vector<std::int64_t>>& shape,
                                        std::int64_t position) {
    // For a shape of {1, 80, 3000}, position 1 gives 80, while -1 and 3 give nothing. The negative
    // test has to come before the cast to an unsigned index.
    if (!shape || position < 0 || position >= static_cast<std::int64_t>(shape->size())) return std::nullopt;
    return (*shape)[static_cast<std::size_t>(position)];
}

}  // namespace

fs::path detectModelURL(const fs::path& folder, const std::string& name) {
    const fs::path compiled = folder / (name + ".mlmodelc");
    const fs::path package = folder / (name + ".mlpackage") / packageModelFile;
    // A package counts only if its inner model file exists, so an empty package folder still
    // yields the compiled path.
    if (!existsAt(compiled) && existsAt(package)) return package;
    return compiled;
}

// The recursive search looks for compiled models only; packages are considered just when recursive
// is false.
fs::path detectModelURL(const fs::path& folder, const std::string& name, bool recursive) {
    if (!recursive) return detectModelURL(folder, name);
    const fs::path compiled = folder / (name + ".mlmodelc");
    if (existsAt(compiled)) return compiled;
    const std::string wanted = name + ".mlmodelc";
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec);
    // If the folder cannot be opened, the loop body is never entered. An error during the walk,
    // such as an unreadable subfolder, ends the search and gives the direct path. The walk has no
    // fixed order, so several matches may yield any one of them.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == wanted) return it->path();
    }
    return compiled;
}

std::optional<fs::path> detectModelURL(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> firstPackage;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& item = it->path();
        if (item.extension() == ".mlmodelc") return item;
        // The first package is only remembered, because a compiled model may still follow: with
        // "b.mlpackage" listed before "a.mlmodelc", the latter is returned. The inner file is not
        // checked for existence here.
        if (!firstPackage && item.extension() == ".mlpackage") firstPackage = item / packageModelFile;
    }
    // A listing that breaks off halfway gives nothing, even if a package was already found.
    if (ec) return std::nullopt;
    return firstPackage;
}

std::optional<std::vector<std::int64_t>> getModelInputShape(const platform::MLModel* model,
                                                            const std::string& name) {
    if (!model) return std::nullopt;
    return shapeOf(model->modelDescription().inputDescriptionsByName, name);
}

std::optional<std::vector<std::int64_t>> getModelOutputShape(const platform::MLModel* model,
                                                             const std::string& name) {
    if (!model) return std::nullopt;
    return shapeOf(model->modelDescription().outputDescriptionsByName, name);
}

std::optional<std::int64_t> getModelInputDimension(const platform::MLModel* model, const std::string& name,
                                                   std::int64_t position) {
    // A null model, an unknown name and a position out of range all end in the same empty result,
    // so callers cannot tell them apart.
    return dimensionOf(getModelInputShape(model, name), position);
}

std::optional<std::int64_t> getModelOutputDimension(const platform::MLModel* model, const std::string& name,
                                                    std::int64_t position) {
    return dimensionOf(getModelOutputShape(model, name), position);
}

}  // namespace ModelUtilities
}  // namespace tessar
