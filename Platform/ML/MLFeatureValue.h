#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "Platform/ML/MLMultiArray.h"

namespace platform {

// Kinds of model features, with the codes model descriptions use.
enum class MLFeatureType : std::int32_t {
    invalid = 0,
    int64 = 1,
    double_ = 2,
    string = 3,
    image = 4,
    multiArray = 5,
    dictionary = 6,
    sequence = 7,
    state = 8,
};

// One named input or output value of a model. A multi-array value is the array itself (a handle),
// not a copy.
class MLFeatureValue {
public:
    MLFeatureValue() = default;  // undefined (type invalid)
    explicit MLFeatureValue(MLMultiArray array) : value_(std::move(array)) {}

    static MLFeatureValue fromInt64(std::int64_t value);
    static MLFeatureValue fromDouble(double value);
    static MLFeatureValue fromString(std::string value);

    MLFeatureType type() const;
    bool isUndefined() const { return std::holds_alternative<std::monostate>(value_); }

    // The array, when this is a multi-array value.
    std::optional<MLMultiArray> multiArrayValue() const;
    // 0, 0.0 and "" when the value is of another kind.
    std::int64_t int64Value() const;
    double doubleValue() const;
    std::string stringValue() const;

private:
    std::variant<std::monostate, std::int64_t, double, std::string, MLMultiArray> value_;
};

}  // namespace platform
