#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {
struct SoundClientStream;
}

namespace sonavel {

// An application that has audio streams on the sound server.
struct AudioProcess {
    std::uint32_t object = 0;  // the server index of its first stream
    std::int32_t pid = 0;      // 0 when the client gave none
    std::string bundle;        // its identity: the Flatpak id, else application.id, else the binary
    std::string binary;        // application.process.binary
    std::string appID;         // application.id
    std::string flatpakID;
    bool input = false;        // it records a real input (not a monitor) on an uncorked stream
    bool playing = false;      // it plays on an uncorked stream

    static AudioProcess from(const platform::SoundClientStream& stream);

    // True when its binary is one of `binaries`, or one of its ids starts with one of `idPrefixes`
    // (case-sensitive, so later editions and helper processes of an application match too).
    bool matches(std::span<const char* const> binaries, std::span<const char* const> idPrefixes) const;
};

class AudioProcesses {
public:
    AudioProcesses() = delete;
    // Every application with a recording or playback stream: recording ones first, in the server's
    // order. Empty when the server cannot be asked.
    static std::vector<AudioProcess> all();
    // The same, from lists already read.
    static std::vector<AudioProcess> group(const std::vector<platform::SoundClientStream>& recording,
                                           const std::vector<platform::SoundClientStream>& playback);
};

}  // namespace sonavel
