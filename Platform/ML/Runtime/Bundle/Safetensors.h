#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/Runtime/Ops/Tensor.h"

namespace platform::runtime {

// A model bundle or weights file that cannot be used; what() names the file and the fault.
class BundleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The safetensors layout: an 8-byte little-endian header length, a JSON header mapping each
// name to dtype, shape and data offsets, then the raw little-endian tensors.
namespace safetensors {

// Reads every tensor. float16 stays float16; float32 and bfloat16 become float32. Every
// length and offset is checked against the file before anything is read.
std::map<std::string, Weight> read(const std::filesystem::path& file);

// Writes the tensors in the given order; the header is padded so data starts 8-byte aligned.
void write(const std::filesystem::path& file, const std::vector<std::pair<std::string, const Weight*>>& tensors);

}  // namespace safetensors
}  // namespace platform::runtime
