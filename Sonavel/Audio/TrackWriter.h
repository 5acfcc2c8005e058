#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/AudioPCMBuffer.h"
#include "Sonavel/Audio/Resampler.h"
#include "Sonavel/Audio/TrackFile.h"

namespace sonavel {

// Host-clock ticks: nanoseconds of the monotonic clock.
std::uint64_t hostTimeNow();
double hostTimeSeconds(std::uint64_t ticks);

// Receives the buffers of one capture, writes them to the track file in the application's
// format, keeps the track on the recording's common clock by inserting silence, keeps level
// meters and hands every written block to a listener.
class TrackWriter {
public:
    // A disk that fills for a moment (a download, a build) takes the track again once it has room:
    // what it refused meanwhile is kept in memory, up to a minute of audio, and written then.
    static constexpr std::int64_t defaultHeldOnFullDisk = 60 * 16000;

    // Creates the track file. Throws TrackFileError. `heldOnFullDisk`: how many samples a full
    // disk may leave waiting in memory before they count as lost.
    TrackWriter(const std::filesystem::path& url, std::uint64_t originHost,
                std::int64_t heldOnFullDisk = defaultHeldOnFullDisk);

    // hostTime: ticks of the buffer's first sample, 0 when unknown. A block that comes more than a
    // quarter second after what the track holds is kept back with those after it until they show
    // how much of the gap the input really left out (at most two seconds of their clock).
    void append(const platform::AudioPCMBuffer& buffer, std::uint64_t hostTime);
    // Finishes the file, with what the resampler still held; later appends still count, meter and
    // notify, but write nothing. A file removed meanwhile is put back first. Given the host time
    // the recording stopped at, a track that holds anything and ends before it is filled with
    // silence up to it. The finished file is then handed to the disk, which the call waits for.
    void close(std::uint64_t endHost = 0);
    // The track file gone from its place while it records (its folder deleted or moved to the
    // trash by hand, all of it or by a cleaner, or the disk under it unmounted) is written again
    // in its place with everything it holds, and recording goes on there; otherwise the whole
    // track would go when the file closes, or stay out of the meeting's reach. The session looks every few
    // seconds; after a copy that failed, only closing tries again.
    void keepInPlace();
    // Blocks held after a gap that no later block came to settle (the input went quiet, or
    // stopped delivering, right after it) are written once two seconds of the clock have passed
    // since the first: they would otherwise reach neither the file nor the live transcription
    // until the stop, and a kill meanwhile would lose them. The session looks every few seconds.
    void settleOverdue(std::uint64_t nowHost = hostTimeNow());
    // Hands what the track file holds to the disk. Written through the page cache, a track would
    // lose to a power cut (a battery gone flat mid-call) what the kernel had not yet written back,
    // half a minute or more; the session calls this every few seconds, off the capture's thread,
    // and the capture writes on meanwhile. A sync the disk refuses counts as a failed write.
    void syncToDisk();

    const std::filesystem::path& url() const { return url_; }
    // The host-clock ticks that sample 0 of the track stands for.
    std::uint64_t originHost() const { return originHost_; }
    std::int64_t frames() const { return frames_.load(); }
    float peak() const { return peak_.load(); }
    float level() const { return level_.load(); }
    // Samples since the last captured block that held sound (anything above digital silence),
    // inserted silence included: all of the track when none did.
    std::int64_t framesSinceSound() const { return frames_.load() - lastSound_.load(); }
    // Samples that could not be written (a full disk past what is held, a file that could not be
    // finished).
    std::int64_t lostFrames() const { return lostFrames_.load(); }
    // Samples a full disk refused that wait in memory for room (none lost yet).
    std::int64_t heldFrames() const { return heldFrames_.load(); }
    // Writes that failed and lost samples, and the last failure's text. A full disk whose samples
    // are still held counts no failure.
    int writeFailures() const { return writeFailures_.load(); }
    // Of those, the failures no room made on the disk can mend (an input/output error, a disk
    // turned read-only, a file at its largest size): the track is written no more.
    int lastingWriteFailures() const { return lastingFailures_.load(); }
    // The last samples offered were lost to a full disk, and none has been written since: once it
    // has room, the track goes on at its time, the lost stretch silence.
    bool losingToFullDisk() const { return losingToFullDisk_.load(); }
    std::string lastWriteError() const;

    // Called outside the lock, on the delivering thread, with every block written.
    std::function<void(const std::vector<float>&)> onSamples;

private:
    // placeLock_ held: a converted block goes where its stamp says, or waits after a gap.
    void take(std::vector<float> block, std::optional<std::int64_t> stamped);
    // placeLock_ held: puts a block after what the track holds, by the rules for jitter, a fast
    // clock and a backlog stamped with times the track holds.
    void place(std::vector<float> block, std::optional<std::int64_t> stamped);
    // placeLock_ held: keeps a block that came after a gap, or after one that did.
    void hold(std::vector<float> block, std::optional<std::int64_t> stamped);
    // placeLock_ held: writes what was held, after the silence the gap turned out to be.
    void settle();
    void writeCaptured(const std::vector<float>& block);
    void writeSilence(std::int64_t count);
    // lock_ held. `forRoom`: the disk's want of room, which it may have again.
    void noteFailure(std::int64_t count, const std::string& error, bool forRoom = false);
    bool catchUpLocked();  // lock_ held, file_ open
    // lock_ held, file_ open: writes `count` samples (zeros when `samples` is null) after what the
    // track holds; what a full disk refuses is held while it may be, else counted as lost.
    void putLocked(const float* samples, std::int64_t count);
    void restoreLocked();  // lock_ held

    std::filesystem::path url_;
    std::unique_ptr<TrackFile> file_;
    Resampler resampler_;
    std::mutex resamplerLock_;  // the delivery thread's conversions against the close's flush
    mutable std::mutex lock_;
    std::atomic<std::int64_t> frames_{0};
    std::atomic<float> peak_{0};
    std::atomic<float> level_{0};
    std::atomic<std::int64_t> lastSound_{0};  // the track's length after the last block with sound
    std::atomic<std::int64_t> lostFrames_{0};
    std::atomic<int> writeFailures_{0};
    std::atomic<int> lastingFailures_{0};
    std::atomic<bool> losingToFullDisk_{false};
    const std::int64_t heldLimit_;
    // Under lock_: the samples a full disk refused, in order, standing right after the last sample
    // the file holds. Only while none was lost: what follows a lost stretch is not held.
    std::vector<float> held_;
    std::atomic<std::int64_t> heldFrames_{0};
    std::string lastWriteError_;
    bool restoreFailed_ = false;  // under lock_: the last try to put the file back failed (logged once)
    double origin_;
    std::uint64_t originHost_;
    // Under placeLock_ (the delivering thread, the session's check and the close): where the last
    // stamped block's clock puts the next one, and whether the blocks are a stalled server's
    // backlog still stamped with times the track holds.
    std::mutex placeLock_;
    std::optional<std::int64_t> nextStamp_;
    bool catchingUp_ = false;
    // Under placeLock_: the blocks that came after a gap and are not written yet. An input held up
    // for a moment (a machine starved of the processor, a server that hands a new input's first
    // audio over in bursts) delivers what it kept a piece at a time, each piece stamped as if just
    // captured: the first comes a gap late and the rest faster than the clock, and that audio
    // belongs in the gap. An input that delivered nothing goes on at the clock's pace after it.
    struct Held {
        std::vector<std::pair<std::vector<float>, std::optional<std::int64_t>>> blocks;
        std::int64_t base = 0;   // the track's length when the gap was found
        std::int64_t size = 0;   // samples held
        std::int64_t from = 0;   // the first block's stamp
        std::int64_t to = 0;     // the furthest any block's stamp reaches
        // The most silence that can go in front of the held blocks, put end to end, with none of
        // them landing after its stamp: what the gap can have been at most.
        std::int64_t least = 0;
    };
    std::optional<Held> afterGap_;
    bool closed_ = false;  // under placeLock_
};

}  // namespace sonavel
