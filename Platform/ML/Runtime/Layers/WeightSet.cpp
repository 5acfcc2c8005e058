/*
 * Keeps a bundle's tensors by name and hands one out when its shape equals the requested one; a
 * missing name or another shape throws BundleError with the file's path. The set owns the tensors,
 * so references from get last no longer than the set.
 */
#include "Platform/ML/Runtime/Layers/WeightSet.h"

#include "Platform/ML/Runtime/Bundle/Safetensors.h"

namespace platform::runtime {

WeightSet::WeightSet(std::map<std::string, Weight> weights, std::filesystem::path file)
    : weights_(std::move(weights)), file_(std::move(file)) {}

const Weight& WeightSet::get(const std::string& name, const std::vector<int64_t>& shape) const {
    auto it = weights_.find(name);
    if (it == weights_.end()) throw BundleError("Invalid weights file " + file_.string() + ": missing tensor '" + name + "'");
    if (it->second.shape() != shape)
        throw BundleError("Invalid weights file " + file_.string() + ": tensor '" + name + "' has shape " +
                          shapeString(it->second.shape()) + ", expected " + shapeString(shape));
    return it->second;
}

std::vector<float> WeightSet::vector(const std::string& name, int64_t size) const { return get(name, {size}).toFloat(); }

void WeightSet::packForProducts(const std::vector<std::string>& suffixes, bool bf16) {
    for (auto& [name, w] : weights_) {
        // Biases and other one-dimensional weights stay unpacked even if their name matches a
        // suffix.
        if (w.shape().size() < 2) continue;
        for (const auto& suffix : suffixes)
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                if (bf16) w.packPanelsBf16();
                else w.packPanels();
                // Stopping at the first match keeps a weight that fits two suffixes from being
                // packed twice.
                break;
            }
    }
}

size_t WeightSet::byteSize() const {
    size_t n = 0;
    for (const auto& [_, w] : weights_) n += w.byteSize();
    return n;
}

}  // namespace platform::runtime
