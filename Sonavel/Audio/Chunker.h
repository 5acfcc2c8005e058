#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "Sonavel/Store/Meeting.h"

namespace sonavel {

// Collects the 16 kHz mono samples of one track while it is recorded and hands out chunks of about
// half a minute, cut at the quietest tenth of a second between 18 and 30 s, for live transcription.
// append() runs on the capture's thread, take() on the session's; both under one lock.
class Chunker {
public:
    struct Chunk {
        std::vector<float> samples;
        double start = 0;  // seconds of track time (offset + samples already handed out)
    };

    static constexpr std::size_t minForced = 8000;
    static constexpr std::size_t minNormal = 416000;
    static constexpr std::size_t searchFrom = 288000;
    static constexpr std::size_t searchLimit = 480000;
    static constexpr std::size_t window = 1600;
    static constexpr std::size_t step = 800;
    // While live transcription keeps up the buffer never holds much more than one chunk. When it
    // falls behind, the oldest samples beyond this many are dropped from the live transcript (the
    // track file keeps them, and the processing after the recording transcribes the whole track).
    static constexpr std::size_t defaultMaxBacklog = 16000 * 180;

    explicit Chunker(Channel channel, std::size_t maxBacklog = defaultMaxBacklog);

    Channel channel() const { return channel_; }
    double offset() const { return offset_; }

    void append(const std::vector<float>& samples);
    // The next chunk, or nothing when too few samples are buffered (fewer than 26 s; with force,
    // fewer than 0.5 s, and otherwise the whole buffer).
    std::optional<Chunk> take(bool force);

    // Samples waiting, and samples dropped because live transcription fell behind.
    std::size_t buffered() const;
    std::int64_t dropped() const;

private:
    const Channel channel_;
    const std::size_t maxBacklog_;
    mutable std::mutex lock_;
    std::vector<float> buffer_;
    std::int64_t handedOut_ = 0;  // samples already handed out or dropped: bufferStart x 16000
    std::int64_t dropped_ = 0;
    double offset_ = 0;
};

}  // namespace sonavel
