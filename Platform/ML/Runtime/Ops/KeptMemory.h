#pragma once

#include <cstddef>
#include <functional>

namespace platform::runtime {

// What models keep from one prediction to the next for speed: activation buffers, the cross
// keys and values of recent encoder outputs. Worth it over the many predictions of one
// transcription or one speaker separation; dead weight once that is over, while the app waits
// for the next meeting or a recording's live transcription runs beside the next run's other
// stage. Each model registers what it keeps under its kind, and whoever knows that a run of that
// kind has ended lets it go.
enum class KeptKind { speech, speakers };

class KeptMemory {
public:
    // `release` drops what its model keeps; it must leave predictions under way their own buffers.
    // `bytes` tells how much it keeps.
    KeptMemory(KeptKind kind, std::function<void()> release, std::function<size_t()> bytes);
    ~KeptMemory();
    KeptMemory(const KeptMemory&) = delete;
    KeptMemory& operator=(const KeptMemory&) = delete;

    // Drops what every model of that kind keeps. Predictions under way keep what they use, and
    // later ones only remake what they need: results are the same.
    static void release(KeptKind kind);
    // Bytes every model of that kind keeps now.
    static size_t bytes(KeptKind kind);

private:
    KeptKind kind_;
    std::function<void()> release_;
    std::function<size_t()> bytes_;
};

}  // namespace platform::runtime
