#include "Sonavel/Audio/MicCapture.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "Platform/Audio/AudioEngine.h"
#include "Sonavel/Audio/TrackWriter.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Services/SonavelError.h"
#include "Sonavel/Support/AppLog.h"

namespace sonavel {

namespace {

// Whether the server reports the input muted; false when it cannot be asked.
bool mutedAtServer(const std::string& source) {
    try {
        for (const auto& d : platform::SoundServer::shared().sources()) {
            if (d.serverName == source) return d.muted;
        }
    } catch (const platform::SoundServerError&) {
    }
    return false;
}

}  // namespace

MicCapture::MicCapture() : MicCapture(Timing{}) {}

namespace {
// Each capture's own notice identifiers: a recording's take none of another's down.
std::string noticeNumber() {
    static std::atomic<std::uint64_t> next{0};
    return std::to_string(++next) + "-" + std::to_string(::getpid());
}

// The notices of captures that stopped with them still up. They stay true of that recording, but
// name none: once the next capture starts they would be read as telling of it.
std::mutex leftNoticesMutex;
std::vector<std::string>& leftNotices() {
    static std::vector<std::string> notices;
    return notices;
}
// Under leftNoticesMutex: the captures started so far, the last one's number.
std::uint64_t capturesStarted = 0;
}  // namespace

MicCapture::MicCapture(Timing timing)
    : timing_(timing),
      engine_(std::make_unique<platform::AudioEngine>()),
      stoppedNotice_("microfone-parou-" + noticeNumber()),
      notMovedNotice_("microfone-nao-trocou-" + noticeNumber()) {}

MicCapture::~MicCapture() { stop(); }

void MicCapture::start(std::shared_ptr<TrackWriter> writer) {
    std::vector<std::string> earlier;
    {
        std::lock_guard lock(leftNoticesMutex);
        earlier.swap(leftNotices());
        started_ = ++capturesStarted;
    }
    for (const std::string& id : earlier) Alerts::withdraw(id);
    std::exception_ptr failure;
    {
        std::lock_guard lock(engineMutex_);
        writer_ = std::move(writer);
        candidates_ = InputDevice::candidates();
        try {
            defaultSource_ = platform::SoundServer::shared().info().defaultSource;
        } catch (const platform::SoundServerError&) {
            defaultSource_.clear();
        }
        try {
            installAndStart();
        } catch (...) {
            // The input busy or gone at this moment, or a headset still being set up: the caller
            // hears of it now, and the watch goes on trying until an input records (the track is
            // filled with silence from its origin).
            failure = std::current_exception();
            lost_ = true;
            neverStarted_ = true;
        }
    }
    // A change of the default input, or the loss of ours, is a change of configuration.
    listener_ = platform::SoundServer::shared().addListener([this](const platform::SoundEvent& e) {
        using K = platform::SoundEvent::Kind;
        using C = platform::SoundEvent::Change;
        if (e.kind == K::server || (e.kind == K::source && e.change == C::removed)) {
            std::lock_guard lock(queueMutex_);
            configChanged_ = true;
            wake_.notify_all();
        }
    });
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    if (failure) std::rethrow_exception(failure);
    scheduleSilenceCheck();
}

void MicCapture::installAndStart() {
    if (current_ >= 0 && std::size_t(current_) < candidates_.size()) {
        // A device that cannot be chosen leaves the default input; the silence check moves on.
        try {
            engine_->setInputDevice(candidates_[std::size_t(current_)].id);
        } catch (const platform::AudioEngineError&) {
        }
    }
    devicePeak_.store(0);
    std::optional<platform::AudioFormat> format;
    try {
        format = engine_->inputFormat();
    } catch (const platform::AudioEngineError&) {
        format.reset();
    }
    if (!format || !(format->sampleRate() > 0) || format->channelCount() < 1) {
        throw SonavelError(1, "nenhum microfone disponível");
    }
    std::shared_ptr<TrackWriter> writer = writer_;
    // The engine is stopped (which waits out a running tap call) before this capture goes away.
    engine_->installTap(4096, *format,
                        [this, writer](const std::shared_ptr<platform::AudioPCMBuffer>& buffer,
                                       const platform::AudioTime& when) {
                            if (devicePeak_.load(std::memory_order_relaxed) == 0) {
                                for (std::uint32_t c = 0; c < buffer->format().channelCount(); ++c) {
                                    const float* x = buffer->floatChannelData(c);
                                    for (std::uint32_t i = 0; i < buffer->frameLength(); ++i) {
                                        if (x[i] != 0) {
                                            devicePeak_.store(std::fabs(x[i]));
                                            break;
                                        }
                                    }
                                }
                            }
                            if (writer) writer->append(*buffer, when.hostTimeValid ? when.hostTime : 0);
                        });
    engine_->prepare();
    try {
        engine_->start();
    } catch (const platform::AudioEngineError& e) {
        engine_->removeTap();
        throw;
    }
    source_ = engine_->sourceName();
    mutedSeen_ = mutedAtServer(source_);
    neverStarted_ = false;
    // An input records again: what the notices told is over.
    if (stoppedTold_) Alerts::withdraw(stoppedNotice_);
    if (notMovedTold_) Alerts::withdraw(notMovedNotice_);
    stoppedTold_ = notMovedTold_ = false;
}

void MicCapture::scheduleSilenceCheck() {
    std::lock_guard lock(queueMutex_);
    checkPending_ = true;
    checkAt_ = std::chrono::steady_clock::now() + timing_.silenceCheck;
    wake_.notify_all();
}

void MicCapture::run(std::stop_token stop) {
    auto nextWatch = std::chrono::steady_clock::now() + timing_.reconnect;
    std::unique_lock lock(queueMutex_);
    while (!stop.stop_requested()) {
        if (configChanged_) {
            configChanged_ = false;
            lock.unlock();
            configurationChange();
            lock.lock();
            continue;
        }
        if (checkPending_ && std::chrono::steady_clock::now() >= checkAt_) {
            checkPending_ = false;
            lock.unlock();
            silenceCheck();
            lock.lock();
            continue;
        }
        if (std::chrono::steady_clock::now() >= nextWatch) {
            lock.unlock();
            watchStream();
            lock.lock();
            nextWatch = std::chrono::steady_clock::now() + timing_.reconnect;
            continue;
        }
        auto ready = [&] {
            const auto now = std::chrono::steady_clock::now();
            return configChanged_ || (checkPending_ && now >= checkAt_) || now >= nextWatch;
        };
        wake_.wait_until(lock, stop, checkPending_ ? std::min(checkAt_, nextWatch) : nextWatch, ready);
    }
}

void MicCapture::watchStream() {
    std::unique_lock lock(engineMutex_);
    if (stopped_) return;
    if (lost_ && engine_->isRunning()) lost_ = false;  // a change of input brought it back meanwhile
    if (!lost_) {
        if (!engine_->ended()) return;
        lost_ = true;
        appLog().error("microfone: o servidor de som encerrou a captação de " + source_ + "; tentando de novo");
    }
    // The server may be back with other ids: the same input when it is there again, else the best.
    std::vector<InputDevice> fresh = InputDevice::candidates();
    if (fresh.empty()) {
        // An empty ranking may only mean the server did not answer yet: the silence check would
        // then have nothing to move on to for the rest of the recording.
        try {
            (void)platform::SoundServer::shared().info();
        } catch (const std::exception&) {
            return;  // not back yet; the next look tries again
        }
        fresh = InputDevice::candidates();
    }
    int index = fresh.empty() ? 0 : -1;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (fresh[i].serverName == source_) index = int(i);
    }
    engine_->stop();
    engine_->removeTap();
    if (index < 0 || fresh.empty()) {
        // An input outside the ranking (the default one, used when none ranks) is found by name.
        bool found = false;
        try {
            for (const auto& d : platform::SoundServer::shared().sources()) {
                if (d.serverName == source_ && !source_.empty()) found = engine_->setInputDevice(d.id) == 0;
            }
        } catch (const std::exception&) {
            return;  // not back yet; the next look tries again
        }
        if (!found && index < 0) index = 0;
    }
    candidates_ = std::move(fresh);
    current_ = index;
    try {
        installAndStart();
    } catch (const std::exception&) {
        return;  // not back yet; the next look tries again
    }
    lost_ = false;
    try {
        defaultSource_ = platform::SoundServer::shared().info().defaultSource;
    } catch (const platform::SoundServerError&) {
    }
    lock.unlock();
    // The input now in use gets a whole period before the silence check judges it.
    scheduleSilenceCheck();
}

void MicCapture::configurationChange() {
    // Only a new default input or the loss of the one in use counts; the server reports much more.
    std::string nowDefault;
    bool ours = true;
    try {
        nowDefault = platform::SoundServer::shared().info().defaultSource;
        const std::string source = currentSource();
        if (!source.empty()) {
            ours = false;
            for (const auto& d : platform::SoundServer::shared().sources()) ours = ours || d.serverName == source;
        }
    } catch (const platform::SoundServerError&) {
        return;
    }
    {
        std::lock_guard lock(engineMutex_);
        if (stopped_) return;
        if (nowDefault == defaultSource_ && ours) return;
        const bool newDefault = nowDefault != defaultSource_;
        defaultSource_ = nowDefault;
        engine_->stop();
        engine_->removeTap();
        // A new default input is the user's choice, and a lost input leaves nothing to return to:
        // the inputs are ranked anew (our own stream, stopped, no longer counts as running) and
        // the best one is started.
        candidates_ = InputDevice::candidates();
        current_ = 0;
        if (newDefault) {
            // The chosen input comes first whatever runs now: under PipeWire the call app's stream
            // follows the default only once the session manager moves it, and the input we just
            // left can still read as running.
            std::stable_partition(candidates_.begin(), candidates_.end(),
                                  [&](const InputDevice& d) { return d.serverName == nowDefault; });
        }
        try {
            installAndStart();
        } catch (const std::exception& e) {
            // A capture that has not recorded yet was told of when it started.
            if (!neverStarted_) {
                Alerts::failure("Microfone parou durante a gravação", e.what(), stoppedNotice_);
                stoppedTold_ = true;
            }
            lost_ = true;  // the watch tries again
            return;
        }
    }
    scheduleSilenceCheck();
}

void MicCapture::silenceCheck() {
    {
        std::unique_lock lock(engineMutex_);
        if (stopped_ || devicePeak_.load() != 0) return;
        if (std::size_t(current_ + 1) >= candidates_.size()) return;
        // A muted input delivers exact zeros too, yet it is the one the user chose: moving on would
        // record another microphone while they are muted and keep it after they unmute. The
        // check looks again; it moves on only after a whole period unmuted and silent.
        const bool muted = mutedAtServer(source_);
        if (muted || mutedSeen_) {
            mutedSeen_ = muted;
            lock.unlock();
            scheduleSilenceCheck();
            return;
        }
        ++current_;
        engine_->stop();
        engine_->removeTap();
        try {
            installAndStart();
        } catch (const std::exception& e) {
            // Nothing records now: the watch tries again (the input left, else the best one) and
            // the check moves on from there. One alert until a move succeeds, not one per try.
            if (!moveFailed_) {
                Alerts::failure("Microfone não trocou", e.what(), notMovedNotice_);
                notMovedTold_ = true;
            }
            moveFailed_ = true;
            lost_ = true;
            return;
        }
        moveFailed_ = false;
    }
    scheduleSilenceCheck();
}

void MicCapture::stop() {
    const std::uint64_t stoppedAt = platform::monotonicNanoseconds();
    std::lock_guard stopping(stopMutex_);
    std::vector<std::string> overtaken;
    {
        std::lock_guard lock(engineMutex_);
        stopped_ = true;
        // Nothing is told from here on: what is still up is left for the next capture to take down,
        // or goes now when the next one started already (a call joined as this one ends).
        std::lock_guard left(leftNoticesMutex);
        std::vector<std::string>& up =
            started_ != 0 && started_ != capturesStarted ? overtaken : leftNotices();
        if (stoppedTold_) up.push_back(stoppedNotice_);
        if (notMovedTold_) up.push_back(notMovedNotice_);
        stoppedTold_ = notMovedTold_ = false;
    }
    for (const std::string& id : overtaken) Alerts::withdraw(id);
    if (listener_ != 0) {
        platform::SoundServer::shared().removeListener(listener_);
        listener_ = 0;
    }
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
    std::shared_ptr<TrackWriter> writer;
    {
        std::lock_guard lock(engineMutex_);
        // The user's last words before the stop: on a machine starved of the processor the server
        // can still hold a second or two of them.
        if (engine_->isRunning() && !engine_->waitForCaptured(stoppedAt, timing_.drain)) {
            appLog().error("microfone: o servidor de som não entregou a tempo o fim da gravação; o que faltou fica em silêncio");
        }
        engine_->stop();
        engine_->removeTap();
        writer = writer_;
    }
    if (writer) writer->close(stoppedAt);
}

std::vector<InputDevice> MicCapture::candidates() const {
    std::lock_guard lock(engineMutex_);
    return candidates_;
}

int MicCapture::current() const {
    std::lock_guard lock(engineMutex_);
    return current_;
}

bool MicCapture::mutedNow() const {
    std::string source;
    {
        std::lock_guard lock(engineMutex_);
        source = source_;
    }
    return !source.empty() && mutedAtServer(source);
}

std::string MicCapture::currentSource() const {
    std::lock_guard lock(engineMutex_);
    auto device = engine_->inputDevice();
    return device ? device->serverName : "";
}

}  // namespace sonavel
