#include "Sonavel/Audio/SystemCapture.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Platform/Audio/AudioPCMBuffer.h"
#include "Platform/Audio/SoundServer.h"
#include "Platform/Foundation/Folders.h"
#include "Platform/Foundation/WorkQueue.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Audio/AudioProcesses.h"
#include "Sonavel/Audio/TrackWriter.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Services/SonavelError.h"
#include "Sonavel/Support/AppLog.h"
#include "Sonavel/Support/UUID.h"

namespace sonavel {

namespace {

constexpr std::uint32_t kWholeOutput = UINT32_MAX;
constexpr double kRate = 16000.0;
// A block stamped within this of where its stream's samples were expected follows on from the last.
constexpr std::int64_t kResyncFrames = 800;
// A sound server starved of the processor hands a block over late, and its stamp comes out as late
// (50-70 ms seen): placed by it, the stream would get a hole there and, when the next block is on
// time, lay that stretch again over itself. A block off by at most this still follows on; the
// stream is placed anew only once `kMovedBlocks` in a row, holding at least `kMovedFrames` of its
// audio, say it moved the same way (its data had a hole, its clock runs slow or fast), and then by
// the least they said. Counted in audio, not only in blocks: a busy server hands over blocks of a
// few milliseconds, and one late delivery is many blocks all stamped as late. A run of late blocks
// holds about as much audio as it is late, never more than `kFollowFrames`: more than that, they
// tell of a stream that moved.
constexpr std::int64_t kFollowFrames = 4000;
constexpr int kMovedBlocks = 3;
constexpr std::int64_t kMovedFrames = 2 * kFollowFrames;
// Samples announced further ahead than this are not believed.
constexpr std::int64_t kMaxAheadFrames = 16000 * 5;
// A block stamped further than `kFollowFrames` after where its stream would follow on is either a
// pause in the stream's playback, or the first of a backlog: the server's thread, or ours, stood
// still for a moment (too briefly to count as a frozen process) and hands over what it kept at
// once, each block stamped as if just captured and so as late as the backlog behind it is long.
// The blocks wait, the mix with them, until they tell which: a backlog comes faster than it
// plays and its stamps come back to within `kFollowFrames` of following on; a stream that paused
// keeps to the clock at its new place, for `kHeldSpan` of its stamps (or of the clock, when it
// stops delivering again). Nor is more than `kHeldMost` of audio held.
constexpr std::int64_t kHeldSpan = 16000;
constexpr std::uint64_t kHeldSpanNs = 1'000'000'000;
constexpr std::int64_t kHeldMost = 16000 * 4;
// A stream that delivered within this long is still waited for: the server's thread held up for
// a moment delivers nothing meanwhile, and a mix that went on would fill its stretch with silence
// before the audio came. One silent longer than this paused, and the mix goes on without it.
constexpr std::uint64_t kPatienceNs = 1'000'000'000;
// A stream's open that failed for a reason that may pass (a request the starved server did not
// answer in time, the server gone for a moment) is tried again at the next watches; only once it
// failed this many times in a row does the capture take the whole output instead.
constexpr int kOpenTries = 3;

// Media players whose sound never belongs to a call: the desktop's music, podcast and video players
// and Spotify, by binary and by application or Flatpak id.
constexpr const char* playerBinaries[] = {
    "spotify", "rhythmbox", "lollypop", "elisa", "amarok", "clementine", "strawberry", "audacious",
    "gnome-music", "gnome-podcasts", "kasts", "totem", "vlc", "mpv", "celluloid", "smplayer", "haruna",
    "dragon", "showtime",
};
constexpr const char* playerIDs[] = {
    "com.spotify.Client", "org.gnome.Rhythmbox3", "org.gnome.Lollypop", "org.kde.elisa", "org.gnome.Music",
    "org.gnome.Podcasts", "org.kde.kasts", "org.gnome.Totem", "org.gnome.Showtime", "org.videolan.VLC",
    "io.mpv.Mpv", "io.github.celluloid_player.Celluloid", "org.kde.haruna",
};

std::string failText(const std::string& step, int code) {
    return "não consegui " + step + " (PulseAudio " + std::to_string(code) + ")";
}

// The server's own number says little to a user whose sound server simply is not running.
std::string failText(const std::string& step, const platform::SoundServerError& e) {
    if (e.isServerNotRunning())
        return "não consegui " + step + ": o servidor de som (PulseAudio ou PipeWire) não está em execução";
    return failText(step, e.code());
}

std::atomic<int> refusedOpens{0};
std::atomic<int> failedOpens{0};

// Taken from the test's count, one refusal at a time.
bool takeForTesting(std::atomic<int>& count) {
    int left = count.load();
    while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

platform::WorkQueue& probeQueue() {
    static platform::WorkQueue queue;
    return queue;
}

}  // namespace

struct SystemCapture::Tap {
    // Known to the mix from its making to its end.
    explicit Tap(SystemCapture& capture) : owner(capture) {
        std::lock_guard lock(owner.mixMutex_);
        owner.mixing_.insert(this);
    }
    ~Tap() {
        // What it holds goes into the mix once its recording can deliver no more.
        recording.reset();
        std::lock_guard lock(owner.mixMutex_);
        owner.settle(*this, platform::monotonicNanoseconds());
        owner.mixing_.erase(this);
    }
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    SystemCapture& owner;
    std::unique_ptr<platform::SoundRecording> recording;
    std::uint32_t sink = 0;
    // Under the mix's lock.
    bool placed = false;
    std::int64_t next = 0;  // frame of the mix where its next sample goes
    std::int64_t laid = 0;  // the mix holds its samples up to here: none goes over them again
    int moved = 0;          // blocks in a row stamped away from `next` the same way
    std::int64_t movedFrames = 0;  // the frames those blocks hold
    std::int64_t leastMove = 0;
    std::uint64_t lastArrival = 0;  // monotonic time of its last block
    // The blocks since one stamped far later than it would follow on, not in the mix yet.
    struct Held {
        std::vector<float> samples;
        std::int64_t base = 0;   // where they would follow on
        std::int64_t least = 0;  // the least any of them, put end to end from `base`, is stamped later
        std::int64_t from = 0;   // the first one's stamp
        std::int64_t to = 0;     // the furthest any stamp reaches
        std::uint64_t since = 0; // monotonic time the first came
    };
    std::optional<Held> held;
};

SystemCapture::SystemCapture() : SystemCapture(Timing{}) {}

SystemCapture::SystemCapture(Timing timing) : timing_(timing) {}

SystemCapture::~SystemCapture() { stop(); }

void SystemCapture::refuseStreamOpensForTesting(int count) { refusedOpens = std::max(count, 0); }

void SystemCapture::failStreamOpensForTesting(int count) { failedOpens = std::max(count, 0); }

bool SystemCapture::excluded(const AudioProcess& process) {
    if (process.pid != 0 && process.pid == ::getpid()) return true;
    return process.matches(playerBinaries, playerIDs);
}

void SystemCapture::start(std::shared_ptr<TrackWriter> writer) {
    writer_ = std::move(writer);
    auto& server = platform::SoundServer::shared();
    {
        std::lock_guard lock(mixMutex_);
        // The mix keeps the track's own clock from its origin: the call track starts there exactly.
        const std::uint64_t now = platform::monotonicNanoseconds();
        startHost_ = writer_ && writer_->originHost() <= now ? writer_->originHost() : now;
        emitted_ = 0;
        reached_ = 0;
        pending_.clear();
    }
    if (!timing_.perStream) {
        std::lock_guard lock(tapsMutex_);
        wholeOutput_ = true;
    }
    // The server busy or restarting at this moment (a headset switching its profile as the call
    // begins): the caller hears of it now, and the watch goes on trying until the call's streams
    // are recorded, the track kept in time from its origin meanwhile.
    std::optional<SonavelError> failure;
    try {
        server.playbackStreams();
    } catch (const platform::SoundServerError& e) {
        failure = SonavelError(e.code(), failText("criar o tap de áudio do sistema", e));
    }
    platform::SoundServerInfo info;
    if (!failure) {
        try {
            info = server.info();
        } catch (const platform::SoundServerError& e) {
            failure = SonavelError(e.code(), failText("achar a saída de áudio", e));
        }
    }
    if (!failure && (info.defaultSink.empty() || info.defaultSinkMonitor.empty()))
        failure = SonavelError(3, "saída de áudio sem UID");
    if (!failure) wholeOutputSource_ = info.defaultSinkMonitor;
    listener_ = server.addListener([this](const platform::SoundEvent& e) {
        if (e.kind == platform::SoundEvent::Kind::playbackStream) {
            std::lock_guard lock(queueMutex_);
            refreshPending_ = true;
            wake_.notify_all();
        }
    });
    started_ = true;
    if (failure) {
        listingOwed_ = true;
    } else {
        refresh();
        std::lock_guard lock(tapsMutex_);
        // refresh() could not open the monitor of the whole output either.
        if (wholeOutput_ && taps_.empty())
            failure = SonavelError(int(0), failText("iniciar a captura do áudio do sistema", 0));
    }
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    if (failure) throw *failure;
}

void SystemCapture::openWholeOutput() {
    // tapsMutex_ held.
    taps_.clear();
    auto tap = std::make_unique<Tap>(*this);
    platform::SoundRecording::Options options;
    options.source = wholeOutputSource_;
    options.sampleRate = 16000;
    options.channels = 1;
    options.fragmentFrames = 800;
    options.name = "call audio";
    // Moved by the server when its output goes, it could land on a microphone: it ends instead,
    // and is opened again on the output that plays then.
    options.follow = false;
    Tap* raw = tap.get();
    tap->recording = std::make_unique<platform::SoundRecording>(
        options, [this, raw](const float* s, std::uint32_t n, std::uint64_t host) { add(*raw, s, n, host); });
    taps_.emplace(kWholeOutput, std::move(tap));
}

void SystemCapture::refresh() {
    std::vector<platform::SoundClientStream> streams;
    try {
        streams = platform::SoundServer::shared().playbackStreams();
    } catch (const platform::SoundServerError&) {
        listingOwed_ = true;  // the watch tries again
        return;
    }
    listingOwed_ = false;
    bool whole = false;
    {
        std::lock_guard lock(tapsMutex_);
        whole = wholeOutput_;
    }
    if (whole) {
        // The output that plays now: the call moves with the user to a headset plugged in (or
        // back to the speakers when it goes), and the output left behind plays nothing more.
        std::string monitor = wholeOutputSource_;
        try {
            const std::string current = platform::SoundServer::shared().info().defaultSinkMonitor;
            if (!current.empty()) monitor = current;
        } catch (const platform::SoundServerError&) {
            listingOwed_ = true;
        }
        std::lock_guard lock(tapsMutex_);
        if (taps_.empty() || taps_.begin()->second->recording->ended() || monitor != wholeOutputSource_) {
            wholeOutputSource_ = monitor;
            try {
                openWholeOutput();
            } catch (const platform::SoundServerError&) {
                taps_.clear();
            }
        }
        return;
    }
    std::lock_guard lock(tapsMutex_);
    std::map<std::uint32_t, const platform::SoundClientStream*> wanted;
    for (const auto& s : streams) {
        if (!excluded(AudioProcess::from(s)) && !s.monitorSource.empty()) wanted[s.index] = &s;
    }
    for (auto it = failedOpens_.begin(); it != failedOpens_.end();) {
        it = wanted.count(it->first) ? std::next(it) : failedOpens_.erase(it);
    }
    // Streams that ended, moved to another output or whose recording the server ended.
    for (auto it = taps_.begin(); it != taps_.end();) {
        auto w = wanted.find(it->first);
        if (w == wanted.end() || w->second->device != it->second->sink || it->second->recording->ended()) {
            it = taps_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [index, stream] : wanted) {
        if (taps_.count(index)) continue;
        auto tap = std::make_unique<Tap>(*this);
        tap->sink = stream->device;
        platform::SoundRecording::Options options;
        options.source = stream->monitorSource;
        options.playbackStream = index;
        options.sampleRate = 16000;
        options.channels = 1;
        options.fragmentFrames = 800;
        options.name = "call audio";
        options.follow = false;
        Tap* raw = tap.get();
        try {
            if (takeForTesting(refusedOpens))
                throw platform::SoundServerError::missingEntity(platform::SoundServerError::Stage::stream,
                                                                "cannot start the recording");
            if (takeForTesting(failedOpens))
                throw platform::SoundServerError::timedOut(platform::SoundServerError::Stage::request,
                                                           "cannot read the recording's state");
            tap->recording = std::make_unique<platform::SoundRecording>(
                options, [this, raw](const float* s, std::uint32_t n, std::uint64_t host) { add(*raw, s, n, host); });
        } catch (const platform::SoundServerError& e) {
            if (e.isMissingEntity()) {
                // The stream ended meanwhile, or the server does not know it yet (not linked to its
                // output) or for a moment (while it moves): the next watch lists the streams again,
                // and records it if it still plays. No later report need come for it.
                listingOwed_ = true;
                continue;
            }
            if (++failedOpens_[index] < kOpenTries) {
                appLog().error(std::string("áudio da call: não consegui gravar o stream ") + std::to_string(index) +
                               " (" + e.what() + "); tento de novo");
                listingOwed_ = true;
                continue;
            }
            appLog().error(std::string("áudio da call: o servidor de som recusou gravar cada aplicação (") + e.what() +
                           "); gravando tudo o que a saída toca");
            wholeOutput_ = true;
            try {
                openWholeOutput();
            } catch (const platform::SoundServerError&) {
                taps_.clear();
            }
            return;
        }
        failedOpens_.erase(index);
        taps_.emplace(index, std::move(tap));
    }
}

void SystemCapture::add(Tap& tap, const float* samples, std::uint32_t frames, std::uint64_t hostTime) {
    std::lock_guard lock(mixMutex_);
    addLocked(tap, samples, frames, hostTime, platform::monotonicNanoseconds());
}

void SystemCapture::addLocked(Tap& tap, const float* samples, std::uint32_t frames, std::uint64_t hostTime,
                              std::uint64_t now) {
    tap.lastArrival = now;
    std::optional<std::int64_t> at;
    if (hostTime != 0) at = std::int64_t(std::llround((double(hostTime) - double(startHost_)) * kRate / 1e9));
    place(tap, samples, frames, at, now);
}

void SystemCapture::place(Tap& tap, const float* samples, std::uint32_t frames, std::optional<std::int64_t> at,
                          std::uint64_t now) {
    if (tap.held) {
        hold(tap, samples, frames, at, now);
        return;
    }
    if (at) {
        const std::int64_t off = *at - tap.next;
        if (tap.placed && off > kFollowFrames) {
            Tap::Held& h = tap.held.emplace();
            h.base = tap.next;
            h.least = off;
            h.from = h.to = *at;
            h.since = now;
            hold(tap, samples, frames, at, now);
            return;
        }
        if (!tap.placed || off < -kFollowFrames) {
            tap.next = *at;  // a stream first heard, or one whose data came again before its place
            tap.moved = 0;
        } else if (std::llabs(off) <= kResyncFrames) {
            tap.moved = 0;
        } else {
            if (tap.moved > 0 && (off > 0) != (tap.leastMove > 0)) tap.moved = 0;
            if (tap.moved == 0) tap.movedFrames = 0;
            if (tap.moved == 0 || std::llabs(off) < std::llabs(tap.leastMove)) tap.leastMove = off;
            tap.movedFrames += frames;
            if (++tap.moved >= kMovedBlocks && tap.movedFrames >= kMovedFrames) {
                tap.next += tap.leastMove;
                tap.moved = 0;
            }
        }
        tap.placed = true;
    } else if (!tap.placed) {
        tap.next = emitted_ + std::int64_t(pending_.size());
        tap.placed = true;
    }
    lay(tap, samples, frames, now);
}

void SystemCapture::hold(Tap& tap, const float* samples, std::uint32_t frames, std::optional<std::int64_t> at,
                         std::uint64_t now) {
    Tap::Held& h = *tap.held;
    const auto size = std::int64_t(h.samples.size());
    if (at) {
        const std::int64_t off = *at - (h.base + size);
        if (off > h.least + kFollowFrames) {
            // Later still than the held blocks by far: a pause or a hold-up of its own, after
            // what is held goes in.
            settle(tap, now);
            place(tap, samples, frames, at, now);
            return;
        }
        h.least = std::min(h.least, off);
        h.to = std::max(h.to, *at + std::int64_t(frames));
    }
    h.samples.insert(h.samples.end(), samples, samples + frames);
    if (h.least <= kFollowFrames || h.to - h.from >= kHeldSpan || std::int64_t(h.samples.size()) >= kHeldMost)
        settle(tap, now);
}

void SystemCapture::settle(Tap& tap, std::uint64_t now) {
    if (!tap.held) return;
    const Tap::Held h = std::move(*tap.held);
    tap.held.reset();
    // A backlog follows on where the stream was; a pause lasted as long as the least late block
    // says, none of them laid after its stamp.
    tap.next = h.base + (h.least > kFollowFrames ? h.least : 0);
    tap.moved = 0;
    lay(tap, h.samples.data(), std::uint32_t(h.samples.size()), now);
}

void SystemCapture::lay(Tap& tap, const float* samples, std::uint32_t frames, std::uint64_t now) {
    const std::int64_t first = tap.next;
    tap.next += frames;
    reached_ = std::max(reached_, tap.next);
    // Ahead of the clock, not of the mix: a mix held back while a stream's backlog comes in takes
    // all of it.
    const auto clock = std::int64_t(double(now > startHost_ ? now - startHost_ : 0) * kRate / 1e9);
    // A stream placed back earlier leaves out what would go over its own samples.
    std::int64_t from = std::max({first, emitted_, tap.laid});
    const std::int64_t to =
        std::min<std::int64_t>(first + frames, std::max(emitted_, clock) + kMaxAheadFrames);
    if (to <= from) return;
    tap.laid = to;
    const auto need = std::size_t(to - emitted_);
    if (pending_.size() < need) pending_.resize(need, 0.0f);
    float* out = pending_.data() + (from - emitted_);
    const float* in = samples + (from - first);
    for (std::int64_t i = 0; i < to - from; ++i) out[i] += in[i];
}

void SystemCapture::mixUntil(std::uint64_t host, bool everything, bool delivered) {
    std::vector<float> block;
    std::uint64_t blockHost = 0;
    {
        std::lock_guard lock(mixMutex_);
        const std::uint64_t now = platform::monotonicNanoseconds();
        // Held blocks that no later block came to tell about are laid by what they say, as is all
        // that is held at the end.
        for (Tap* tap : mixing_) {
            if (tap->held && (everything || now - tap->held->since >= kHeldSpanNs)) settle(*tap, now);
        }
        const double elapsed = host > startHost_ ? double(host - startHost_) : 0.0;
        std::int64_t target = std::int64_t(elapsed * kRate / 1e9);
        if (delivered) target = std::min(target, reached_);
        if (!everything) {
            // Not past where a stream that still delivers, or whose blocks wait, goes on.
            for (const Tap* tap : mixing_) {
                if (tap->held) {
                    target = std::min(target, tap->held->base);
                } else if (tap->placed && now - tap->lastArrival < kPatienceNs) {
                    target = std::min(target, tap->next);
                }
            }
        }
        if (everything) target = std::max<std::int64_t>(target, emitted_ + std::int64_t(pending_.size()));
        if (target <= emitted_) return;
        const auto n = std::size_t(target - emitted_);
        block.assign(n, 0.0f);
        const std::size_t have = std::min(n, pending_.size());
        std::copy(pending_.begin(), pending_.begin() + std::ptrdiff_t(have), block.begin());
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(have));
        blockHost = startHost_ + std::uint64_t(double(emitted_) * 1e9 / kRate);
        emitted_ = target;
    }
    if (!writer_) return;
    // In pieces of at most a second, should the thread have been held up.
    for (std::size_t at = 0; at < block.size(); at += 16000) {
        const std::size_t n = std::min<std::size_t>(16000, block.size() - at);
        auto buffer = platform::AudioPCMBuffer::make(whisperFormat(), std::uint32_t(n));
        if (!buffer) return;
        std::copy(block.begin() + std::ptrdiff_t(at), block.begin() + std::ptrdiff_t(at + n), buffer->floatChannelData(0));
        buffer->setFrameLength(std::uint32_t(n));
        writer_->append(*buffer, blockHost + std::uint64_t(double(at) * 1e9 / kRate));
    }
}

bool SystemCapture::lostStreams() const {
    {
        std::lock_guard lock(tapsMutex_);
        // The whole output that could not be opened again is tried again too.
        if (wholeOutput_ && taps_.empty()) return true;
        for (const auto& [index, tap] : taps_) {
            if (tap->recording->ended()) return true;
        }
    }
    return !platform::SoundServer::shared().connected();
}

void SystemCapture::run(std::stop_token stop) {
    const auto latency = std::uint64_t(timing_.latency.count()) * 1000000ull;
    // This thread held up far beyond its tick (the process frozen, or starved of the processor)
    // while the server went on: the streams' audio of that time is still on its way, a block at a
    // time. For a while the mix goes only as far as they have reached, or it would fill that time
    // with silence and leave their audio no place.
    const std::uint64_t heldUp = std::max<std::uint64_t>(1'000'000'000ull, 4 * latency);
    constexpr std::uint64_t backlogGrace = 2'000'000'000ull;
    std::uint64_t lastMix = 0;
    std::uint64_t followUntil = 0;
    auto nextWatch = std::chrono::steady_clock::now() + timing_.reconnect;
    std::unique_lock lock(queueMutex_);
    while (!stop.stop_requested()) {
        if (std::chrono::steady_clock::now() >= nextWatch) {
            // A restarted server tells nobody: the streams it ended are found here, and the
            // listing in refresh() connects again and brings back the server's reports.
            lock.unlock();
            if (listingOwed_ || lostStreams()) refresh();
            lock.lock();
            nextWatch = std::chrono::steady_clock::now() + timing_.reconnect;
        }
        if (refreshPending_) {
            refreshPending_ = false;
            lock.unlock();
            refresh();
            lock.lock();
            continue;
        }
        lock.unlock();
        const std::uint64_t now = platform::monotonicNanoseconds();
        if (lastMix != 0 && now - lastMix > heldUp) followUntil = now + backlogGrace;
        lastMix = now;
        mixUntil(now > latency ? now - latency : 0, false, now < followUntil);
        lock.lock();
        wake_.wait_for(lock, stop, timing_.tick, [&] { return refreshPending_; });
    }
}

void SystemCapture::stop() {
    std::lock_guard stopping(stopMutex_);
    if (listener_ != 0) {
        platform::SoundServer::shared().removeListener(listener_);
        listener_ = 0;
    }
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
    {
        std::lock_guard lock(tapsMutex_);
        taps_.clear();
    }
    if (started_) {
        // What the streams delivered is kept, up to now.
        mixUntil(platform::monotonicNanoseconds(), true);
        started_ = false;
    }
    if (writer_) writer_->close();
}

std::vector<float> SystemCapture::mixForTesting(const std::vector<StampedBlock>& blocks) {
    SystemCapture capture;
    Tap tap(capture);
    capture.startHost_ = platform::monotonicNanoseconds();
    for (const auto& b : blocks) {
        const std::uint64_t host = capture.startHost_ + std::uint64_t(b.stamp) * 62500ull;  // 1e9 / 16 kHz
        capture.add(tap, b.samples.data(), std::uint32_t(b.samples.size()), host);
    }
    std::lock_guard lock(capture.mixMutex_);
    capture.settle(tap, platform::monotonicNanoseconds());
    return capture.pending_;
}

bool SystemCapture::recordsWholeOutput() const {
    std::lock_guard lock(tapsMutex_);
    return wholeOutput_;
}

std::vector<std::uint32_t> SystemCapture::recordedStreams() const {
    std::lock_guard lock(tapsMutex_);
    std::vector<std::uint32_t> result;
    for (const auto& [index, tap] : taps_) {
        if (index != kWholeOutput) result.push_back(index);
    }
    return result;
}

void SystemCapture::probe() { (void)tryProbe(); }

std::optional<std::string> SystemCapture::tryProbe() {
    std::error_code ec;
    // The runtime folder, else the temporary one, else /tmp: a session may name a runtime folder
    // that does not exist (su, ssh, cron) or a temporary one that cannot be read, and a folder that
    // cannot hold the throw-away file says nothing of the system's audio. Never a relative path,
    // which would leave the file in the working folder.
    std::vector<std::filesystem::path> folders;
    if (const auto runtime = platform::folders::runtimeDir()) folders.push_back(*runtime);
    if (auto temporary = std::filesystem::temp_directory_path(ec); !ec && temporary.is_absolute())
        folders.push_back(std::move(temporary));
    folders.emplace_back("/tmp");
    const std::string name = "sonavel-probe-" + UUID().lowercaseString() + ".caf";
    std::filesystem::path file;
    std::shared_ptr<TrackWriter> writer;
    std::string failure;
    for (const auto& folder : folders) {
        try {
            writer = std::make_shared<TrackWriter>(folder / name, platform::monotonicNanoseconds());
            file = folder / name;
            break;
        } catch (const std::exception& e) {
            if (failure.empty()) failure = e.what();
        }
    }
    if (!writer) return failure;
    auto capture = std::make_shared<SystemCapture>();
    try {
        capture->start(writer);
    } catch (const std::exception& e) {
        capture->stop();
        std::filesystem::remove(file, ec);
        Alerts::failure("Áudio do sistema indisponível", e.what());
        return std::string(e.what());
    }
    probeQueue().post([capture, file] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        capture->stop();
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    });
    return std::nullopt;
}

}  // namespace sonavel
