/*
 * Finds one named input for predict and throws std::invalid_argument unless it has data and
 * exactly the declared shape.
 */
#include "Platform/ML/Runtime/Models/Architecture.h"

#include <stdexcept>

namespace platform::runtime {

const ArrayRef& Architecture::input(const std::map<std::string, ArrayRef>& inputs, const FeatureSpec& spec) {
    auto it = inputs.find(spec.name);
    if (it == inputs.end() || it->second.data == nullptr)
        throw std::invalid_argument("Missing input '" + spec.name + "'");
    const ArrayRef& a = it->second;
    if (a.shape != spec.shape)
        throw std::invalid_argument("Input '" + spec.name + "' has shape " + shapeString(a.shape) + ", the model expects " +
                                    shapeString(spec.shape));
    // Callers index strides by dimension, such as strides[2] for a rank-three input, so both lists
    // must be equally long.
    if (a.strides.size() != a.shape.size())
        throw std::invalid_argument("Input '" + spec.name + "' has strides that do not match its shape");
    return a;
}

}  // namespace platform::runtime
