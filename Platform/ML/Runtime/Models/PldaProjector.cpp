/*
 * Maps rows of embeddings to a smaller PLDA space by centring, scaling to a fixed length and
 * multiplying by matrices, twice over. The constructor loads the tables with shape checks, predict
 * moves rows in and out through their strides, and project does the arithmetic in double. Scratch
 * buffers are local, so concurrent predict calls share only members they read.
 */
#include "Platform/ML/Runtime/Models/PldaProjector.h"

#include <cmath>

#include "Platform/ML/Runtime/Bundle/Safetensors.h"

namespace platform::runtime {

PldaProjector::PldaProjector(const PldaDims& dims, WeightSet weights)
    : dims_(dims), weights_(std::move(weights)) {
    // Runs before the tables are fetched, because the expected shapes are made from these numbers.
    if (dims_.embedding <= 0 || dims_.lda <= 0 || dims_.lda > dims_.embedding || dims_.rows <= 0)
        throw BundleError("Invalid model.json in " + weights_.file().parent_path().string() +
                          ": inconsistent PLDA dimensions");
    const int64_t E = dims_.embedding, L = dims_.lda;
    mean1_ = weights_.vector("mean1", E);
    mean2_ = weights_.vector("mean2", L);
    lda_ = weights_.get("lda", {E, L}).toFloat();
    mu_ = weights_.vector("mu", L);
    tr_ = weights_.get("tr", {L, L}).toFloat();
    psi_ = weights_.vector("psi", L);
}

std::vector<FeatureSpec> PldaProjector::inputs() const {
    return {{"embeddings", DType::Float32, {1, dims_.rows, dims_.embedding}}};
}

std::vector<FeatureSpec> PldaProjector::outputs() const {
    return {{"plda_embeddings", DType::Float32, {1, dims_.rows, dims_.lda}}};
}

namespace {
// Scales v to unit length times `scale`; a zero vector stays zero.
void normalise(std::vector<double>& v, double scale) {
    double n = 0.0;
    for (double x : v) n += x * x;
    n = std::sqrt(n);
    if (n > 0.0)
        for (double& x : v) x = x / n * scale;
}
}  // namespace

void PldaProjector::project(const float* x, float* y) const {
    const int64_t E = dims_.embedding, L = dims_.lda;
    std::vector<double> a(static_cast<size_t>(E)), b(static_cast<size_t>(L), 0.0);
    for (int64_t i = 0; i < E; ++i) a[i] = static_cast<double>(x[i]) - mean1_[i];
    normalise(a, std::sqrt(static_cast<double>(E)));
    // lda_ is stored row by row, L values per input: with L = 128, input 2 and output 3 meet at
    // index 259.
    for (int64_t i = 0; i < E; ++i)
        for (int64_t j = 0; j < L; ++j) b[j] += a[i] * lda_[i * L + j];
    for (int64_t j = 0; j < L; ++j) b[j] -= mean2_[j];
    normalise(b, std::sqrt(static_cast<double>(L)));
    for (int64_t k = 0; k < L; ++k) {
        double s = 0.0;
        // Here the matrix row belongs to the output: y[k] is row k of tr_ times the centred b.
        for (int64_t j = 0; j < L; ++j) s += (b[j] - mu_[j]) * tr_[k * L + j];
        y[k] = static_cast<float>(s);
    }
}

void PldaProjector::predict(const std::map<std::string, ArrayRef>& in,
                            const OutputAllocator& allocate) const {
    const ArrayRef& e = input(in, inputs()[0]);
    ArrayRef out = allocate(outputs()[0].name, outputs()[0].dtype, outputs()[0].shape);
    std::vector<float> x(static_cast<size_t>(dims_.embedding)), y(static_cast<size_t>(dims_.lda));
    for (int64_t r = 0; r < dims_.rows; ++r) {
        e.load(r * e.strides[1], e.strides[2], dims_.embedding, x.data());
        // One NaN or infinity would spread through the norm to the whole row, so such values count
        // as 0.
        for (float& v : x)
            if (!std::isfinite(v)) v = 0.0f;
        project(x.data(), y.data());
        out.store(r * out.strides[1], out.strides[2], dims_.lda, y.data());
    }
}

}  // namespace platform::runtime
