/*
 * Builds and reads a variant that holds nothing, an integer, a double, a string or an array. The
 * factories choose the alternative, type() reports it, and the getters never convert between
 * kinds.
 */
#include "Platform/ML/MLFeatureValue.h"

#include <utility>

namespace platform {

MLFeatureValue MLFeatureValue::fromInt64(std::int64_t value) {
    MLFeatureValue v;
    v.value_ = value;
    return v;
}

MLFeatureValue MLFeatureValue::fromDouble(double value) {
    MLFeatureValue v;
    v.value_ = value;
    return v;
}

MLFeatureValue MLFeatureValue::fromString(std::string value) {
    MLFeatureValue v;
    v.value_ = std::move(value);
    return v;
}

MLFeatureType MLFeatureValue::type() const {
    // The cases follow the order of the alternatives in value_, not the enum's codes: an array has
    // index 4 but type code 5. Reordering the variant means changing them.
    switch (value_.index()) {
        case 1:
            return MLFeatureType::int64;
        case 2:
            return MLFeatureType::double_;
        case 3:
            return MLFeatureType::string;
        case 4:
            return MLFeatureType::multiArray;
        default:
            return MLFeatureType::invalid;
    }
}

std::optional<MLMultiArray> MLFeatureValue::multiArrayValue() const {
    if (const auto* array = std::get_if<MLMultiArray>(&value_)) return *array;
    return std::nullopt;
}

std::int64_t MLFeatureValue::int64Value() const {
    // A double is not converted: fromDouble(2.0).int64Value() gives 0.
    if (const auto* v = std::get_if<std::int64_t>(&value_)) return *v;
    return 0;
}

double MLFeatureValue::doubleValue() const {
    if (const auto* v = std::get_if<double>(&value_)) return *v;
    return 0.0;
}

std::string MLFeatureValue::stringValue() const {
    if (const auto* v = std::get_if<std::string>(&value_)) return *v;
    return {};
}

}  // namespace platform
