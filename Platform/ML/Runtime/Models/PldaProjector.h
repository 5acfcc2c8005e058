#pragma once

#include "Platform/ML/Runtime/Layers/WeightSet.h"
#include "Platform/ML/Runtime/Models/Architecture.h"
#include "Platform/ML/Runtime/Models/SpeakerDims.h"

namespace platform::runtime {

// "plda-projector": embeddings [1, rows, embedding] float32 -> plda_embeddings [1, rows, lda]
// float32. x -> sqrt(lda) * unit(sqrt(embedding) * unit(x - mean1) . lda - mean2), then
// (x - mu) . tr^T. The weights also hold psi [lda], the between-class variances (the diagonal
// that clustering works with).
class PldaProjector : public Architecture {
public:
    static constexpr const char* kName = "plda-projector";
    PldaProjector(const PldaDims& dims, WeightSet weights);

    std::string name() const override { return kName; }
    std::vector<FeatureSpec> inputs() const override;
    std::vector<FeatureSpec> outputs() const override;
    void predict(const std::map<std::string, ArrayRef>& inputs,
                 const OutputAllocator& allocate) const override;
    size_t weightBytes() const override { return weights_.byteSize(); }
    const WeightSet& weightSet() const { return weights_; }

    void project(const float* x, float* y) const;
    const std::vector<float>& betweenClassVariances() const { return psi_; }

private:
    PldaDims dims_;
    WeightSet weights_;
    std::vector<float> mean1_, mean2_, lda_, mu_, tr_, psi_;
};

}  // namespace platform::runtime
