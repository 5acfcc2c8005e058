#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "Platform/ML/Runtime/Bundle/Safetensors.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "Sonavel/Engine/Engine.h"
#include "tests/support/TestSupport.h"
#include "tools/bundles/RandomBundles.h"

namespace sonavel::test {

// Token ids of the multilingual tokenizer.
constexpr int64_t endOfText = 50257;
constexpr int64_t timestampZero = 50364;  // <|0.00|>; one step is 0.02 s

// Random-weight speech bundles of `dims` whose decoder is set to say `words` between <|0.00|> and
// the timestamp `endSteps` steps of 0.02 s later at the start of every window, then end: the real
// pipeline with text that passes the filter. Random weights alone only ever produce timestamps.
// The decoder's position rows point at the wanted token for each step after the three prompt
// tokens (start, language, task), and those tokens' rows are made long enough to win. No
// tokenizer files are written.
inline void writeRiggedWhisperBundles(const std::filesystem::path& folder, const platform::runtime::WhisperDims& dims,
                                      const std::vector<int64_t>& words, int64_t endSteps, uint64_t seed) {
    namespace rt = platform::runtime;
    rt::writeRandomWhisperBundles(folder, dims, seed);
    const auto file = folder / rt::WhisperBundleNames::kDecoder / "weights.safetensors";
    auto weights = rt::safetensors::read(file);
    auto& tokens = weights.at("decoder.embed_tokens.weight");
    auto& positions = weights.at("decoder.embed_positions.weight");
    const int64_t d = dims.n_text_state;
    auto row = [d](rt::Weight& w, int64_t r) {
        std::vector<float> v(std::size_t(d), 0.0f);
        w.rowsToFloat(r, r + 1, v.data());
        return v;
    };
    auto setRow = [d](rt::Weight& w, int64_t r, const std::vector<float>& v) {
        if (w.dtype() == rt::DType::Float16) {
            rt::floatToHalf(v.data(), w.mutableHalf() + r * d, std::size_t(d));
        } else {
            std::copy(v.begin(), v.end(), w.mutableF32() + r * d);
        }
    };
    std::vector<int64_t> sequence = {timestampZero};
    sequence.insert(sequence.end(), words.begin(), words.end());
    sequence.push_back(timestampZero + endSteps);
    sequence.push_back(endOfText);
    for (int64_t t : std::set<int64_t>(sequence.begin(), sequence.end())) {
        auto v = row(tokens, t);
        for (auto& x : v) x *= 20.0f;
        setRow(tokens, t, v);
    }
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        auto v = row(tokens, sequence[i]);
        for (auto& x : v) x *= 3.0f;
        setRow(positions, int64_t(2 + i), v);
    }
    std::vector<std::pair<std::string, const rt::Weight*>> ordered;
    for (const auto& [name, w] : weights) ordered.emplace_back(name, &w);
    rt::safetensors::write(file, ordered);
}

// Tiny rigged speech bundles (see above) saying `words` from <|0.00|> to <|2.00|>, with the real
// multilingual tokenizer: the real pipeline, fast.
inline void writeSpeakingWhisperBundles(const std::filesystem::path& folder, const std::vector<int64_t>& words,
                                        uint64_t seed) {
    writeRiggedWhisperBundles(folder, platform::runtime::tinyWhisperDims(), words, 100, seed);
    const auto tokenizer = sharedDataDir() / "whisper-multilingual-tokenizer";
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
        std::filesystem::copy_file(tokenizer / name, folder / name, std::filesystem::copy_options::overwrite_existing);
}

// " bom dia" in the multilingual tokenizer.
inline std::vector<int64_t> bomDia() { return {7957, 6801}; }

// Ready speech and speaker model folders under the models folder, so nothing is downloaded. Written
// afresh each time: other tests leave markers in folders without models.
inline void writeReadyModelFolders() {
    std::filesystem::remove_all(Engine::speechFolder());
    std::filesystem::create_directories(Engine::speechFolder());
    writeSpeakingWhisperBundles(Engine::speechFolder(), bomDia(), 5);
    std::ofstream(Engine::speechFolder() / Engine::readyMarker);
    std::filesystem::remove_all(Engine::speakerFolder());
    std::filesystem::create_directories(Engine::speakerFolder());
    platform::runtime::writeRandomSpeakerBundles(Engine::speakerFolder(), platform::runtime::tinySpeakerDims(), 5);
    std::ofstream(Engine::speakerFolder() / Engine::readyMarker);
}

}  // namespace sonavel::test
