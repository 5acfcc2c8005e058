#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Ops/Tensor.h"

namespace platform::runtime {

// The weights of one bundle, looked up by name and checked against the shape the
// architecture needs. Faults name the weights file.
class WeightSet {
public:
    WeightSet(std::map<std::string, Weight> weights, std::filesystem::path file);

    const Weight& get(const std::string& name, const std::vector<int64_t>& shape) const;
    // A small weight (bias, norm) as float32.
    std::vector<float> vector(const std::string& name, int64_t size) const;
    bool has(const std::string& name) const { return weights_.count(name) != 0; }
    size_t byteSize() const;
    const std::filesystem::path& file() const { return file_; }
    const std::map<std::string, Weight>& all() const { return weights_; }
    // Packs the float16 matrices that only products read (names ending in one of the
    // suffixes) into panels, in bfloat16 pairs when bf16; see Weight::packPanels.
    void packForProducts(const std::vector<std::string>& suffixes, bool bf16 = false);

private:
    std::map<std::string, Weight> weights_;
    std::filesystem::path file_;
};

}  // namespace platform::runtime
