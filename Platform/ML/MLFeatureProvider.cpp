/*
 * Keeps named feature values in a map, built from ready values or by wrapping each given array in
 * a value, and answers name queries from it.
 */
#include "Platform/ML/MLFeatureProvider.h"

#include <utility>

namespace platform {

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> features)
    : features_(std::move(features)) {}

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(const std::map<std::string, MLMultiArray>& arrays) {
    for (const auto& [name, array] : arrays) features_.emplace(name, MLFeatureValue(array));
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : features_) names.insert(entry.first);
    return names;
}

// Returns a copy of the entry, but a multi-array in it still refers to the same elements.
std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

}  // namespace platform
