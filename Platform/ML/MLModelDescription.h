#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MLFeatureValue.h"
#include "Platform/ML/MLMultiArrayDataType.h"

namespace platform {

// The declared shape and element type of a multi-array feature.
struct MLMultiArrayConstraint {
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
};

// One declared input or output of a model.
struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::invalid;
    bool isOptional = false;
    // Present for multi-array features.
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;
};

// What a model takes in and gives back, by feature name.
struct MLModelDescription {
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
    std::map<std::string, std::string> metadata;
};

}  // namespace platform
