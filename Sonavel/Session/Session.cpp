#include "Sonavel/Session/Session.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "Platform/Audio/SoundServer.h"
#include "Platform/Foundation/CancellationError.h"
#include "Sonavel/Audio/TrackWriter.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Services/Summarizer.h"
#include "Sonavel/Support/ErrorText.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

namespace {

std::chrono::nanoseconds bootClock() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The recording's clock at its start; the system's boot clock when the options name none.
std::chrono::nanoseconds startClock(Session::Options& options) {
    if (!options.sinceBoot) options.sinceBoot = bootClock;
    return options.sinceBoot();
}

}  // namespace

Session::Session(Meeting meeting) : Session(std::move(meeting), Options{}) {}

Session::Session(Meeting meeting, Options options)
    : options_(std::move(options)),
      meeting_(std::move(meeting)),
      origin_(now()),
      originBoot_(startClock(options_)),
      originSteady_(std::chrono::steady_clock::now()),
      originHost_(platform::monotonicNanoseconds()),
      micChunker_(Channel::me, options_.maxBacklog),
      sysChunker_(Channel::others, options_.maxBacklog),
      mic_(std::make_unique<MicCapture>(options_.mic)),
      sys_(std::make_unique<SystemCapture>(options_.sys)) {}

Session::~Session() {
    endCaptures();
    endLoops();
}

void Session::wakeLoops() {
    std::lock_guard lock(loopMutex_);
    loopWake_.notify_all();
}

void Session::endLoops() {
    wakeLoops();
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
    if (levels_.joinable()) levels_.join();
    if (syncer_.joinable()) syncer_.join();
    std::thread ender;
    {
        std::lock_guard lock(endMutex_);
        ender = std::move(ender_);
    }
    if (ender.joinable()) ender.join();
}

void Session::markEnded() {
    {
        std::lock_guard lock(endMutex_);
        // The recording ends here, however long the captures take to let go of the sound server
        // and the final transcription then waits for the engine.
        if (!capturesEnded_) capturesEnded_ = sinceOrigin();
    }
    stopping_ = true;
    wakeLoops();
    endWarnings();
}

bool Session::endsWithRecording(const std::string& key) { return key == "mic" || key == "sys" || key == "disk"; }

bool Session::endsWithThisRecording(const std::string& key) const { return discarded_ || endsWithRecording(key); }

void Session::endWarnings() {
    // "O microfone/áudio da call não está chegando" tell of the track as it records: once the
    // recording has ended they would still be read as true (of the next call too). What the other
    // warnings told stays true of this meeting, as long as it is kept.
    std::vector<std::string> over;
    std::string id;
    {
        std::lock_guard lock(stateMutex_);
        recordingOver_ = true;
        id = meeting_.id;
        for (const std::string& key : told_)
            if (endsWithThisRecording(key) && withdrawn_.insert(key).second) over.push_back(key);
    }
    for (const std::string& key : over) Alerts::withdraw(warningNotice(key, id));
}

void Session::endCaptures() {
    markEnded();
    std::lock_guard lock(capturesMutex_);
    mic_->stop();
    sys_->stop();
}

void Session::endCapturesSoon(std::function<void()> closed) {
    markEnded();
    std::lock_guard lock(endMutex_);
    if (ender_.joinable()) return;
    ++loopsRunning_;
    ender_ = std::thread([this, closed = std::move(closed)] {
        endCaptures();
        if (closed) closed();
        --loopsRunning_;
    });
}

bool Session::idle() const { return loopsRunning_.load() == 0; }

Date Session::sinceOrigin() const {
    return origin_ + std::chrono::duration_cast<Date::duration>(options_.sinceBoot() - originBoot_);
}

std::optional<Date> Session::endedAt() const {
    std::lock_guard lock(endMutex_);
    return capturesEnded_;
}

std::optional<double> Session::callQuietSeconds() const {
    const auto writer = sysWriter();
    if (!writer) return std::nullopt;
    return double(writer->framesSinceSound()) / 16000.0;
}

void Session::start() {
    Meeting m = meeting();
    const std::filesystem::path folder = Paths::meeting(m.id);
    const std::int64_t held = std::int64_t(options_.heldOnFullDisk.count()) * 16;
    auto micWriter = std::make_shared<TrackWriter>(folder / "eu.caf", originHost_, held);
    auto sysWriter = std::make_shared<TrackWriter>(folder / "outros.caf", originHost_, held);
    micWriter->onSamples = [this](const std::vector<float>& block) { micChunker_.append(block); };
    sysWriter->onSamples = [this](const std::vector<float>& block) { sysChunker_.append(block); };
    {
        std::lock_guard lock(stateMutex_);
        micWriter_ = micWriter;
        sysWriter_ = sysWriter;
    }
    std::vector<std::string> notes;
    try {
        mic_->start(micWriter);
    } catch (const std::exception& e) {
        notes.push_back(std::string("microfone: ") + e.what());
        unstarted_ = "eu.caf";
    }
    try {
        sys_->start(sysWriter);
    } catch (const std::exception& e) {
        notes.push_back(std::string("áudio da call: ") + e.what());
        unstarted_ = "outros.caf";
    }
    if (notes.size() == 2) {
        // Nothing records: the captures' retries end with the recording that did not start.
        {
            std::lock_guard lock(capturesMutex_);
            mic_->stop();
            sys_->stop();
        }
        throw Summarizer::fail(notes[0] + "; " + notes[1]);
    }
    if (notes.size() == 1) {
        // The capture goes on trying: once its track records, the notice is taken down (health).
        {
            std::lock_guard lock(stateMutex_);
            warned_.insert("start");
        }
        Alerts::failure("Gravação incompleta em " + m.title, notes[0], warningNotice("start", m.id));
        std::lock_guard lock(stateMutex_);
        told_.insert("start");
    }
    running_ = true;
    loopsRunning_ += 3;
    loop_ = std::thread([this] { liveLoop(); });
    levels_ = std::thread([this] { levelLoop(); });
    syncer_ = std::thread([this] { syncLoop(); });
}

void Session::syncLoop() {
    // Apart from the checks: a disk that hangs in a sync (a failing drive, a network folder gone)
    // would hold them, and with them the meters on screen and the end of a track that cannot be
    // written. A failed sync counts as a failed write, which the checks then find.
    while (!stopping_) {
        {
            std::unique_lock lock(loopMutex_);
            loopWake_.wait_for(lock, options_.livePeriod, [&] { return stopping_.load(); });
        }
        if (stopping_) break;
        for (const auto& w : {micWriter(), sysWriter()})
            if (w) w->syncToDisk();
    }
    --loopsRunning_;
}

void Session::liveLoop() {
    bool behind = false;
    while (!stopping_) {
        // A loop that found chunks waiting goes on at once: live transcription is behind.
        if (!behind) {
            std::unique_lock lock(loopMutex_);
            loopWake_.wait_for(lock, options_.livePeriod, [&] { return stopping_.load(); });
        }
        if (stopping_) break;
        behind = drain(false);
    }
    --loopsRunning_;
}

void Session::levelLoop() {
    auto nextHealth = std::chrono::steady_clock::now() + options_.livePeriod;
    while (!stopping_) {
        const auto mw = micWriter();
        const auto sw = sysWriter();
        micLevel_ = mw ? mw->level() : 0.0f;
        callLevel_ = sw ? sw->level() : 0.0f;
        emit levelsChanged();
        // The tracks are checked here and not between transcriptions: one live transcription may
        // wait minutes (the engine busy with an earlier meeting, a model still loading), and a
        // full disk must not wait for it.
        if (std::chrono::steady_clock::now() >= nextHealth) {
            health();
            nextHealth = std::chrono::steady_clock::now() + options_.livePeriod;
        }
        std::unique_lock lock(loopMutex_);
        loopWake_.wait_for(lock, options_.levelPeriod, [&] { return stopping_.load(); });
    }
    --loopsRunning_;
}

bool Session::drain(bool force) {
    bool took = false;
    for (Chunker* chunker : {&micChunker_, &sysChunker_}) {
        // Once the recording ends, the live loop leaves the rest to the final drain (or to nobody,
        // for a discarded recording). The live loop takes one chunk of each track per pass, so that
        // a transcription slower than the audio does not starve the other track.
        while (force || !stopping_) {
            auto chunk = chunker->take(force);
            if (!chunk) break;
            took = true;
            try {
                std::vector<Segment> segments =
                    options_.transcribe
                        ? options_.transcribe(chunk->samples, chunk->start, chunker->channel())
                        : Engine::shared().transcribe(chunk->samples, chunk->start, chunker->channel(), false);
                {
                    std::lock_guard lock(stateMutex_);
                    live_.insert(live_.end(), segments.begin(), segments.end());
                    std::stable_sort(live_.begin(), live_.end(),
                                     [](const Segment& a, const Segment& b) { return a.start < b.start; });
                    meeting_.segments = live_;
                }
                // Transcribing again: the failure told earlier is over.
                withdrawWarning("whisper");
                emit liveChanged();
            } catch (const platform::CancellationError&) {
            } catch (const std::exception& e) {
                warnOnce("whisper", "A transcrição ao vivo falhou", describeFailure(e));
            }
            if (!force) break;
        }
    }
    return took;
}

void Session::health() {
    const auto mw = micWriter();
    const auto sw = sysWriter();
    for (const auto& w : {mw, sw}) {
        if (!w) continue;
        w->keepInPlace();
        w->settleOverdue();
    }
    // A track that cannot be written ends the recording: what is on disk stays readable, and the
    // owner stores the meeting when it stops the session. A full disk ends nothing: the writers
    // keep what it refuses until it has room, and past that the call goes on being captured, so
    // that the track takes it again, at its time, as soon as the user frees some room.
    if (!writeFailed_) {
        for (const auto& w : {mw, sw}) {
            if (!w || w->lastingWriteFailures() == 0) continue;
            writeFailed_ = true;
            const std::string body = "não consegui gravar " + w->url().filename().string() + ": " + w->lastWriteError();
            Alerts::failure("Gravação interrompida em " + meeting().title, body);
            {
                std::lock_guard lock(capturesMutex_);
                mic_->stop();
                sys_->stop();
            }
            emit recordingFailed(QString::fromStdString(body));
            break;
        }
    }
    if (!writeFailed_) {
        const std::shared_ptr<TrackWriter> losing =
            mw && mw->losingToFullDisk() ? mw : (sw && sw->losingToFullDisk() ? sw : nullptr);
        if (losing) {
            warnOnce("disk", "O disco encheu durante a gravação",
                     losing->lastWriteError() +
                         ": a gravação continua, mas o áudio deixou de ser salvo. Libere espaço no disco "
                         "para que ele volte a ser gravado.");
        } else {
            // Both tracks are written again: the notice is over; what was lost is told at the stop.
            withdrawWarning("disk");
        }
    }
    // A track that delivered and then stopped taking in audio (a capture that lost its stream and
    // has not got it back).
    const auto now = std::chrono::steady_clock::now();
    auto stalled = [&](const std::shared_ptr<TrackWriter>& w, Progress& p) {
        if (!w) return false;
        const std::int64_t frames = w->frames();
        if (frames != p.frames || p.since == std::chrono::steady_clock::time_point{}) {
            p = {frames, now};
            return false;
        }
        return frames > 0 && now - p.since > options_.stalledAfter;
    };
    if (!writeFailed_) {
        if (stalled(mw, micProgress_)) {
            warnOnce("mic", "O microfone não está chegando",
                     "O microfone parou de mandar áudio no meio da gravação. Confira a entrada de áudio nas "
                     "configurações de som do sistema.");
        }
        if (stalled(sw, sysProgress_)) {
            warnOnce("sys", "O áudio da call não está chegando",
                     "O áudio da call parou de chegar no meio da gravação. Confira a saída de áudio nas "
                     "configurações de som do sistema.");
        }
    }
    // A track warned about that takes in sound again (the sound server back, the permission
    // given): the warning on screen is over. A later loss is not told again: a track that keeps
    // coming and going would have a notice, with its sound, every few seconds of the call.
    if (!writeFailed_) {
        if (mw && micProgress_.since == now && mw->peak() > 0) withdrawWarning("mic");
        if (sw && sysProgress_.since == now && sw->peak() > 0) withdrawWarning("sys");
        // The capture that did not start records now: the recording is no longer missing a track.
        // The call track grows with silence from the start whether or not anything is recorded
        // into it: there only the call's sound tells.
        const bool micLate = unstarted_ == "eu.caf";
        const auto& late = micLate ? mw : sw;
        if (!unstarted_.empty() && late && (micLate ? late->frames() > 0 : late->peak() > 0)) {
            unstarted_.clear();
            withdrawWarning("start");
        }
    }
    if (now - originSteady_ <= options_.silentAfter) return;
    if (mw && (mw->frames() == 0 || mw->peak() == 0) && !micMutedByUser()) {
        warnOnce("mic", "O microfone não está chegando",
                 "Confira a permissão de Microfone do Sonavel em Configurações do sistema › Privacidade e Segurança.");
    }
    if (meeting().app == std::optional<std::string>("manual")) return;
    if (sw && (sw->frames() == 0 || sw->peak() == 0)) {
        warnOnce("sys", "O áudio da call não está chegando",
                 "Confira a permissão de Áudio do sistema do Sonavel em Configurações do sistema › Privacidade e Segurança.");
    }
}

bool Session::micMutedByUser() {
    // A microphone the user muted (the mute key, or the input turned all the way down) delivers
    // exact zeros: no missing microphone, however long they listen. Once unmuted, one more check
    // goes by before its zeros count, so the first sound has time to come.
    const bool muted = mic_->mutedNow();
    const bool excused = muted || micMutedSeen_;
    micMutedSeen_ = muted;
    return excused;
}

void Session::warnOnce(const std::string& key, const std::string& title, const std::string& body) {
    std::string meetingTitle, id;
    {
        std::lock_guard lock(stateMutex_);
        if (recordingOver_ && endsWithThisRecording(key)) return;
        if (!warned_.insert(key).second) return;
        meetingTitle = meeting_.title;
        id = meeting_.id;
    }
    Alerts::failure(title + " (" + isolated(noticeTitle(meetingTitle)) + ")", body, warningNotice(key, id));
    bool over = false;
    {
        std::lock_guard lock(stateMutex_);
        told_.insert(key);
        // The recording ended while this was being told: it goes after it.
        over = recordingOver_ && endsWithThisRecording(key) && withdrawn_.insert(key).second;
    }
    if (over) Alerts::withdraw(warningNotice(key, id));
}

void Session::withdrawWarning(const std::string& key) {
    std::string id;
    {
        std::lock_guard lock(stateMutex_);
        if (!warned_.count(key) || !withdrawn_.insert(key).second) return;
        id = meeting_.id;
    }
    Alerts::withdraw(warningNotice(key, id));
}

std::string Session::warningNotice(const std::string& key, const std::string& meetingID) {
    return "aviso-" + key + "-" + meetingID;
}

Meeting Session::stop() {
    endCaptures();
    endLoops();
    tellWhatTheStopLost();
    drain(true);
    running_ = false;
    const std::optional<Date> ended = endedAt();
    std::lock_guard lock(stateMutex_);
    meeting_.endedAt = ended.value_or(sinceOrigin());
    meeting_.micOffset = micChunker_.offset();
    meeting_.othersOffset = sysChunker_.offset();
    meeting_.segments = live_;
    return meeting_;
}

void Session::tellWhatTheStopLost() {
    // What a full disk cost: the audio it refused past what the tracks could keep in memory, and
    // at a stop while it is still full, what they kept. The notice of the full disk goes with the
    // recording, so the user hears of the cost here, once, and not at all when the recording
    // already ended on a write failure and said so.
    if (writeFailed_) return;
    std::string lost;
    std::string error;
    for (const auto& w : {micWriter(), sysWriter()}) {
        if (!w || w->writeFailures() == 0 || w->lostFrames() == 0) continue;
        const long seconds = std::max(1L, std::lround(double(w->lostFrames()) / 16000.0));
        // Lost at the end, or in the middle of a track that was written again afterwards.
        lost += std::string(lost.empty() ? "" : " e ") + (w->losingToFullDisk() ? "os últimos " : "") +
                std::to_string(seconds) + " s de " + w->url().filename().string();
        if (error.empty()) error = w->lastWriteError();
    }
    if (lost.empty()) return;
    Alerts::failure("Gravação incompleta em " + meeting().title, "não consegui gravar " + lost + ": " + error);
}

void Session::markDiscarded() {
    // "Gravação incompleta em …" and the other warnings of this meeting would tell of a recording
    // the user had deleted: they go with it.
    {
        std::lock_guard lock(stateMutex_);
        discarded_ = true;
    }
    endWarnings();
}

void Session::discard() {
    markDiscarded();
    endCaptures();
    running_ = false;
}

void Session::discardSoon(std::function<void()> closed) {
    markDiscarded();
    endCapturesSoon(std::move(closed));
    running_ = false;
}

Meeting Session::meeting() const {
    std::lock_guard lock(stateMutex_);
    return meeting_;
}

void Session::setNotes(const std::string& notes) {
    std::lock_guard lock(stateMutex_);
    meeting_.notes = notes;
}

std::vector<Segment> Session::live() const {
    std::lock_guard lock(stateMutex_);
    return live_;
}

std::shared_ptr<TrackWriter> Session::micWriter() const {
    std::lock_guard lock(stateMutex_);
    return micWriter_;
}

std::shared_ptr<TrackWriter> Session::sysWriter() const {
    std::lock_guard lock(stateMutex_);
    return sysWriter_;
}

}  // namespace sonavel
