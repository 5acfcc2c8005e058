/*
 * Emits begin and end events for timed intervals to one process-wide recorder. SignpostScope calls
 * beginSignpost and endSignpost, which build events and pass them to emit when a recorder is
 * installed. The recorder is guarded by a mutex, while an atomic flag mirrors its presence for a
 * cheap check.
 */
#include "Narvox/Utilities/SpeechSignposts.h"

#include <memory>
#include <mutex>

namespace narvox {

namespace {

std::mutex recorderMutex;
std::shared_ptr<const Signposter::Recorder> recorder;
std::atomic<bool> enabled{false};
std::atomic<uint64_t> nextID{1};

}  // namespace

Signposter::Signposter(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Signposter::setRecorder(Recorder r) {
    std::lock_guard lock(recorderMutex);
    // An empty function is stored as a null pointer, which also turns the flag off.
    recorder = r ? std::make_shared<const Recorder>(std::move(r)) : nullptr;
    enabled = recorder != nullptr;
}

bool Signposter::isEnabled() { return enabled.load(std::memory_order_relaxed); }

uint64_t Signposter::makeSignpostID() const { return nextID.fetch_add(1, std::memory_order_relaxed); }

void Signposter::emit(const Event& event) const {
    // The recorder is copied under the lock and called outside it, so it may call setRecorder or
    // emit itself without deadlock. A recorder just replaced stays alive until its running call
    // returns.
    std::shared_ptr<const Recorder> current;
    {
        std::lock_guard lock(recorderMutex);
        current = recorder;
    }
    if (current) (*current)(event);
}

const Signposter& SpeechLogging::AudioEncoding::signposter() {
    static const Signposter s(SpeechLogging::subsystem, "AudioEncoding");
    return s;
}

const Signposter& SpeechLogging::FeatureExtractor::signposter() {
    static const Signposter s(SpeechLogging::subsystem, "FeatureExtractor");
    return s;
}

const Signposter& SpeechLogging::TranscribeTask::signposter() {
    static const Signposter s(SpeechLogging::subsystem, "TranscribeTask");
    return s;
}

SignpostIntervalState SpeechLogging::beginSignpost(const char* name, const Signposter& signposter) {
    // The id is drawn even with emission off, so an interval that ends after a recorder was
    // installed still has its own.
    SignpostIntervalState state{signposter.makeSignpostID(), true};
    if (Signposter::isEnabled()) signposter.emit({true, state.id, name, "", &signposter});
    return state;
}

void SpeechLogging::endSignpost(const char* name, SignpostIntervalState& interval, const Signposter& signposter) {
    if (!Signposter::isEnabled()) return;
    // Read before it is cleared, so that a second end carries the error message.
    const bool wasOpen = interval.isOpen;
    interval.isOpen = false;
    signposter.emit({false, interval.id, name, wasOpen ? "" : "[Error] Interval already ended", &signposter});
}

// The name is kept as a pointer and used again at the end, so it and the signposter must outlive
// the scope.
SignpostScope::SignpostScope(const char* name, const Signposter& signposter)
    : name_(name), signposter_(signposter), state_(SpeechLogging::beginSignpost(name, signposter)) {}

SignpostScope::~SignpostScope() { SpeechLogging::endSignpost(name_, state_, signposter_); }

}  // namespace narvox
