#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "Platform/ML/MLFeatureValue.h"
#include "Platform/ML/MLMultiArray.h"

namespace platform {

// A set of named feature values: what a model takes in and what it gives back.
class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;

    virtual std::set<std::string> featureNames() const = 0;
    // The value for a name, or nothing when the provider has no such feature.
    virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

// A provider backed by a map of names to values.
class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    MLDictionaryFeatureProvider() = default;
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> features);
    explicit MLDictionaryFeatureProvider(const std::map<std::string, MLMultiArray>& arrays);

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;

    const std::map<std::string, MLFeatureValue>& dictionary() const { return features_; }

private:
    std::map<std::string, MLFeatureValue> features_;
};

}  // namespace platform
