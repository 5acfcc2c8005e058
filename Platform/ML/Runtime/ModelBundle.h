#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Architecture.h"
#include "Platform/ML/Runtime/WhisperDims.h"

namespace platform::runtime {

// A model bundle: a folder `<Name>.mlmodelc` holding model.json (format version, architecture
// name, hyper-parameters, declared inputs and outputs) and weights.safetensors.
namespace bundle {

constexpr int kFormatVersion = 1;

// Loads and checks a bundle; BundleError names the faulty file.
std::shared_ptr<Architecture> load(const std::filesystem::path& folder);

// Builds the named Whisper architecture over the weights (checking every shape), then writes
// the bundle folder. Weights are written as given.
void writeWhisper(const std::filesystem::path& folder, const std::string& architecture, const WhisperDims& dims,
                  std::map<std::string, Weight> weights);

}  // namespace bundle

// Whisper's mel filter bank (Slaney-style mel scale and area normalisation) for 16 kHz audio
// and a 400-point FFT: [n_mels, 201], the table the published models ship.
Weight whisperMelFilters(int64_t nMels);

// The three bundles of a Whisper model folder, as the speech package names them.
struct WhisperBundleNames {
    static constexpr const char* kMel = "MelSpectrogram.mlmodelc";
    static constexpr const char* kEncoder = "AudioEncoder.mlmodelc";
    static constexpr const char* kDecoder = "TextDecoder.mlmodelc";
};

// Writes MelSpectrogram, AudioEncoder and TextDecoder bundles with seeded random weights of
// the given dimensions into `folder` (for tests and benchmarks; the same seed gives the same
// bundles). The decoder's weights are scaled so that its logits stay in a sane range.
void writeRandomWhisperBundles(const std::filesystem::path& folder, const WhisperDims& dims, uint64_t seed = 1);

// Small dimensions that run fast (d = 64, 2 + 2 layers), with the full window and the
// multilingual vocabulary unless changed by the caller.
WhisperDims tinyWhisperDims();

// Converts a checkpoint folder in the usual hub layout (config.json, generation_config.json,
// model.safetensors or a sharded index) into the three bundles under `outputFolder`.
// Returns the dimensions it read.
WhisperDims convertWhisperCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& outputFolder);

}  // namespace platform::runtime
