/*
 * Chooses the next token from a step's logits and closes token sequences. The greedy sampler hands
 * the logits to logits::sample and returns copies of the token and log probability lists, each one
 * entry longer, so the two stay aligned. The beam sampler validates and stores its settings, but
 * its sampling calls throw.
 */
#include "Narvox/Core/Text/TokenSampler.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "Narvox/Core/Text/LogitsFilter.h"
#include "Narvox/Core/Text/LogitsMath.h"

namespace narvox {

namespace {

double systemUniform() {
    // One generator per thread avoids locking and shared state between decoding threads.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

GreedyTokenSampler::GreedyTokenSampler(platform::Float16 temp, int64_t eot, DecodingOptions options, RandomSource random)
    : temperature(temp), eotToken(eot), decodingOptions(std::move(options)), random_(std::move(random)) {
    // An empty std::function would throw when called, so the system source takes its place.
    if (!random_) random_ = systemUniform;
}

SamplingResult GreedyTokenSampler::update(const std::vector<int64_t>& tokens, platform::MLMultiArray logits,
                                          const std::vector<float>& logProbs) {
    logits::Pick pick;
    if (auto row = logits::halfRow(logits)) {
        pick = logits::sample(row->data, row->count, static_cast<float>(temperature), decodingOptions.topK, random_);
    } else if (!logits.isPlaceholder()) {
        // Logits of another layout or element type: read them out as 16-bit floats first.
        auto values = logits.toVector<platform::Float16>();
        pick = logits::sample(reinterpret_cast<const uint16_t*>(values.data()), values.size(),
                              static_cast<float>(temperature), decodingOptions.topK, random_);
    }
    SamplingResult result{tokens, logProbs, pick.token == eotToken};
    result.tokens.push_back(pick.token);
    result.logProbs.push_back(pick.logProb);
    return result;
}

SamplingResult GreedyTokenSampler::finalize(const std::vector<int64_t>& tokens, const std::vector<float>& logProbs) {
    SamplingResult result{tokens, logProbs, true};
    // A sequence already ending in the end token is returned unchanged. Otherwise the token is
    // added with log probability 0, which still counts as an entry when a caller averages the
    // list.
    if (tokens.empty() || tokens.back() != eotToken) {
        result.tokens.push_back(eotToken);
        result.logProbs.push_back(0.0f);
    }
    return result;
}

BeamSearchTokenSampler::BeamSearchTokenSampler(int64_t beam, int64_t eot, float patienceFactor)
    : beamSize(beam), eotToken(eot), patience(patienceFactor) {
    const float product = static_cast<float>(beamSize) * patience;
    // The range is tested before the cast, because converting an out-of-range or non-finite float
    // to int64_t is undefined. A beam of 5 with patience 0.1 gives 0.5, truncates to 0 and is
    // rejected.
    if (!std::isfinite(product) || product >= 9.2e18f || product <= -9.2e18f || static_cast<int64_t>(product) <= 0) {
        char buffer[64];
        // to_chars writes no terminating zero, so the string is built from the returned end
        // pointer.
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, patience).ptr;
        throw std::invalid_argument("Invalid beam size " + std::to_string(beamSize) + " or patience " +
                                    std::string(buffer, end));
    }
    maxCandidates_ = static_cast<int64_t>(product);
}

void BeamSearchTokenSampler::reset() { finishedSequences_.clear(); }

SamplingResult BeamSearchTokenSampler::update(const std::vector<int64_t>&, platform::MLMultiArray,
                                              const std::vector<float>&) {
    throw std::logic_error("Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(const std::vector<int64_t>&, const std::vector<float>&) {
    throw std::logic_error("Not implemented: finalize(tokens:logProbs:)");
}

}  // namespace narvox
