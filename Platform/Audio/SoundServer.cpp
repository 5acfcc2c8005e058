#include "Platform/Audio/SoundServer.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Audio/FiniteSample.h"

namespace platform {

uint64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

bool SoundServerError::isMissingEntity() const { return code_ == PA_ERR_NOENTITY; }

bool SoundServerError::isServerNotRunning() const {
    return stage_ == Stage::connect && code_ == PA_ERR_CONNECTIONREFUSED;
}

SoundServerError SoundServerError::missingEntity(Stage stage, const std::string& message) {
    return SoundServerError(stage, PA_ERR_NOENTITY, message + ": " + pa_strerror(PA_ERR_NOENTITY));
}

SoundServerError SoundServerError::timedOut(Stage stage, const std::string& message) {
    return SoundServerError(stage, PA_ERR_TIMEOUT, message + ": " + pa_strerror(PA_ERR_TIMEOUT));
}

namespace {

std::atomic<int64_t> requestTimeoutMs{5000};

std::string prop(const pa_proplist* list, const char* key) {
    const char* v = list ? pa_proplist_gets(list, key) : nullptr;
    return v ? v : "";
}

}  // namespace

// A connection to the server with its event thread. Every call into the server library happens with
// the event loop locked.
class Connection {
public:
    using Dispatch = std::function<void(const SoundEvent&)>;

    explicit Connection(Dispatch dispatch) : dispatch_(std::move(dispatch)) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) throw SoundServerError(SoundServerError::Stage::connect, 0, "cannot create the sound server event loop");
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Sonavel");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "dev.tarnel.sonavel");
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Sonavel", props);
        pa_proplist_free(props);
        if (!context_) {
            pa_threaded_mainloop_free(loop_);
            throw SoundServerError(SoundServerError::Stage::connect, 0, "cannot create a sound server context");
        }
        pa_context_set_state_callback(context_, &Connection::onContextState, this);
        pa_context_set_subscribe_callback(context_, &Connection::onEvent, this);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_context_unref(context_);
            pa_threaded_mainloop_free(loop_);
            throw SoundServerError(SoundServerError::Stage::connect, 0, "cannot start the sound server event loop");
        }
        Lock lock(*this);
        int failure = 0;
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            failure = pa_context_errno(context_);
        } else {
            const uint64_t deadline = monotonicNanoseconds() + uint64_t(requestTimeoutMs.load()) * 1000000ull;
            Timer timer(*this, deadline);
            for (;;) {
                const pa_context_state_t state = pa_context_get_state(context_);
                if (state == PA_CONTEXT_READY) break;
                if (!PA_CONTEXT_IS_GOOD(state)) {
                    failure = pa_context_errno(context_);
                    if (failure == 0) failure = PA_ERR_CONNECTIONREFUSED;
                    break;
                }
                if (timer.fired) {
                    failure = PA_ERR_TIMEOUT;
                    break;
                }
                pa_threaded_mainloop_wait(loop_);
            }
        }
        if (failure != 0) {
            lock.unlock();
            teardown();
            throw SoundServerError(SoundServerError::Stage::connect, failure,
                                   std::string("cannot connect to the sound server: ") + pa_strerror(failure));
        }
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                 PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                 PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER);
        if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) pa_operation_unref(op);
    }

    ~Connection() { teardown(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Locks the event loop unless called on its own thread (whose callbacks already hold it).
    class Lock {
    public:
        explicit Lock(Connection& c) : c_(c), held_(!pa_threaded_mainloop_in_thread(c.loop_)) {
            if (held_) pa_threaded_mainloop_lock(c_.loop_);
        }
        ~Lock() { unlock(); }
        void unlock() {
            if (held_) pa_threaded_mainloop_unlock(c_.loop_);
            held_ = false;
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        Connection& c_;
        bool held_;
    };

    // A time event that wakes waiters once the deadline passes. Lock held while it exists.
    struct Timer {
        Timer(Connection& c, uint64_t deadlineNs) : c_(c) {
            const uint64_t now = monotonicNanoseconds();
            const pa_usec_t in = deadlineNs > now ? (deadlineNs - now) / 1000 : 0;
            event_ = pa_context_rttime_new(c.context_, pa_rtclock_now() + in, &Timer::onFire, this);
        }
        ~Timer() {
            if (event_) pa_threaded_mainloop_get_api(c_.loop_)->time_free(event_);
        }
        static void onFire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
            auto* t = static_cast<Timer*>(self);
            t->fired = true;
            pa_threaded_mainloop_signal(t->c_.loop_, 0);
        }
        Connection& c_;
        pa_time_event* event_ = nullptr;
        bool fired = false;
    };

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    bool inLoopThread() const { return pa_threaded_mainloop_in_thread(loop_); }
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    bool alive() {
        Lock lock(*this);
        return pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    // Lock held. Waits for the operation up to the request time limit; throws when it did not finish.
    void await(pa_operation* op, const char* what) {
        if (!op) {
            const int code = pa_context_errno(context_);
            throw SoundServerError(SoundServerError::Stage::request, code,
                                   std::string(what) + ": " + pa_strerror(code));
        }
        if (inLoopThread()) {
            pa_operation_unref(op);
            throw SoundServerError(SoundServerError::Stage::request, 0,
                                   std::string(what) + ": cannot wait on the server's own thread");
        }
        Timer timer(*this, monotonicNanoseconds() + uint64_t(requestTimeoutMs.load()) * 1000000ull);
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !timer.fired &&
               PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            pa_threaded_mainloop_wait(loop_);
        }
        const pa_operation_state_t state = pa_operation_get_state(op);
        if (state == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
        if (state == PA_OPERATION_DONE) return;
        const int code = timer.fired ? int(PA_ERR_TIMEOUT) : pa_context_errno(context_);
        throw SoundServerError(SoundServerError::Stage::request, code, std::string(what) + ": " + pa_strerror(code));
    }

private:
    static void onContextState(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0);
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
        SoundEvent event{};
        switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
        case PA_SUBSCRIPTION_EVENT_SOURCE: event.kind = SoundEvent::Kind::source; break;
        case PA_SUBSCRIPTION_EVENT_SINK: event.kind = SoundEvent::Kind::sink; break;
        case PA_SUBSCRIPTION_EVENT_SINK_INPUT: event.kind = SoundEvent::Kind::playbackStream; break;
        case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: event.kind = SoundEvent::Kind::recordingStream; break;
        case PA_SUBSCRIPTION_EVENT_SERVER: event.kind = SoundEvent::Kind::server; break;
        default: return;
        }
        switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
        case PA_SUBSCRIPTION_EVENT_NEW: event.change = SoundEvent::Change::added; break;
        case PA_SUBSCRIPTION_EVENT_REMOVE: event.change = SoundEvent::Change::removed; break;
        default: event.change = SoundEvent::Change::changed; break;
        }
        event.index = index;
        static_cast<Connection*>(self)->dispatch_(event);
    }

    void teardown() {
        if (!loop_) return;
        if (context_) {
            {
                Lock lock(*this);
                pa_context_set_subscribe_callback(context_, nullptr, nullptr);
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
            }
            context_ = nullptr;
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    Dispatch dispatch_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

struct SoundServer::Impl {
    std::mutex mutex;  // guards `connection`
    std::shared_ptr<Connection> connection;
    std::mutex listenersMutex;
    std::map<uint64_t, Listener> listeners;
    uint64_t nextListener = 1;

    void dispatch(const SoundEvent& event) {
        std::vector<Listener> copy;
        {
            std::lock_guard lock(listenersMutex);
            for (auto& [id, l] : listeners) copy.push_back(l);
        }
        for (auto& l : copy) l(event);
    }

    std::shared_ptr<Connection> connect() {
        std::lock_guard lock(mutex);
        if (connection && connection->alive()) return connection;
        connection.reset();
        connection = std::make_shared<Connection>([this](const SoundEvent& e) { dispatch(e); });
        return connection;
    }
};

SoundServer::SoundServer() : impl_(std::make_unique<Impl>()) {}

SoundServer::~SoundServer() {
    std::lock_guard lock(impl_->mutex);
    impl_->connection.reset();
}

SoundServer& SoundServer::shared() {
    static SoundServer server;
    return server;
}

bool SoundServer::connected() {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(impl_->mutex);
        connection = impl_->connection;
    }
    return connection && connection->alive();
}

void SoundServer::setRequestTimeout(std::chrono::milliseconds timeout) {
    requestTimeoutMs.store(std::max<int64_t>(1, timeout.count()));
}

uint64_t SoundServer::addListener(Listener listener) {
    std::lock_guard lock(impl_->listenersMutex);
    const uint64_t id = impl_->nextListener++;
    impl_->listeners.emplace(id, std::move(listener));
    return id;
}

void SoundServer::removeListener(uint64_t id) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(impl_->mutex);
        connection = impl_->connection;
    }
    // Holding the event loop means no dispatch is running on its thread while the listener goes.
    std::optional<Connection::Lock> loopLock;
    if (connection) loopLock.emplace(*connection);
    std::lock_guard lock(impl_->listenersMutex);
    impl_->listeners.erase(id);
}

namespace {

template <typename Info>
struct ListQuery {
    Connection* connection;
    std::vector<Info> items;
};

void collectSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* q = static_cast<ListQuery<AudioHardwareDevice>*>(userdata);
    if (eol != 0 || !info) {
        q->connection->signal();
        return;
    }
    AudioHardwareDevice d;
    d.id = info->index;
    d.name = info->description ? info->description : "";
    d.serverName = info->name ? info->name : "";
    d.inputChannels = info->sample_spec.channels;
    d.sampleRate = info->sample_spec.rate;
    d.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    d.running = info->state == PA_SOURCE_RUNNING;
    // An input turned all the way down delivers the same exact zeros as a muted one.
    d.muted = info->mute != 0 || pa_cvolume_is_muted(&info->volume);
    d.bus = prop(info->proplist, PA_PROP_DEVICE_BUS);
    d.formFactor = prop(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
    d.deviceClass = prop(info->proplist, PA_PROP_DEVICE_CLASS);
    d.mediaClass = prop(info->proplist, "media.class");
    if (d.deviceClass == "monitor") d.isMonitor = true;
    q->items.push_back(std::move(d));
}

struct SinkEntry {
    uint32_t index;
    std::string name;
    std::string monitor;
};

void collectSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<ListQuery<SinkEntry>*>(userdata);
    if (eol != 0 || !info) {
        q->connection->signal();
        return;
    }
    q->items.push_back({info->index, info->name ? info->name : "", info->monitor_source_name ? info->monitor_source_name : ""});
}

void fillClient(SoundClientStream& s, const pa_proplist* props) {
    const std::string pid = prop(props, PA_PROP_APPLICATION_PROCESS_ID);
    try {
        s.pid = pid.empty() ? 0 : int32_t(std::stol(pid));
    } catch (...) {
        s.pid = 0;
    }
    s.binary = prop(props, PA_PROP_APPLICATION_PROCESS_BINARY);
    s.appName = prop(props, PA_PROP_APPLICATION_NAME);
    s.appID = prop(props, PA_PROP_APPLICATION_ID);
    // PipeWire names the sandboxed application; PulseAudio under Flatpak leaves application.id to it.
    s.flatpakID = prop(props, "pipewire.access.portal.app_id");
    if (s.flatpakID.empty()) s.flatpakID = prop(props, "application.flatpak.id");
}

// One playback stream (sink input) or recording stream (source output) of the server; `Device`
// names the member holding the sink or source it plays to or records from.
template <typename Info, uint32_t Info::*Device>
void collectStream(pa_context*, const Info* info, int eol, void* userdata) {
    auto* q = static_cast<ListQuery<SoundClientStream>*>(userdata);
    if (eol != 0 || !info) {
        q->connection->signal();
        return;
    }
    SoundClientStream s;
    s.index = info->index;
    s.device = info->*Device;
    s.corked = info->corked != 0;
    fillClient(s, info->proplist);
    q->items.push_back(std::move(s));
}

// Every playback or recording stream, through the server's matching list call.
template <typename Info, uint32_t Info::*Device>
std::vector<SoundClientStream> listStreams(Connection& c,
                                           pa_operation* (*list)(pa_context*,
                                                                 void (*)(pa_context*, const Info*, int, void*),
                                                                 void*),
                                           const char* failure) {
    ListQuery<SoundClientStream> q{&c, {}};
    Connection::Lock lock(c);
    c.await(list(c.context(), &collectStream<Info, Device>, &q), failure);
    return std::move(q.items);
}

std::vector<AudioHardwareDevice> listSources(Connection& c) {
    ListQuery<AudioHardwareDevice> q{&c, {}};
    Connection::Lock lock(c);
    c.await(pa_context_get_source_info_list(c.context(), &collectSource, &q), "cannot list the sound inputs");
    return std::move(q.items);
}

std::vector<SinkEntry> listSinks(Connection& c) {
    ListQuery<SinkEntry> q{&c, {}};
    Connection::Lock lock(c);
    c.await(pa_context_get_sink_info_list(c.context(), &collectSink, &q), "cannot list the sound outputs");
    return std::move(q.items);
}

}  // namespace

std::vector<AudioHardwareDevice> SoundServer::sources() {
    auto c = impl_->connect();
    return listSources(*c);
}

SoundServerInfo SoundServer::info() {
    auto c = impl_->connect();
    struct Query {
        Connection* connection;
        SoundServerInfo info;
    } q{c.get(), {}};
    Connection::Lock lock(*c);
    c->await(pa_context_get_server_info(
                 c->context(),
                 [](pa_context*, const pa_server_info* i, void* userdata) {
                     auto* q = static_cast<Query*>(userdata);
                     if (i) {
                         q->info.defaultSink = i->default_sink_name ? i->default_sink_name : "";
                         q->info.defaultSource = i->default_source_name ? i->default_source_name : "";
                     }
                     q->connection->signal();
                 },
                 &q),
             "cannot read the sound server");
    lock.unlock();
    for (const auto& sink : listSinks(*c)) {
        if (sink.name == q.info.defaultSink) q.info.defaultSinkMonitor = sink.monitor;
    }
    return q.info;
}

std::vector<SoundClientStream> SoundServer::playbackStreams() {
    auto c = impl_->connect();
    const std::vector<SinkEntry> sinks = listSinks(*c);
    auto streams = listStreams<pa_sink_input_info, &pa_sink_input_info::sink>(
        *c, &pa_context_get_sink_input_info_list, "cannot list the playback streams");
    for (auto& s : streams) {
        for (const auto& sink : sinks) {
            if (sink.index == s.device) {
                s.deviceName = sink.name;
                s.monitorSource = sink.monitor;
            }
        }
    }
    return streams;
}

std::vector<SoundClientStream> SoundServer::recordingStreams() {
    auto c = impl_->connect();
    const std::vector<AudioHardwareDevice> sources = listSources(*c);
    auto streams = listStreams<pa_source_output_info, &pa_source_output_info::source>(
        *c, &pa_context_get_source_output_info_list, "cannot list the recording streams");
    for (auto& s : streams) {
        // PipeWire names no source for a stream that records one application's playback (and for
        // one not linked yet): no input is taken through it.
        s.deviceIsMonitor = s.device == PA_INVALID_INDEX;
        for (const auto& source : sources) {
            if (source.id == s.device) {
                s.deviceName = source.serverName;
                s.deviceIsMonitor = source.isMonitor;
            }
        }
    }
    return streams;
}

// ---- recording streams ----

namespace {
// The last delivery of any recording of the process, and when deliveries came again after none for
// a while: the process (or the server) stood still.
std::atomic<uint64_t> lastDeliveryAnywhere{0};
std::atomic<uint64_t> heldUpAt{0};
// Tests: how long the next delivery holds the event thread (ms), 0 for none.
std::atomic<int64_t> holdNextDelivery{0};
}  // namespace

struct SoundRecording::Impl {
    std::shared_ptr<Connection> connection;
    pa_stream* stream = nullptr;
    Block block;
    uint32_t channels = 1;
    uint32_t rate = 48000;
    std::atomic<bool> ended{false};
    bool corked = false;
    // The event loop's only: a block with values no sound has, made finite.
    std::vector<float> finite;
    // The event loop's only: the host time the stream's next frame stands for when it follows the
    // last one delivered, and since when (with what lag) its data trails the clock.
    uint64_t next = 0;
    uint64_t behindSince = 0;
    uint64_t lagThen = 0;

    // The host time of the first frame waiting, from the clock (`measured`) or from what came before.
    // When every recording of the process stood still (the process frozen, or starved of the
    // processor), data that the clock says comes much later than where the stream had got to is
    // what the server kept meanwhile, handed over a block at a time, each block looking just
    // captured. It follows on from the last block as long as it arrives faster than it plays, so
    // what was said meanwhile stays at its time; once it no longer catches up, the server let go of
    // the rest and the clock is right again. A lag that grows is no sign of that: the stream waits
    // its turn behind another's backlog on the one connection (a loaded machine takes its time
    // with a microphone's seconds of 48 kHz), and its own is still to come. One stream falling
    // silent while others go on (a call app pausing its playback) is a gap of its own, and what
    // follows it is placed by the clock.
    uint64_t place(uint64_t measured, uint64_t now) {
        constexpr uint64_t behind = 500'000'000;  // beyond any delivery jitter
        constexpr uint64_t window = 250'000'000;
        constexpr uint64_t caughtUp = 100'000'000;  // a backlog gains far more than this a window
        // Every recording of the process stood still: when one first delivers again, the others
        // are told for a moment.
        const uint64_t last = lastDeliveryAnywhere.exchange(now);
        if (last != 0 && now - last > behind) heldUpAt = now;
        if (next == 0 || measured == 0 || measured <= next + behind) {
            behindSince = 0;
            return measured;
        }
        const uint64_t lag = measured - next;
        if (behindSince == 0 && now - heldUpAt.load() > 2 * window) return measured;
        if (behindSince == 0 || lag + caughtUp <= lagThen || lag > lagThen + caughtUp) {
            behindSince = now;
            lagThen = lag;
            return next;
        }
        if (now - behindSince < window) return next;
        behindSince = 0;
        return measured;
    }

    static void onState(pa_stream* s, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) impl->ended = true;
        impl->connection->signal();
    }

    static void onSuccess(pa_stream*, int, void* self) { static_cast<Impl*>(self)->connection->signal(); }

    // The samples as they came, or made finite: the server passes on what a player or an input
    // hands it as it is, and under a floating-point graph (PipeWire's, or a sink in float) a NaN or
    // an infinity a web page or a broken driver plays reaches the track, the meters and the models.
    const float* finiteBlock(const float* samples, uint32_t frames) {
        const size_t count = size_t(frames) * channels;
        if (std::all_of(samples, samples + count, [](float x) { return std::isfinite(x); })) return samples;
        finite.resize(count);
        for (size_t i = 0; i < count; ++i) finite[i] = finiteSample(samples[i]);
        return finite.data();
    }

    static void onRead(pa_stream* s, size_t, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (const int64_t hold = holdNextDelivery.exchange(0); hold > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(hold));
        const size_t frameBytes = sizeof(float) * impl->channels;
        // The first unread frame was captured as long ago as the unread data lasts, plus the
        // source's own latency. (The stream's interpolated latency is not used: for remapped and
        // monitor sources it can come out smaller than the data already waiting, even negative.)
        const uint64_t now = monotonicNanoseconds();
        const size_t waiting = pa_stream_readable_size(s);
        uint64_t ns = uint64_t(double(waiting / frameBytes) * 1e9 / impl->rate);
        if (const pa_timing_info* timing = pa_stream_get_timing_info(s)) {
            ns += std::min<uint64_t>(uint64_t(timing->source_usec), 1000000ull) * 1000ull;
        }
        uint64_t host = impl->place(now > ns ? now - ns : 0, now);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            const uint32_t frames = uint32_t(bytes / frameBytes);
            if (data && frames > 0 && impl->block) impl->block(impl->finiteBlock(static_cast<const float*>(data), frames), frames, host);
            // A hole (no data) leaves the clock to the next delivery.
            if (host != 0) host += uint64_t(double(frames) * 1e9 / impl->rate);
            impl->next = host;
            pa_stream_drop(s);
        }
    }

    // Lock held.
    void close() {
        if (!stream) return;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        ended = true;
    }
};

SoundRecording::SoundRecording(const Options& options, Block block) : impl_(std::make_shared<Impl>()) {
    impl_->connection = SoundServer::shared().impl_->connect();
    impl_->block = std::move(block);
    impl_->channels = std::clamp<uint32_t>(options.channels, 1, PA_CHANNELS_MAX);
    impl_->rate = options.sampleRate;
    Connection& c = *impl_->connection;
    if (c.inLoopThread()) {
        throw SoundServerError(SoundServerError::Stage::stream, 0, "a recording cannot start on the server's own thread");
    }
    Connection::Lock lock(c);
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.channels = uint8_t(impl_->channels);
    spec.rate = options.sampleRate;
    if (!pa_sample_spec_valid(&spec)) {
        throw SoundServerError(SoundServerError::Stage::stream, PA_ERR_INVALID, "the recording format is not supported");
    }
    // The input's own channel layout when the channel counts agree: with the server's default
    // layout instead, it would remix, and channels it cannot place (a microphone array's "aux"
    // channels) would come out as silence.
    pa_channel_map sourceMap{};
    bool haveSourceMap = false;
    if (!options.source.empty() && !options.playbackStream) {
        struct Query {
            Connection* connection;
            pa_channel_map* map;
            bool* found;
        } q{&c, &sourceMap, &haveSourceMap};
        try {
            c.await(pa_context_get_source_info_by_name(
                        c.context(), options.source.c_str(),
                        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                            auto* q = static_cast<Query*>(userdata);
                            if (eol == 0 && info && pa_channel_map_valid(&info->channel_map)) {
                                *q->map = info->channel_map;
                                *q->found = true;
                            }
                            if (eol != 0) q->connection->signal();
                        },
                        &q),
                    "cannot read the sound input");
        } catch (const SoundServerError&) {
            haveSourceMap = false;  // connecting tells what is wrong
        }
        haveSourceMap = haveSourceMap && sourceMap.channels == spec.channels;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, options.name.c_str());
    impl_->stream = pa_stream_new_with_proplist(c.context(), options.name.c_str(), &spec,
                                                haveSourceMap ? &sourceMap : nullptr, props);
    pa_proplist_free(props);
    auto fail = [&](int code, const std::string& what) {
        impl_->close();
        throw SoundServerError(SoundServerError::Stage::stream, code, what + ": " + pa_strerror(code));
    };
    if (!impl_->stream) fail(pa_context_errno(c.context()), "cannot create a recording stream");
    if (options.playbackStream && pa_stream_set_monitor_stream(impl_->stream, *options.playbackStream) < 0) {
        fail(pa_context_errno(c.context()), "cannot monitor the playback stream");
    }
    pa_stream_set_state_callback(impl_->stream, &Impl::onState, impl_.get());
    pa_stream_set_read_callback(impl_->stream, &Impl::onRead, impl_.get());
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
    attr.fragsize = std::max<uint32_t>(options.fragmentFrames, 1) * uint32_t(pa_frame_size(&spec));
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                   PA_STREAM_AUTO_TIMING_UPDATE | (options.follow ? 0 : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_record(impl_->stream, options.source.empty() ? nullptr : options.source.c_str(), &attr,
                                 flags) < 0) {
        fail(pa_context_errno(c.context()), "cannot start the recording");
    }
    Connection::Timer timer(c, monotonicNanoseconds() + uint64_t(requestTimeoutMs.load()) * 1000000ull);
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(impl_->stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) {
            int code = pa_context_errno(c.context());
            fail(code ? code : int(PA_ERR_UNKNOWN), "cannot start the recording");
        }
        if (timer.fired) fail(PA_ERR_TIMEOUT, "cannot start the recording");
        pa_threaded_mainloop_wait(c.loop());
    }
    impl_->ended = false;
}

SoundRecording::~SoundRecording() {
    Connection::Lock lock(*impl_->connection);
    impl_->close();
}

void SoundRecording::setPaused(bool paused) {
    Connection& c = *impl_->connection;
    Connection::Lock lock(c);
    if (!impl_->stream || impl_->corked == paused) return;
    impl_->corked = paused;
    // A pause is a gap of the stream's own: what follows it is placed by the clock.
    impl_->next = 0;
    pa_operation* op = pa_stream_cork(impl_->stream, paused ? 1 : 0, &Impl::onSuccess, impl_.get());
    try {
        c.await(op, "cannot pause the recording");
    } catch (const SoundServerError&) {
        // The stream keeps what it was doing; the caller's next start or stop decides.
    }
}

bool SoundRecording::holdDeliveriesForTesting(std::chrono::milliseconds hold, std::chrono::milliseconds within) {
    holdNextDelivery = std::max<int64_t>(hold.count(), 1);
    const uint64_t deadline = monotonicNanoseconds() + uint64_t(within.count()) * 1000000ull;
    while (holdNextDelivery.load() != 0) {
        if (monotonicNanoseconds() > deadline) {
            holdNextDelivery = 0;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool SoundRecording::ended() const { return impl_->ended.load(); }

std::string SoundRecording::sourceName() const {
    Connection::Lock lock(*impl_->connection);
    if (!impl_->stream) return "";
    const char* name = pa_stream_get_device_name(impl_->stream);
    return name ? name : "";
}

}  // namespace platform
