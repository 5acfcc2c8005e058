#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace platform::runtime {

// Element types the runtime reads and writes.
enum class DType { Float16, Float32, Float64, Int32, Int8 };

size_t dtypeSize(DType type);
std::string dtypeName(DType type);  // "float16", "float32", "float64", "int32", "int8"

// A dense row-major float32 tensor: the working type of every op.
class Tensor {
public:
    Tensor() = default;
    explicit Tensor(std::vector<int64_t> shape);
    static Tensor zeros(std::vector<int64_t> shape) { return Tensor(std::move(shape)); }

    const std::vector<int64_t>& shape() const { return shape_; }
    int64_t dim(size_t i) const { return shape_.at(i); }
    size_t rank() const { return shape_.size(); }
    size_t size() const { return data_.size(); }
    float* data() { return data_.data(); }
    const float* data() const { return data_.data(); }
    float* row(int64_t r) { return data_.data() + r * shape_.back(); }
    const float* row(int64_t r) const { return data_.data() + r * shape_.back(); }

    // Same elements, another shape of the same element count.
    void reshape(std::vector<int64_t> shape);

private:
    std::vector<int64_t> shape_;
    std::vector<float> data_;
};

// A weight as loaded from a bundle: float16 stays float16 (half the memory), float32 stays
// float32 (small tables such as filter banks). Immutable after loading.
class Weight {
public:
    Weight() = default;
    Weight(DType type, std::vector<int64_t> shape);

    DType dtype() const { return dtype_; }
    const std::vector<int64_t>& shape() const { return shape_; }
    int64_t dim(size_t i) const { return shape_.at(i); }
    size_t count() const { return count_; }
    size_t byteSize() const { return count_ * dtypeSize(dtype_); }

    // Row-major float16 elements; a weight packed into panels has none (logic_error).
    const uint16_t* half() const;
    const float* f32() const { return f32_.data(); }
    uint16_t* mutableHalf();
    float* mutableF32() { return f32_.data(); }
    void* bytes();

    // Element i as float32, whatever the storage.
    float at(size_t i) const;
    // All elements as a float32 vector (for small weights: biases, norms).
    std::vector<float> toFloat() const;
    // Rows [r0, r1) of a 2-d view [dim0, rest] as float32, into out (r1-r0) x rest.
    void rowsToFloat(int64_t r0, int64_t r1, float* out) const;

    // Rearranges a float16 weight, read as [N, K] with N = dim(0), into panels of kPanel
    // outputs, [ceil(N / kPanel)][K][kPanel], the last panel padded with zeros. Products
    // then stream it in the order they use it, one cache line per depth step. Elements
    // keep their values (at, toFloat and rowsToFloat read either layout); float32 weights
    // and weights already packed are left as they are.
    static constexpr int64_t kPanel = 32;
    void packPanels();
    bool packed() const { return packed_; }
    // The same panels in bfloat16, depth in pairs: [ceil(N / kPanel)][ceil(K / 2)][kPanel][2]
    // (an odd depth padded with zero), the layout the bfloat16 pair-product reads. Values are
    // rounded to bfloat16 (8 significant bits). A weight packed either way stays as it is.
    void packPanelsBf16();
    bool bf16() const { return bf16_; }
    // The float16 elements in row-major order, whatever the layout (for writing files).
    std::vector<uint16_t> rowMajorHalf() const;
    const uint16_t* panels() const { return half_.data(); }
    int64_t rows() const { return shape_.empty() ? 1 : shape_[0]; }
    int64_t depth() const { return rows() == 0 ? 0 : static_cast<int64_t>(count_) / rows(); }

private:
    DType dtype_ = DType::Float32;
    std::vector<int64_t> shape_;
    size_t count_ = 0;
    bool packed_ = false, bf16_ = false;
    float panelAt(int64_t n, int64_t k) const;
    std::vector<uint16_t> half_;
    std::vector<float> f32_;
};

std::string shapeString(const std::vector<int64_t>& shape);

}  // namespace platform::runtime
