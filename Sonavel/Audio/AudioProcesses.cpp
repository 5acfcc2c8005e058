/*
 * Folds the sound server's client streams into one entry per process. all() reads the recording
 * and playback lists and hands them to group(), which turns each stream into an entry with from()
 * and then merges it into one already collected or appends it. CallDetector uses the same grouping
 * and recognises applications in the result with matches().
 */
#include "Sonavel/Audio/AudioProcesses.h"

#include "Platform/Audio/SoundServer.h"

namespace sonavel {

AudioProcess AudioProcess::from(const platform::SoundClientStream& s) {
    AudioProcess p;
    p.object = s.index;
    p.pid = s.pid;
    p.binary = s.binary;
    p.appID = s.appID;
    p.flatpakID = s.flatpakID;
    // bundle stays empty only when all three sources are empty.
    p.bundle = !s.flatpakID.empty() ? s.flatpakID : !s.appID.empty() ? s.appID : s.binary;
    return p;
}

bool AudioProcess::matches(std::span<const char* const> binaries, std::span<const char* const> idPrefixes) const {
    if (!binary.empty()) {
        for (const char* b : binaries) {
            if (binary == b) return true;
        }
    }
    for (const std::string* id : {&flatpakID, &appID}) {
        if (id->empty()) continue;
        for (const char* prefix : idPrefixes) {
            if (id->starts_with(prefix)) return true;
        }
    }
    return false;
}

std::vector<AudioProcess> AudioProcesses::group(const std::vector<platform::SoundClientStream>& recording,
                                                const std::vector<platform::SoundClientStream>& playback) {
    std::vector<AudioProcess> result;
    auto add = [&](const platform::SoundClientStream& s, bool isRecording) {
        AudioProcess p = AudioProcess::from(s);
        // A corked or monitor stream still gets its process an entry, just with the flag left
        // false.
        const bool takesInput = isRecording && !s.corked && !s.deviceIsMonitor;
        const bool plays = !isRecording && !s.corked;
        for (auto& known : result) {
            // Pid 0 says nothing about who owns the stream, so those streams are compared by
            // identity and binary; otherwise unrelated clients would merge. A stream with a pid
            // never joins an entry without one.
            const bool same = p.pid != 0 ? known.pid == p.pid
                                         : known.pid == 0 && known.bundle == p.bundle && known.binary == p.binary;
            if (same) {
                // Flags only turn from false to true: one live stream is enough, and a corked one
                // seen later does not clear it.
                known.input = known.input || takesInput;
                known.playing = known.playing || plays;
                return;
            }
        }
        p.input = takesInput;
        p.playing = plays;
        result.push_back(std::move(p));
    };
    // This order puts a process that does both at its recording position.
    for (const auto& s : recording) add(s, true);
    for (const auto& s : playback) add(s, false);
    return result;
}

std::vector<AudioProcess> AudioProcesses::all() {
    try {
        auto& server = platform::SoundServer::shared();
        auto recording = server.recordingStreams();
        auto playback = server.playbackStreams();
        return group(recording, playback);
    } catch (const platform::SoundServerError&) {
        // A failed query looks the same as no streams here; CallDetector::processes() lets the
        // error through instead.
        return {};
    }
}

}  // namespace sonavel
