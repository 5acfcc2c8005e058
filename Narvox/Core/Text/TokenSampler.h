#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Narvox/Core/DecodingOptions.h"
#include "Platform/ML/Float16.h"
#include "Platform/ML/MLMultiArray.h"

namespace narvox {

struct SamplingResult {
    std::vector<int64_t> tokens;
    std::vector<float> logProbs;
    bool completed = false;
};

// Picks the next token from one step's logits and closes a finished sequence.
class TokenSampling {
public:
    virtual ~TokenSampling() = default;
    virtual SamplingResult update(const std::vector<int64_t>& tokens, platform::MLMultiArray logits,
                                  const std::vector<float>& logProbs) = 0;
    virtual SamplingResult finalize(const std::vector<int64_t>& tokens, const std::vector<float>& logProbs) = 0;
};

// Temperature 0 takes the most likely token; above it, a draw among the top-k of the
// temperature-scaled softmax.
class GreedyTokenSampler : public TokenSampling {
public:
    // Uniform numbers in [0, 1); the default is a per-thread generator seeded from the system.
    using RandomSource = std::function<double()>;

    GreedyTokenSampler(platform::Float16 temperature, int64_t eotToken, DecodingOptions decodingOptions,
                       RandomSource random = {});

    SamplingResult update(const std::vector<int64_t>& tokens, platform::MLMultiArray logits,
                          const std::vector<float>& logProbs) override;
    SamplingResult finalize(const std::vector<int64_t>& tokens, const std::vector<float>& logProbs) override;

    platform::Float16 temperature;
    int64_t eotToken;
    DecodingOptions decodingOptions;

private:
    RandomSource random_;
};

// Declared for completeness; its sampling is not implemented and every call fails.
class BeamSearchTokenSampler : public TokenSampling {
public:
    // Throws std::invalid_argument "Invalid beam size <b> or patience <p>" when beamSize x patience
    // truncates to 0 or less.
    BeamSearchTokenSampler(int64_t beamSize, int64_t eotToken, float patience = 1);

    void reset();
    SamplingResult update(const std::vector<int64_t>& tokens, platform::MLMultiArray logits,
                          const std::vector<float>& logProbs) override;
    SamplingResult finalize(const std::vector<int64_t>& tokens, const std::vector<float>& logProbs) override;

    int64_t beamSize;
    int64_t eotToken;
    float patience;
    int64_t maxCandidates() const { return maxCandidates_; }
    const std::vector<float>& finishedSequences() const { return finishedSequences_; }

private:
    int64_t maxCandidates_;
    std::vector<float> finishedSequences_;
};

}  // namespace narvox
