/*
 * Exercises the wrappers that hold a loaded model for feature extraction and audio encoding. They
 * go through load, prewarm and unload, and their sizes are readable only while a model is held.
 * The second test follows one prediction through cancellation and signpost recording. Both use the
 * small bundles from tinyWhisperFolder() on the CPU.
 */
#include <gtest/gtest.h>

#include <stop_token>

#include "Narvox/Core/AudioEncoder.h"
#include "Narvox/Core/FeatureExtractor.h"
#include "Narvox/Utilities/SpeechSignposts.h"
#include "Narvox/Utilities/TaskCancellation.h"
#include "Narvox/Utilities/WhisperError.h"
#include "tests/Narvox/support/TinyWhisperPipeline.h"

namespace {

using Names = platform::runtime::WhisperBundleNames;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Turns the outcome of a call into text so that one comparison covers both error type and message.
// Another exception type gets the prefix "other: ", and a call that doesn't throw gives "no
// error", so neither can pass for the expected message.
std::string messageOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const narvox::WhisperError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "no error";
}

TEST(ModelWrappers, LoadPrewarmUnloadAndFailedLoads) {
    const auto& folder = narvox::test::tinyWhisperFolder();
    narvox::FeatureExtractor extractor;
    EXPECT_EQ(extractor.modelState(), tessar::ModelState::unloaded);
    EXPECT_FALSE(extractor.melCount());
    EXPECT_FALSE(extractor.windowSamples());
    MLMultiArray audio({480000}, MLMultiArrayDataType::float32);
    EXPECT_EQ(messageOf([&] { extractor.logMelSpectrogram(audio); }), "Models are unavailable");
    // No model is loaded here either, yet the complaint is about the input: the array is checked
    // before the model. The encoder below keeps the same order.
    EXPECT_EQ(messageOf([&] { extractor.logMelSpectrogram(MLMultiArray()); }), "FeatureExtractor input must be MLMultiArray");

    extractor.loadModel(folder / Names::kMel, platform::MLComputeUnits::cpuOnly, false);
    EXPECT_EQ(extractor.modelState(), tessar::ModelState::loaded);
    EXPECT_EQ(extractor.melCount(), 80);
    EXPECT_EQ(extractor.windowSamples(), 480000);

    // A failing load keeps the model that was there.
    EXPECT_ANY_THROW(extractor.loadModel(folder / "Missing.mlmodelc", platform::MLComputeUnits::cpuOnly, false));
    EXPECT_EQ(extractor.modelState(), tessar::ModelState::loaded);
    // A pre-warm load keeps nothing, not even the model held before.
    extractor.loadModel(folder / Names::kMel, platform::MLComputeUnits::cpuOnly, true);
    EXPECT_EQ(extractor.modelState(), tessar::ModelState::unloaded);

    narvox::AudioEncoder encoder;
    EXPECT_EQ(messageOf([&] { encoder.encodeFeatures(MLMultiArray()); }), "AudioEncoder input must be MLMultiArray");
    encoder.loadModel(folder / Names::kEncoder, platform::MLComputeUnits::cpuOnly, false);
    // These sizes come from the loaded bundle, which is why they are empty again after
    // unloadModel().
    EXPECT_EQ(encoder.embedSize(), 64);
    EXPECT_EQ(encoder.sequenceLength(), 1500);
    encoder.unloadModel();
    EXPECT_FALSE(encoder.embedSize());
}

TEST(ModelWrappers, CancelledWorkStopsBeforePredictingAndIntervalsClose) {
    narvox::FeatureExtractor extractor;
    extractor.loadModel(narvox::test::tinyWhisperFolder() / Names::kMel, platform::MLComputeUnits::cpuOnly, false);
    std::vector<narvox::Signposter::Event> events;
    // The recorder is shared by all signposters and keeps a reference to the local vector, so it
    // has to be taken out before this test ends.
    narvox::Signposter::setRecorder([&](const narvox::Signposter::Event& e) { events.push_back(e); });

    std::stop_source source;
    source.request_stop();
    {
        // The stop token applies to this thread only while the scope lives. The same extractor is
        // used again after the block and must then run normally.
        narvox::TaskCancellation::Scope scope(source.get_token());
        EXPECT_THROW(extractor.logMelSpectrogram(MLMultiArray({480000}, MLMultiArrayDataType::float32)),
                     platform::CancellationError);
    }
    EXPECT_TRUE(events.empty());  // no interval for work that never started

    const auto mel = extractor.logMelSpectrogram(MLMultiArray({480000}, MLMultiArrayDataType::float32));
    ASSERT_TRUE(mel);
    // Index 1 of the shape is the mel count, the same 80 that melCount() reports for this bundle.
    EXPECT_EQ(mel->shape()[1], 80);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].begin);
    EXPECT_EQ(events[0].name, "ExtractAudioFeatures");
    EXPECT_EQ(events[0].signposter->subsystem(), "com.tessar.narvox");
    EXPECT_EQ(events[0].signposter->category(), "FeatureExtractor");
    EXPECT_FALSE(events[1].begin);
    // Begin and end are paired by id, since intervals with the same name may overlap.
    EXPECT_EQ(events[1].id, events[0].id);

    // Ending one interval twice says so.
    events.clear();
    auto state = narvox::SpeechLogging::beginSignpost("Decode", narvox::SpeechLogging::TranscribeTask::signposter());
    narvox::SpeechLogging::endSignpost("Decode", state, narvox::SpeechLogging::TranscribeTask::signposter());
    // The second end neither throws nor goes unnoticed: it is recorded as a third event, after the
    // begin and the proper end, and carries the error text.
    narvox::SpeechLogging::endSignpost("Decode", state, narvox::SpeechLogging::TranscribeTask::signposter());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].message, "[Error] Interval already ended");
    narvox::Signposter::setRecorder(nullptr);
}

}  // namespace
