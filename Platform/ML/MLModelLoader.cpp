/*
 * Turns a bundle folder on disk into a model that callers use through MLModel. Loading builds the
 * network and wraps it in a BundleModel, which copies the network's input and output specs into a
 * description once. A prediction hands the input arrays to the network by pointer, lets it request
 * output arrays through a callback, and returns those by name. Both paths translate the exceptions
 * they catch into MLModelError codes.
 */
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "Platform/ML/Runtime/Bundle/Safetensors.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform {
namespace {

runtime::DType toRuntime(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return runtime::DType::Float16;
        case MLMultiArrayDataType::float32: return runtime::DType::Float32;
        case MLMultiArrayDataType::float64: return runtime::DType::Float64;
        case MLMultiArrayDataType::int32: return runtime::DType::Int32;
        case MLMultiArrayDataType::int8: return runtime::DType::Int8;
    }
    // Reached only by a value outside the enumerators, which is then treated as Float32.
    return runtime::DType::Float32;
}

MLMultiArrayDataType fromRuntime(runtime::DType type) {
    switch (type) {
        case runtime::DType::Float16: return MLMultiArrayDataType::float16;
        case runtime::DType::Float32: return MLMultiArrayDataType::float32;
        case runtime::DType::Float64: return MLMultiArrayDataType::float64;
        case runtime::DType::Int32: return MLMultiArrayDataType::int32;
        case runtime::DType::Int8: return MLMultiArrayDataType::int8;
    }
    return MLMultiArrayDataType::float32;
}

// isOptional keeps its default of false, which matches predict: it throws when an input is absent.
MLFeatureDescription describe(const runtime::FeatureSpec& spec) {
    MLFeatureDescription d;
    d.name = spec.name;
    d.type = MLFeatureType::multiArray;
    d.multiArrayConstraint = MLMultiArrayConstraint{spec.shape, fromRuntime(spec.dtype)};
    return d;
}

// A bundle run by the runtime behind the model surface.
class BundleModel final : public MLModel {
public:
    BundleModel(std::shared_ptr<runtime::Architecture> network, const std::filesystem::path& url,
                const MLModelConfiguration& configuration)
        : MLModel(configuration), network_(std::move(network)) {
        for (const auto& spec : network_->inputs()) description_.inputDescriptionsByName[spec.name] = describe(spec);
        for (const auto& spec : network_->outputs()) {
            description_.outputDescriptionsByName[spec.name] = describe(spec);
            // Only explicit strides are recorded, so a name missing from the map means a dense
            // output in predict.
            if (!spec.strides.empty()) outputStrides_[spec.name] = spec.strides;
        }
        description_.metadata["architecture"] = network_->name();
        description_.metadata["path"] = url.string();
    }

    const MLModelDescription& modelDescription() const override { return description_; }

protected:
    std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, const MLPredictionOptions&) const override {
        std::vector<MLMultiArray> held;  // keeps the input arrays alive for the call
        std::map<std::string, runtime::ArrayRef> inputs;
        for (const auto& spec : network_->inputs()) {
            auto value = input.featureValue(spec.name);
            // An absent feature and a value with no multi-array both end as nullopt and give the
            // same featureType error.
            std::optional<MLMultiArray> array = value ? value->multiArrayValue() : std::nullopt;
            if (!array)
                throw MLModelError(MLModelError::Code::featureType, "input feature \"" + spec.name + "\" is not a multi-array");
            held.push_back(*array);
            MLMultiArray& a = held.back();
            inputs[spec.name] = runtime::ArrayRef{toRuntime(a.dataType()), a.shape(), a.strides(), a.dataPointer(), a.storage()};
        }
        std::map<std::string, MLFeatureValue> outputs;
        auto allocate = [&](const std::string& name, runtime::DType type, const std::vector<int64_t>& shape) {
            // Declared strides count only when they match the rank of the requested shape. Strides
            // {4, 1} fit a request for {2, 3} and leave one spare slot between the rows; a request
            // for {1, 2, 3} falls back to dense {6, 3, 1}.
            const auto laid = outputStrides_.find(name);
            MLMultiArray array = laid != outputStrides_.end() && laid->second.size() == shape.size()
                                     ? MLMultiArray(shape, fromRuntime(type), laid->second)
                                     : MLMultiArray(shape, fromRuntime(type));
            // Take the view before the move, which may leave the array without shape and strides.
            // The pointer stays valid because moving a handle does not move its elements, and the
            // map now holds them.
            runtime::ArrayRef ref{type, array.shape(), array.strides(), array.dataPointer()};
            outputs[name] = MLFeatureValue(std::move(array));
            return ref;
        };
        // Handler order matters: MLModelError is itself a std::exception, so without the first
        // handler its code would turn into generic. invalid_argument must likewise come before
        // std::exception to be reported as featureType.
        try {
            // Named so that it lasts until the end of the try block and spans the network call.
            const runtime::ThreadPool::Activity activity(network_->name());
            network_->predict(inputs, allocate);
        } catch (const MLModelError&) {
            throw;
        } catch (const std::invalid_argument& e) {
            throw MLModelError(MLModelError::Code::featureType, e.what());
        } catch (const std::exception& e) {
            throw MLModelError(MLModelError::Code::generic, e.what());
        }
        return std::make_shared<MLDictionaryFeatureProvider>(std::move(outputs));
    }

private:
    std::shared_ptr<runtime::Architecture> network_;
    MLModelDescription description_;
    std::map<std::string, std::vector<int64_t>> outputStrides_;  // outputs that are not dense
};

}  // namespace

// Loads a bundle folder (model.json + weights.safetensors) and runs it with the runtime.
// Compute units are accepted and have no effect: everything runs on the CPU.
std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& url, const MLModelConfiguration& configuration) {
    // The BundleModel constructor runs inside the try too, so running out of memory while building
    // the description is also reported as io. Exceptions of other types pass through unchanged.
    try {
        return std::make_shared<BundleModel>(runtime::bundle::load(url), url, configuration);
    } catch (const runtime::BundleError& e) {
        throw MLModelError(MLModelError::Code::io, e.what());
    } catch (const std::bad_alloc&) {
        throw MLModelError(MLModelError::Code::io, "Not enough memory to load " + url.string());
    } catch (const std::filesystem::filesystem_error& e) {
        throw MLModelError(MLModelError::Code::io, std::string("Cannot read model bundle: ") + e.what());
    }
}

}  // namespace platform
