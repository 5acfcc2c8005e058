#pragma once

#include <cstdint>
#include <filesystem>

#include "Platform/ML/Runtime/Models/SpeakerDims.h"
#include "Platform/ML/Runtime/Models/WhisperDims.h"

// Bundles with seeded random weights, for tests and benchmarks: the same seed gives the same
// bundles.
namespace platform::runtime {

// Writes MelSpectrogram, AudioEncoder and TextDecoder bundles of the given dimensions into
// `folder`. The decoder's weights are scaled so that its logits stay in a sane range.
void writeRandomWhisperBundles(const std::filesystem::path& folder, const WhisperDims& dims, uint64_t seed = 1);

// Small dimensions that run fast (d = 64, 2 + 2 layers), with the full window and the
// multilingual vocabulary unless changed by the caller.
WhisperDims tinyWhisperDims();

// Writes the four speaker bundles into the catalogue's folders below `folder`
// (speakerBundlePaths). The segmenter's classifier favours the classes of one or two
// speakers, so windows show speech, turns and some overlap.
void writeRandomSpeakerBundles(const std::filesystem::path& folder, const SpeakerDims& dims, uint64_t seed = 1);

// The pipeline's geometry (chunk, windows, frames, masks, widths 256/128) with narrow layers:
// 8 sinc filters, 8 channels, LSTM 2 x 8, trunk of width 4 with one block per stage.
SpeakerDims tinySpeakerDims();

}  // namespace platform::runtime
