#include "Platform/Audio/AudioEngine.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace platform {

namespace {

// One connection to the server with its own event thread. Every call into the server library happens with
// the event loop locked.
class Connection {
public:
    Connection() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) throw AudioEngineError("Cannot create the sound server event loop");
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Sonavel");
        if (!context_) {
            pa_threaded_mainloop_free(loop_);
            throw AudioEngineError("Cannot create a sound server context");
        }
        pa_context_set_state_callback(context_, &Connection::onContextState, this);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_context_unref(context_);
            pa_threaded_mainloop_free(loop_);
            throw AudioEngineError("Cannot start the sound server event loop");
        }
        Lock lock(*this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            const std::string reason = pa_strerror(pa_context_errno(context_));
            lock.unlock();
            teardown();
            throw AudioEngineError("Cannot connect to the sound server: " + reason);
        }
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                const std::string reason = pa_strerror(pa_context_errno(context_));
                lock.unlock();
                teardown();
                throw AudioEngineError("Cannot connect to the sound server: " + reason);
            }
            pa_threaded_mainloop_wait(loop_);
        }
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

    private:
        Connection& c_;
        bool held_;
    };

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    bool inLoopThread() const { return pa_threaded_mainloop_in_thread(loop_); }

    // Waits (lock held) until the operation is done.
    void await(pa_operation* op) {
        if (!op) return;
        if (!inLoopThread()) {
            while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        }
        pa_operation_unref(op);
    }

    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

private:
    static void onContextState(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0);
    }

    void teardown() {
        if (!loop_) return;
        if (context_) {
            {
                Lock lock(*this);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
            }
            context_ = nullptr;
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

struct SourceQuery {
    Connection* connection;
    std::vector<AudioHardwareDevice> devices;
    bool done = false;
};

void collectSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    if (eol != 0 || !info) {
        query->done = true;
        query->connection->signal();
        return;
    }
    AudioHardwareDevice device;
    device.id = info->index;
    device.name = info->description ? info->description : "";
    device.serverName = info->name ? info->name : "";
    device.inputChannels = info->sample_spec.channels;
    device.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    query->devices.push_back(std::move(device));
}

std::vector<AudioHardwareDevice> listSources(Connection& connection) {
    SourceQuery query{&connection, {}, false};
    Connection::Lock lock(connection);
    connection.await(pa_context_get_source_info_list(connection.context(), &collectSource, &query));
    return query.devices;
}

struct DefaultQuery {
    Connection* connection;
    std::string name;
};

void collectServer(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<DefaultQuery*>(userdata);
    if (info && info->default_source_name) query->name = info->default_source_name;
    query->connection->signal();
}

std::optional<AudioHardwareDevice> defaultSource(Connection& connection) {
    DefaultQuery query{&connection, {}};
    {
        Connection::Lock lock(connection);
        connection.await(pa_context_get_server_info(connection.context(), &collectServer, &query));
    }
    for (auto& device : listSources(connection)) {
        if (device.serverName == query.name) return device;
    }
    return std::nullopt;
}

}  // namespace

struct AudioEngine::Impl {
    std::unique_ptr<Connection> connection;
    std::optional<AudioHardwareDevice> device;  // the chosen input; the default when not set
    pa_stream* stream = nullptr;
    bool corked = false;

    // Tap state; touched on the event thread while a stream exists.
    std::mutex tapMutex;
    TapBlock tap;
    uint32_t tapFrames = 0;
    std::optional<AudioFormat> tapFormat;
    std::shared_ptr<AudioPCMBuffer> pendingBuffer;

    Connection& connect() {
        if (!connection) connection = std::make_unique<Connection>();
        return *connection;
    }

    AudioHardwareDevice chosenDevice() {
        Connection& c = connect();
        if (device) return *device;
        if (auto d = defaultSource(c)) return *d;
        throw AudioEngineError("The sound server has no input device");
    }

    static void onStreamState(pa_stream*, void* self) { static_cast<Impl*>(self)->connection->signal(); }
    static void onSuccess(pa_stream*, int, void* self) { static_cast<Impl*>(self)->connection->signal(); }

    static void onRead(pa_stream* s, size_t, void* selfPointer) {
        auto* self = static_cast<Impl*>(selfPointer);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0) return;
            if (bytes == 0) return;
            if (data) self->deliver(static_cast<const float*>(data), bytes);
            pa_stream_drop(s);
        }
    }

    // Splits interleaved samples into the tap's fixed-size planar buffers.
    void deliver(const float* samples, size_t bytes) {
        std::vector<std::shared_ptr<AudioPCMBuffer>> full;
        TapBlock block;
        {
            std::lock_guard lock(tapMutex);
            if (!tap || !tapFormat || tapFrames == 0) return;
            block = tap;
            const uint32_t channels = tapFormat->channelCount();
            size_t frames = bytes / (sizeof(float) * channels);
            while (frames > 0) {
                if (!pendingBuffer) {
                    pendingBuffer = AudioPCMBuffer::make(*tapFormat, tapFrames);
                    if (!pendingBuffer) return;
                }
                const uint32_t have = pendingBuffer->frameLength();
                const uint32_t take = uint32_t(std::min<size_t>(frames, tapFrames - have));
                for (uint32_t c = 0; c < channels; ++c) {
                    float* out = pendingBuffer->floatChannelData(c) + have;
                    for (uint32_t i = 0; i < take; ++i) out[i] = samples[size_t(i) * channels + c];
                }
                pendingBuffer->setFrameLength(have + take);
                samples += size_t(take) * channels;
                frames -= take;
                if (pendingBuffer->frameLength() == tapFrames) full.push_back(std::exchange(pendingBuffer, nullptr));
            }
        }
        // Outside the lock: the tap may stop or reconfigure capture.
        for (const auto& buffer : full) block(buffer);
    }

    void openStream() {
        const AudioHardwareDevice input = chosenDevice();
        Connection& c = *connection;
        Connection::Lock lock(c);
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32LE;
        spec.channels = uint8_t(std::clamp<uint32_t>(input.inputChannels, 1, PA_CHANNELS_MAX));
        std::optional<AudioFormat> format;
        {
            std::lock_guard tapLock(tapMutex);
            format = tapFormat;
        }
        spec.rate = format ? uint32_t(format->sampleRate()) : 48000;
        if (format) spec.channels = uint8_t(format->channelCount());
        if (!pa_sample_spec_valid(&spec)) throw AudioEngineError("The input format is not supported by the sound server");
        stream = pa_stream_new(c.context(), "capture", &spec, nullptr);
        if (!stream) throw AudioEngineError(std::string("Cannot create a capture stream: ") +
                                            pa_strerror(pa_context_errno(c.context())));
        pa_stream_set_state_callback(stream, &Impl::onStreamState, this);
        pa_stream_set_read_callback(stream, &Impl::onRead, this);
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
        attr.fragsize = std::max<uint32_t>(tapFrames, 1) * uint32_t(pa_frame_size(&spec));
        if (pa_stream_connect_record(stream, input.serverName.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
            const std::string reason = pa_strerror(pa_context_errno(c.context()));
            closeStreamLocked();
            throw AudioEngineError("Cannot start capture: " + reason);
        }
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) {
                const std::string reason = pa_strerror(pa_context_errno(c.context()));
                closeStreamLocked();
                throw AudioEngineError("Cannot start capture: " + reason);
            }
            if (c.inLoopThread()) throw AudioEngineError("Capture cannot start from its own thread");
            pa_threaded_mainloop_wait(c.loop());
        }
        corked = false;
    }

    void closeStreamLocked() {
        if (!stream) return;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        std::lock_guard tapLock(tapMutex);
        pendingBuffer.reset();
    }

    void cork(bool on) {
        if (!stream || corked == on) return;
        Connection::Lock lock(*connection);
        connection->await(pa_stream_cork(stream, on ? 1 : 0, &Impl::onSuccess, this));
        corked = on;
    }
};

AudioEngine::AudioEngine() : impl_(std::make_unique<Impl>()) {}

AudioEngine::~AudioEngine() {
    if (impl_->stream && impl_->connection) {
        Connection::Lock lock(*impl_->connection);
        impl_->closeStreamLocked();
    }
    impl_->connection.reset();
}

std::optional<std::vector<AudioHardwareDevice>> AudioEngine::inputDevices() {
    try {
        Connection connection;
        std::vector<AudioHardwareDevice> devices = listSources(connection);
        std::erase_if(devices, [](const AudioHardwareDevice& d) { return d.inputChannels == 0; });
        return devices;
    } catch (const AudioEngineError&) {
        return std::nullopt;
    }
}

std::optional<AudioHardwareDevice> AudioEngine::defaultInputDevice() {
    try {
        Connection connection;
        return defaultSource(connection);
    } catch (const AudioEngineError&) {
        return std::nullopt;
    }
}

int AudioEngine::setInputDevice(uint32_t deviceID) {
    Connection& c = impl_->connect();
    for (auto& device : listSources(c)) {
        if (device.id == deviceID && device.inputChannels > 0) {
            impl_->device = device;
            return 0;
        }
    }
    return -1;
}

AudioFormat AudioEngine::inputFormat() {
    const AudioHardwareDevice input = impl_->chosenDevice();
    Connection::Lock lock(*impl_->connection);
    // The source's own rate, so the server does not resample before we do.
    uint32_t rate = 48000;
    struct RateQuery {
        Connection* connection;
        uint32_t rate = 0;
    } query{impl_->connection.get()};
    impl_->connection->await(pa_context_get_source_info_by_index(
        impl_->connection->context(), input.id,
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* q = static_cast<RateQuery*>(userdata);
            if (eol == 0 && info) q->rate = info->sample_spec.rate;
            q->connection->signal();
        },
        &query));
    if (query.rate > 0) rate = query.rate;
    return *AudioFormat::standard(rate, std::max<uint32_t>(1, input.inputChannels));
}

void AudioEngine::installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) {
    std::lock_guard lock(impl_->tapMutex);
    impl_->tap = std::move(block);
    impl_->tapFrames = std::max<uint32_t>(1, bufferSize);
    impl_->tapFormat = format;
    impl_->pendingBuffer.reset();
}

void AudioEngine::removeTap() {
    std::lock_guard lock(impl_->tapMutex);
    impl_->tap = nullptr;
    impl_->pendingBuffer.reset();
}

void AudioEngine::start() {
    if (impl_->stream) {
        impl_->cork(false);
        return;
    }
    impl_->openStream();
}

void AudioEngine::pause() { impl_->cork(true); }

void AudioEngine::stop() {
    if (!impl_->stream) return;
    Connection::Lock lock(*impl_->connection);
    impl_->closeStreamLocked();
}

void AudioEngine::reset() {}

bool AudioEngine::isRunning() const { return impl_->stream && !impl_->corked; }

}  // namespace platform
