/*
 * Stands in for the speech and speaker pipelines, so that an engine can run without models or a
 * network. A test sets the answer on a fake, hands it to a provider, and the engine then gets that
 * same object from each load. The counters and last options show what reached the pipeline.
 */
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Sonavel/Engine/Pipelines.h"

namespace sonavel::test {

// A speech pipeline whose answer the test decides.
class FakeSpeech : public SpeechPipeline {
public:
    // Left unset, the fake returns no segments.
    std::function<std::vector<narvox::TranscriptionSegment>(const std::vector<float>&)> answer;
    int calls = 0;
    narvox::DecodingOptions lastOptions;
    std::vector<narvox::TranscriptionSegment> transcribe(const std::vector<float>& samples,
                                                         const narvox::DecodingOptions& options) override {
        ++calls;
        // Overwritten by each call, so only the latest options can be checked.
        lastOptions = options;
        return answer ? answer(samples) : std::vector<narvox::TranscriptionSegment>{};
    }
};

class FakeSpeakers : public SpeakerPipeline {
public:
    std::function<Diarization(const std::vector<float>&)> answer;
    int calls = 0;
    Diarization diarize(const std::vector<float>& samples) override {
        ++calls;
        return answer ? answer(samples) : Diarization{};
    }
};

// The default probabilities stay clear of the junk limits of 0.6 and -1.0, so only text, times and
// audio decide.
inline narvox::TranscriptionSegment seg(float start, float end, std::string text, float noSpeech = 0.1f,
                                        float logprob = -0.3f) {
    narvox::TranscriptionSegment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.noSpeechProb = noSpeech;
    s.avgLogprob = logprob;
    return s;
}

// A provider that hands out the given fakes without touching any network.
inline ModelProvider fakeProvider(std::shared_ptr<FakeSpeech> speech, std::shared_ptr<FakeSpeakers> speakers) {
    ModelProvider p;
    p.downloadSpeech = [](const std::string&, const std::filesystem::path& base,
                          const std::function<void(double)>& progress) {
        progress(1.0);
        auto folder = base / "downloaded";
        std::filesystem::create_directories(folder);
        return folder;
    };
    p.loadSpeech = [speech](const std::string&, const std::filesystem::path&, const std::filesystem::path&) {
        // Calls add up across engines that share the fake.
        return std::shared_ptr<SpeechPipeline>(speech);
    };
    p.loadSpeakers = [speakers](const std::filesystem::path&, const std::optional<std::filesystem::path>&, bool) {
        return std::shared_ptr<SpeakerPipeline>(speakers);
    };
    return p;
}

}  // namespace sonavel::test
