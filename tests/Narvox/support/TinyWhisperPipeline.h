/*
 * Builds a transcription pipeline small enough for unit tests. The first use writes random-weight
 * bundles to a temporary folder, and each pipeline object then loads its own feature extractor,
 * encoder and decoder from there. Because the weights are random, tests can check shapes and
 * control flow but not the recognised text.
 */
#pragma once

#include <filesystem>
#include <memory>

#include "Narvox/Core/AudioEncoder.h"
#include "Narvox/Core/FeatureExtractor.h"
#include "Narvox/Core/Text/SegmentSeeker.h"
#include "Narvox/Core/TextDecoder.h"
#include "Narvox/Core/TranscribeTask.h"
#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "tests/Narvox/support/RealWhisperTokenizer.h"
#include "tests/support/TestSupport.h"
#include "tools/bundles/RandomBundles.h"

namespace narvox::test {

// Random-weight bundles of the tiny test dimensions, written once per test process.
inline const std::filesystem::path& tinyWhisperFolder() {
    // Declared before the path that is computed from it, and static so that the directory object
    // outlives every pipeline that loads from it.
    static sonavel::test::TempDir dir;
    static const std::filesystem::path folder = [] {
        platform::runtime::writeRandomWhisperBundles(dir.path(), platform::runtime::tinyWhisperDims(), 7);
        return dir.path();
    }();
    return folder;
}

// The three models loaded from the tiny folder, with the real multilingual tokenizer.
struct TinyWhisperPipeline {
    std::shared_ptr<FeatureExtractor> featureExtractor = std::make_shared<FeatureExtractor>();
    std::shared_ptr<AudioEncoder> audioEncoder = std::make_shared<AudioEncoder>();
    std::shared_ptr<TextDecoder> textDecoder = std::make_shared<TextDecoder>();
    std::shared_ptr<SegmentSeeking> segmentSeeker = std::make_shared<SegmentSeeker>();
    std::shared_ptr<const WhisperTokenizer> tokenizer = realWhisperTokenizer();

    TinyWhisperPipeline() {
        using Names = platform::runtime::WhisperBundleNames;
        const auto& folder = tinyWhisperFolder();
        featureExtractor->loadModel(folder / Names::kMel, platform::MLComputeUnits::cpuOnly, false);
        audioEncoder->loadModel(folder / Names::kEncoder, platform::MLComputeUnits::cpuOnly, false);
        textDecoder->loadModel(folder / Names::kDecoder, platform::MLComputeUnits::cpuOnly, false);
        // The decoder and the tasks get the same tokenizer object, so both work with the same
        // token ids.
        textDecoder->setTokenizer(tokenizer);
        textDecoder->setIsModelMultilingual(true);
    }

    // Each call makes a new task with fresh timings, but all tasks of one pipeline share its
    // models and tokenizer. State that one task leaves in the decoder is therefore there for the
    // next.
    std::shared_ptr<TranscribeTask> task() const {
        return std::make_shared<TranscribeTask>(TranscriptionTimings{}, nullptr, nullptr, audioEncoder, featureExtractor,
                                                segmentSeeker, textDecoder, tokenizer);
    }
};

}  // namespace narvox::test
