#pragma once

#include <filesystem>

namespace platform::test {

// Writes a stereo AAC tone in an MP4 (M4A) container with the library's own encoder: no command-line
// tool at hand writes AAC.
void writeAacTone(const std::filesystem::path& path, double seconds, int sampleRate, double frequency, float level);

}  // namespace platform::test
