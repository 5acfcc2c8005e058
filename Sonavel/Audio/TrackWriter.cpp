#include "Sonavel/Audio/TrackWriter.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "Sonavel/Support/AppLog.h"

namespace sonavel {

std::uint64_t hostTimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

double hostTimeSeconds(std::uint64_t ticks) { return double(ticks) / 1e9; }

TrackWriter::TrackWriter(const std::filesystem::path& url, std::uint64_t originHost, std::int64_t heldOnFullDisk)
    : url_(url),
      file_(std::make_unique<TrackFile>(url)),
      heldLimit_(std::max<std::int64_t>(0, heldOnFullDisk)),
      origin_(hostTimeSeconds(originHost)),
      originHost_(originHost) {}

bool TrackWriter::catchUpLocked() {
    std::int64_t missing = frames_.load() - file_->frames();
    if (missing <= 0) {
        held_.clear();
        heldFrames_.store(0);
        return true;
    }
    // What a full disk refused and memory kept goes first, in its place.
    if (!held_.empty()) {
        const std::int64_t before = file_->frames();
        const bool whole = file_->write(held_.data(), std::int64_t(held_.size()));
        const std::int64_t done = std::clamp<std::int64_t>(file_->frames() - before, 0, std::int64_t(held_.size()));
        held_.erase(held_.begin(), held_.begin() + done);
        heldFrames_.store(std::int64_t(held_.size()));
        if (!whole) return false;
        appLog().error("o disco voltou a ter espaço: " + url_.filename().string() +
                       " recebeu o áudio que esperava na memória");
        missing = frames_.load() - file_->frames();
    }
    // Samples the disk refused and that could not be kept stand in the file as silence once it
    // takes writes again: appended straight after what it holds, all that follows would be early
    // against the other track and the meeting's clock.
    return missing <= 0 || file_->writeZeros(missing);
}

void TrackWriter::putLocked(const float* samples, std::int64_t count) {
    if (count <= 0) return;
    const std::int64_t start = frames_.load();  // where these samples stand on the track
    bool ok = catchUpLocked();
    if (ok) ok = samples ? file_->write(samples, count) : file_->writeZeros(count);
    if (ok) {
        losingToFullDisk_.store(false);
        return;
    }
    const std::int64_t absent = start + count - file_->frames();  // the track's samples not in the file
    const std::int64_t unwritten = std::clamp<std::int64_t>(absent, 0, count);
    // Samples before these that are neither in the file nor held: lost already.
    const std::int64_t lostBefore = absent - unwritten - std::int64_t(held_.size());
    if (file_->diskFull() && lostBefore == 0 && std::int64_t(held_.size()) + unwritten <= heldLimit_) {
        // Nothing lost waits to be written: what was lost before is in the file now, as silence.
        losingToFullDisk_.store(false);
        if (held_.empty()) {
            appLog().error("sem espaço no disco para " + url_.string() +
                           "; o áudio espera na memória (até " + std::to_string(heldLimit_ / 16000) +
                           " s) enquanto tento de novo");
        }
        if (samples) {
            held_.insert(held_.end(), samples + (count - unwritten), samples + count);
        } else {
            held_.insert(held_.end(), std::size_t(unwritten), 0.0f);
        }
        heldFrames_.store(std::int64_t(held_.size()));
        return;
    }
    noteFailure(unwritten, file_->lastError(), file_->diskFull());
}

void TrackWriter::noteFailure(std::int64_t count, const std::string& error, bool forRoom) {
    // Under lock_. Only the first failure goes to the log; the count keeps growing.
    bool first = writeFailures_++ == 0;
    if (forRoom) {
        losingToFullDisk_.store(true);
    } else {
        ++lastingFailures_;
    }
    lostFrames_ += count;
    lastWriteError_ = error;
    if (first) appLog().error("falha ao gravar " + url_.string() + ": " + error);
}

std::string TrackWriter::lastWriteError() const {
    std::lock_guard guard(lock_);
    return lastWriteError_;
}

namespace {

// Later than the track by up to a quarter second is capture jitter, left alone.
constexpr std::int64_t toleratedGap = 4000;
// More than a device clock even a few percent fast gains on one block: 10 ms.
constexpr std::int64_t driftPerBlock = 160;
// Blocks after a gap wait until their stamps reach two seconds past the first: on a starved
// machine a late stretch's stamps are set right a second or so after it. Nor is more than a
// minute of audio held.
constexpr std::int64_t heldSpan = 2 * 16000;
constexpr std::int64_t heldMost = 60 * 16000;

}  // namespace

void TrackWriter::append(const platform::AudioPCMBuffer& buffer, std::uint64_t hostTime) {
    std::optional<std::int64_t> stamped;  // where the buffer's clock puts it on the track
    if (hostTime != 0) {
        const double position = std::trunc((hostTimeSeconds(hostTime) - origin_) * 16000.0);
        if (std::isfinite(position)) stamped = std::int64_t(std::clamp(position, -9.0e18, 9.0e18));
    }
    std::shared_ptr<platform::AudioPCMBuffer> converted;
    {
        std::lock_guard guard(resamplerLock_);
        converted = resampler_.convert(buffer);
    }
    if (!converted || converted->frameLength() == 0) return;
    const float* data = converted->floatChannelData(0);
    if (!data) return;
    std::vector<float> block(data, data + converted->frameLength());
    std::lock_guard placing(placeLock_);
    take(std::move(block), stamped);
}

void TrackWriter::take(std::vector<float> block, std::optional<std::int64_t> stamped) {
    // A gap after the first sample is not filled at once: the blocks after it tell whether the
    // input delivered nothing meanwhile, or late.
    const std::int64_t written = frames_.load();
    if (!closed_ && (afterGap_ || (stamped && written > 0 && *stamped - written > toleratedGap))) {
        hold(std::move(block), stamped);
        return;
    }
    place(std::move(block), stamped);
}

void TrackWriter::hold(std::vector<float> block, std::optional<std::int64_t> stamped) {
    const std::int64_t length = std::int64_t(block.size());
    if (afterGap_ && stamped) {
        // Later than the held blocks put end to end by more than jitter: a gap of its own (the
        // input moved to another device again, or was held up again). What is held goes in first,
        // with the silence of its own gap, so no two gaps become one in front of both.
        const std::int64_t late = *stamped - (afterGap_->base + afterGap_->size);
        if (late > afterGap_->least + toleratedGap) {
            settle();
            take(std::move(block), stamped);
            return;
        }
    }
    if (!afterGap_) {
        afterGap_.emplace();
        afterGap_->base = frames_.load();
        afterGap_->from = afterGap_->to = *stamped;
        afterGap_->least = *stamped - afterGap_->base;
    }
    Held& h = *afterGap_;
    if (stamped) {
        h.least = std::min(h.least, *stamped - (h.base + h.size));
        h.to = std::max(h.to, *stamped + length);
    }
    h.size += length;
    // The meters follow the input meanwhile.
    float top = 0;
    float sum = 0;
    for (float x : block) {
        top = std::max(top, std::fabs(x));
        sum += x * x;
    }
    if (length > 0) level_.store(std::sqrt(sum / float(length)));
    if (top > peak_.load()) peak_.store(top);
    h.blocks.emplace_back(std::move(block), stamped);
    // Every block after the gap so far fits into it once a quarter second of it is left at
    // most: it was a backlog, and nothing more is needed to tell. Otherwise the gap is real for
    // what the blocks leave of it once they have kept to the clock long enough.
    if (h.least <= toleratedGap || h.to - h.from >= heldSpan || h.size >= heldMost) settle();
}

void TrackWriter::settle() {
    if (!afterGap_) return;
    Held h = std::move(*afterGap_);
    afterGap_.reset();
    std::size_t inGap = h.blocks.size();
    if (h.least > toleratedGap) {
        // The gap was real for this much: the held blocks follow it end to end, none of them
        // after its stamp (a late stamp is what a held-up input gives), the least late one right
        // at it.
        for (std::int64_t gap = h.least; gap > toleratedGap;) {
            const std::int64_t piece = std::min<std::int64_t>(gap, 480000);
            writeSilence(piece);
            gap -= piece;
        }
    } else {
        // A backlog: what came before the last block fills the gap in order, and the last block,
        // the one that showed it, is placed by the usual rules (a backlog stamped with times the
        // track already holds is dropped there as it would have been).
        --inGap;
    }
    for (std::size_t i = 0; i < inGap; ++i) {
        writeCaptured(h.blocks[i].first);
        if (h.blocks[i].second) nextStamp_ = *h.blocks[i].second + std::int64_t(h.blocks[i].first.size());
    }
    catchingUp_ = false;
    if (inGap < h.blocks.size()) place(std::move(h.blocks.back().first), h.blocks.back().second);
}

void TrackWriter::place(std::vector<float> block, std::optional<std::int64_t> stamped) {
    std::int64_t stale = 0;  // leading frames of this block whose time the track already holds
    const std::int64_t length = std::int64_t(block.size());
    if (stamped) {
        const std::int64_t written = frames_.load();
        const std::int64_t at = *stamped;
        std::int64_t gap = at - written;
        // Before the first sample every gap is filled, so both tracks of a recording start at
        // its origin; later, gaps up to a quarter second are capture jitter and left alone.
        const std::int64_t tolerated = written == 0 ? 0 : toleratedGap;
        while (gap > tolerated) {
            std::int64_t piece = std::min<std::int64_t>(gap, 480000);
            writeSilence(piece);
            gap -= piece;
        }
        if (written > 0) {
            // A sound server that stalled hands its backlog over in pieces once it runs again:
            // the first piece finds the stall's gap and fills it, the rest comes stamped with
            // times the track already holds, well before where the block before it ended.
            // Appended, it would put everything after it late against the other track for
            // the rest of the recording: it is dropped until the stamps catch up.
            // Some servers stamp the backlog as if it had just been captured: its lead then
            // passes the tolerated one by far more at once than a fast clock ever gains.
            // The drop goes on until the track is on the clock again, not merely back within the
            // tolerated lead: stopped there, the whole rest of the track would stay that late.
            if (nextStamp_ && at < *nextStamp_ - tolerated) catchingUp_ = true;
            if (-gap - tolerated > driftPerBlock) catchingUp_ = true;
            if (gap >= 0) catchingUp_ = false;
            if (catchingUp_) {
                stale = -gap;
            } else if (gap < -tolerated) {
                // A device whose clock runs a little fast delivers more samples than the time
                // they stand for: only what goes beyond the tolerated lead is left out, a
                // sample or two per block, never a whole block of the user's voice.
                stale = -gap - tolerated;
            }
        }
        nextStamp_ = at + length;
    }
    if (stale >= length) return;
    // This block reaches past what the track holds: from its newer part on, the stamps agree.
    catchingUp_ = false;
    if (stale > 0) block.erase(block.begin(), block.begin() + stale);
    writeCaptured(block);
}

void TrackWriter::writeCaptured(const std::vector<float>& block) {
    if (block.empty()) return;
    float top = 0;
    float sum = 0;
    for (float x : block) {
        top = std::max(top, std::fabs(x));
        sum += x * x;
    }
    {
        std::lock_guard guard(lock_);
        if (file_) putLocked(block.data(), std::int64_t(block.size()));
        frames_ += std::int64_t(block.size());
        // Below -80 dBFS: an output kept open with nothing to play, not a call's comfort noise.
        if (top > 1e-4f) lastSound_.store(frames_.load());
        if (top > peak_.load()) peak_.store(top);
        level_.store(std::sqrt(sum / float(block.size())));
    }
    if (onSamples) onSamples(block);
}

void TrackWriter::writeSilence(std::int64_t count) {
    {
        std::lock_guard guard(lock_);
        if (file_) putLocked(nullptr, count);
        frames_ += count;
    }
    if (onSamples) onSamples(std::vector<float>(std::size_t(count), 0.0f));
}

void TrackWriter::restoreLocked() {
    if (!file_) return;
    const TrackFile::Placement placement = file_->restore(url_);
    if (placement == TrackFile::Placement::restored) {
        restoreFailed_ = false;
        appLog().error("a faixa " + url_.string() +
                       " foi apagada durante a gravação; gravada de novo com tudo o que tinha");
    } else if (placement == TrackFile::Placement::failed && !restoreFailed_) {
        restoreFailed_ = true;
        appLog().error(
            "a faixa " + url_.string() +
            " foi apagada durante a gravação e não consegui gravá-la de novo: " + file_->lastError());
    }
}

void TrackWriter::keepInPlace() {
    std::lock_guard guard(lock_);
    // A copy that failed (no room for it) is not tried again every few seconds: closing tries once more.
    if (!restoreFailed_) restoreLocked();
}

void TrackWriter::settleOverdue(std::uint64_t nowHost) {
    std::lock_guard placing(placeLock_);
    if (!afterGap_ || closed_) return;
    const double now = std::trunc((hostTimeSeconds(nowHost) - origin_) * 16000.0);
    if (std::isfinite(now) && now - double(afterGap_->from) >= double(heldSpan)) settle();
}

void TrackWriter::syncToDisk() {
    int handle = -1;
    {
        std::lock_guard guard(lock_);
        if (file_) handle = file_->syncHandle();
    }
    // The disk's wait must not hold the lock the capture's writes take.
    const std::optional<std::string> failure = TrackFile::syncToDisk(handle);
    if (!failure) return;
    std::lock_guard guard(lock_);
    noteFailure(0, *failure);
}

void TrackWriter::close(std::uint64_t endHost) {
    {
        // What waits after a gap goes in first, where its stamps put it.
        std::lock_guard placing(placeLock_);
        settle();
        closed_ = true;
    }
    // The resampling filter holds back the last millisecond or two of the capture: it belongs to
    // the track.
    std::vector<float> tail;
    {
        std::lock_guard guard(resamplerLock_);
        if (auto held = resampler_.flush()) {
            if (const float* data = held->floatChannelData(0)) tail.assign(data, data + held->frameLength());
        }
    }
    {
        std::lock_guard guard(lock_);
        if (!file_) return;
        if (!tail.empty()) {
            putLocked(tail.data(), std::int64_t(tail.size()));
            frames_ += std::int64_t(tail.size());
        }
        restoreLocked();
    }
    if (!tail.empty() && onSamples) onSamples(tail);
    // What the input never delivered by the stop is silence, so the track lasts as long as the
    // recording, as the call's does. A capture that never recorded leaves its track empty.
    if (endHost > originHost_ && frames_.load() > 0) {
        std::int64_t gap = std::int64_t(double(endHost - originHost_) * 16000.0 / 1e9) - frames_.load();
        while (gap > 0) {
            const std::int64_t piece = std::min<std::int64_t>(gap, 480000);
            writeSilence(piece);
            gap -= piece;
        }
    }
    int handle = -1;
    {
        std::lock_guard guard(lock_);
        if (!file_) return;
        // The last chance for what a full disk left waiting: the file is finished now.
        if (!catchUpLocked() && !held_.empty())
            noteFailure(std::int64_t(held_.size()), file_->lastError(), file_->diskFull());
        held_.clear();
        heldFrames_.store(0);
        handle = file_->syncHandle();
        if (!file_->close()) noteFailure(0, file_->lastError());
        file_.reset();
    }
    // The end of the call and the finished header go to the disk now, not when the kernel gets to
    // them: a battery that dies right after the stop would otherwise take the last seconds.
    if (const std::optional<std::string> failure = TrackFile::syncToDisk(handle)) {
        std::lock_guard guard(lock_);
        noteFailure(0, *failure);
    }
}

}  // namespace sonavel
