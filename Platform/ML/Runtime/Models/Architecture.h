#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Ops/ArrayRef.h"
#include "Platform/ML/Runtime/Ops/Tensor.h"

namespace platform::runtime {

// A declared input or output of a bundle.
struct FeatureSpec {
    std::string name;
    DType dtype = DType::Float32;
    std::vector<int64_t> shape;
    // An output's layout when it is not dense: elements that several positions share (windows
    // overlapping in one stretch of samples) are stored once. Empty: dense.
    std::vector<int64_t> strides = {};
};

// Makes the storage of one output; the architecture writes it through the returned view.
using OutputAllocator = std::function<ArrayRef(const std::string& name, DType dtype, const std::vector<int64_t>& shape)>;

// A network that a bundle names in model.json. predict may run on several threads at once.
class Architecture {
public:
    virtual ~Architecture() = default;
    virtual std::string name() const = 0;
    virtual std::vector<FeatureSpec> inputs() const = 0;
    virtual std::vector<FeatureSpec> outputs() const = 0;
    virtual void predict(const std::map<std::string, ArrayRef>& inputs, const OutputAllocator& allocate) const = 0;
    // Bytes held by the weights as loaded, and by any caches the model keeps between calls.
    virtual size_t weightBytes() const = 0;
    virtual size_t cacheBytes() const { return 0; }

protected:
    // The named input, checked against its declared shape.
    static const ArrayRef& input(const std::map<std::string, ArrayRef>& inputs, const FeatureSpec& spec);
};

}  // namespace platform::runtime
