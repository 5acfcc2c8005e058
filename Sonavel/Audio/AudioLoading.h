#pragma once

#include <filesystem>
#include <vector>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/AudioFormat.h"

namespace sonavel {

// The one audio format inside the application: 32-bit float, 16 kHz, mono, non-interleaved.
const platform::AudioFormat& whisperFormat();

// Reads a whole audio file of any format as 16 kHz mono samples (channels mixed down), in blocks
// of 30 s. Throws platform::AudioFileError when the file is missing or cannot be read.
std::vector<float> loadSamples(const std::filesystem::path& file);

// How many samples loadSamples sets aside for the file at once: all its audio will hold at 16 kHz,
// as far as the file's bytes bear it out.
std::size_t samplesToSetAsideFor(const platform::AudioFile& audio);

// Square root of the mean of the squares, summed in single precision in index order; 0 when empty.
float rms(const std::vector<float>& samples);

// Writes samples as a track file: CAF, 16 kHz, mono, 16-bit signed little-endian PCM, clipped to
// the 16-bit range. Throws TrackFileError when the file cannot be made or fully written.
void writeTrackFile(const std::vector<float>& samples, const std::filesystem::path& file);

}  // namespace sonavel
