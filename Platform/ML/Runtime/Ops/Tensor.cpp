/*
 * Sizes the buffers behind tensors and weights, checks their shapes and converts elements between
 * float16, bfloat16 and float32. A float16 weight starts row-major, is filled through its mutable
 * pointers and may then be packed once into panels. The flags packed_ and bf16_ tell the reading
 * methods how to index half_, which holds whichever layout is current. Filling has to come before
 * packing, since the row-major float16 pointers throw afterwards.
 */
#include "Platform/ML/Runtime/Ops/Tensor.h"

#include <numeric>
#include <stdexcept>

#include "Platform/ML/Runtime/Ops/Half.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform::runtime {

size_t dtypeSize(DType type) {
    switch (type) {
        case DType::Float16: return 2;
        case DType::Float32: return 4;
        case DType::Float64: return 8;
        case DType::Int32: return 4;
        case DType::Int8: return 1;
    }
    return 1;
}

std::string dtypeName(DType type) {
    switch (type) {
        case DType::Float16: return "float16";
        case DType::Float32: return "float32";
        case DType::Float64: return "float64";
        case DType::Int32: return "int32";
        case DType::Int8: return "int8";
    }
    return "?";
}

// An empty shape counts as one element (a scalar), and a zero dimension makes the count 0.
// Negative dimensions are rejected before the cast, which would turn them into huge unsigned
// sizes.
static size_t elementCount(const std::vector<int64_t>& shape) {
    size_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) throw std::invalid_argument("negative dimension in shape " + shapeString(shape));
        n *= static_cast<size_t>(d);
    }
    return n;
}

// shape_ is declared before data_, so it is already filled when elementCount reads it; swapping
// the declarations would break this.
Tensor::Tensor(std::vector<int64_t> shape) : shape_(std::move(shape)), data_(elementCount(shape_), 0.0f) {}

void Tensor::reshape(std::vector<int64_t> shape) {
    if (elementCount(shape) != data_.size())
        throw std::invalid_argument("cannot reshape " + shapeString(shape_) + " to " + shapeString(shape));
    // Replaced only after the check, so a failed reshape leaves the tensor as it was.
    shape_ = std::move(shape);
}

// Only the vector matching the type gets storage; the other stays empty. count_ relies on being
// declared after shape_.
Weight::Weight(DType type, std::vector<int64_t> shape) : dtype_(type), shape_(std::move(shape)), count_(elementCount(shape_)) {
    if (type == DType::Float16) half_.resize(count_);
    else if (type == DType::Float32) f32_.resize(count_);
    else throw std::invalid_argument("weights are float16 or float32, not " + dtypeName(type));
}

const uint16_t* Weight::half() const {
    if (packed_) throw std::logic_error("a weight packed into panels has no row-major elements");
    return half_.data();
}

uint16_t* Weight::mutableHalf() {
    if (packed_) throw std::logic_error("a weight packed into panels has no row-major elements");
    return half_.data();
}

void* Weight::bytes() {
    if (packed_) throw std::logic_error("a weight packed into panels has no row-major elements");
    return dtype_ == DType::Float16 ? static_cast<void*>(half_.data()) : static_cast<void*>(f32_.data());
}

float Weight::at(size_t i) const {
    if (packed_) {
        // Packing skips empty weights, so K is at least 1 here and the divisions are defined.
        const int64_t K = depth();
        return panelAt(static_cast<int64_t>(i) / K, static_cast<int64_t>(i) % K);
    }
    return dtype_ == DType::Float16 ? halfToFloat(half_[i]) : f32_[i];
}

std::vector<float> Weight::toFloat() const {
    if (dtype_ == DType::Float32) return f32_;
    std::vector<float> out(count_);
    // Packed storage is in panel order and may include padding, so it can't be converted in one
    // run.
    if (packed_) rowsToFloat(0, rows(), out.data());
    else halfToFloat(half_.data(), out.data(), count_);
    return out;
}

// Finds row n, column k in either panel layout. With K = 5, n = 33, k = 3, the row is lane 1 of
// panel 1: float16 reads index (1 * 5 + 3) * 32 + 1 = 257, while bfloat16 has 3 pairs per lane and
// reads ((1 * 3 + 1) * 32 + 1) * 2 + 1 = 259.
float Weight::panelAt(int64_t n, int64_t k) const {
    const int64_t K = depth();
    if (bf16_) {
        const int64_t pairs = (K + 1) / 2;
        return bf16ToFloat(half_[static_cast<size_t>((((n / kPanel) * pairs + k / 2) * kPanel + n % kPanel) * 2 + k % 2)]);
    }
    return halfToFloat(half_[static_cast<size_t>(((n / kPanel) * K + k) * kPanel + n % kPanel)]);
}

void Weight::packPanelsBf16() {
    if (packed_ || dtype_ != DType::Float16 || count_ == 0) return;
    const int64_t N = rows(), K = depth(), panels = (N + kPanel - 1) / kPanel, pairs = (K + 1) / 2;
    std::vector<uint16_t> out(static_cast<size_t>(panels * pairs * kPanel * 2));
    const uint16_t* src = half_.data();
    // Each panel writes its own slice of out, so the threads need no lock.
    ThreadPool::parallelFor(static_cast<size_t>(panels), 1, [&](size_t p0, size_t p1) {
        for (int64_t p = static_cast<int64_t>(p0); p < static_cast<int64_t>(p1); ++p) {
            uint16_t* dst = out.data() + p * pairs * kPanel * 2;
            for (int64_t j = 0; j < kPanel; ++j) {
                const int64_t n = p * kPanel + j;
                if (n >= N) break;  // padding stays zero
                const uint16_t* row = src + n * K;
                for (int64_t k = 0; k < K; ++k) dst[((k / 2) * kPanel + j) * 2 + k % 2] = floatToBf16(halfToFloat(row[k]));
            }
        }
    });
    // The layout and its flags change only once every panel is written; an exception before this
    // leaves the weight row-major.
    half_.swap(out);
    packed_ = bf16_ = true;
}

// Copies the float16 bits unchanged, so rowMajorHalf can restore them exactly. With N = 40 there
// are two panels, the second holding 8 rows and 24 zero lanes.
void Weight::packPanels() {
    if (packed_ || dtype_ != DType::Float16 || count_ == 0) return;
    const int64_t N = rows(), K = depth(), panels = (N + kPanel - 1) / kPanel;
    std::vector<uint16_t> out(static_cast<size_t>(panels * K * kPanel));
    const uint16_t* src = half_.data();
    ThreadPool::parallelFor(static_cast<size_t>(panels), 1, [&](size_t p0, size_t p1) {
        for (int64_t p = static_cast<int64_t>(p0); p < static_cast<int64_t>(p1); ++p) {
            uint16_t* dst = out.data() + p * K * kPanel;
            for (int64_t j = 0; j < kPanel; ++j) {
                const int64_t n = p * kPanel + j;
                if (n >= N) break;  // padding stays zero
                const uint16_t* row = src + n * K;
                for (int64_t k = 0; k < K; ++k) dst[k * kPanel + j] = row[k];
            }
        }
    });
    half_.swap(out);
    packed_ = true;
}

// After packPanelsBf16 the result carries the bfloat16 rounding, as the original float16 bits are
// gone.
std::vector<uint16_t> Weight::rowMajorHalf() const {
    if (dtype_ != DType::Float16) throw std::logic_error("rowMajorHalf of a float32 weight");
    if (!packed_) return half_;
    const int64_t N = rows(), K = depth();
    std::vector<uint16_t> out(count_);
    for (int64_t n = 0; n < N; ++n) {
        const uint16_t* panel = half_.data() + (n / kPanel) * K * kPanel + n % kPanel;
        for (int64_t k = 0; k < K; ++k) out[static_cast<size_t>(n * K + k)] = bf16_ ? floatToHalf(panelAt(n, k)) : panel[k * kPanel];
    }
    return out;
}

// Expects 0 <= r0 <= r1 <= rows(); out is filled from its start, whatever r0 is.
void Weight::rowsToFloat(int64_t r0, int64_t r1, float* out) const {
    if (packed_) {
        const int64_t K = depth();
        for (int64_t r = r0; r < r1; ++r) {
            if (bf16_) {
                for (int64_t k = 0; k < K; ++k) out[(r - r0) * K + k] = panelAt(r, k);
                continue;
            }
            // Points at the row's lane in its panel; successive columns lie kPanel elements apart.
            const uint16_t* panel = half_.data() + (r / kPanel) * K * kPanel + r % kPanel;
            for (int64_t k = 0; k < K; ++k) out[(r - r0) * K + k] = halfToFloat(panel[k * kPanel]);
        }
        return;
    }
    const size_t cols = shape_.empty() ? 1 : count_ / static_cast<size_t>(shape_[0]);
    const size_t n = static_cast<size_t>(r1 - r0) * cols;
    const size_t off = static_cast<size_t>(r0) * cols;
    if (dtype_ == DType::Float16) halfToFloat(half_.data() + off, out, n);
    else std::copy(f32_.begin() + static_cast<ptrdiff_t>(off), f32_.begin() + static_cast<ptrdiff_t>(off + n), out);
}

std::string shapeString(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

}  // namespace platform::runtime
