#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "Platform/ML/Runtime/Models/SpeakerDims.h"
#include "Platform/ML/Runtime/Models/WhisperDims.h"
#include "Platform/ML/Runtime/Ops/Tensor.h"

// Writing model bundles (see Platform/ML/Runtime/Bundle/ModelBundle.h), for the converters,
// the random-bundle tools, the tests and the benchmarks; the application only loads them.
namespace platform::runtime {
namespace bundle {

// Builds the named Whisper architecture over the weights (checking every shape), then writes
// the bundle folder. Weights are written as given.
void writeWhisper(const std::filesystem::path& folder, const std::string& architecture, const WhisperDims& dims,
                  std::map<std::string, Weight> weights);

// Builds the named speaker architecture over the weights (checking every shape), then writes
// the bundle folder. Weights are written as given.
void writeSpeaker(const std::filesystem::path& folder, const std::string& architecture, const SpeakerDims& dims,
                  std::map<std::string, Weight> weights);

}  // namespace bundle

// Whisper's mel filter bank (Slaney-style mel scale and area normalisation) for 16 kHz audio
// and a 400-point FFT: [n_mels, 201], the table the published models ship.
Weight whisperMelFilters(int64_t nMels);

}  // namespace platform::runtime
