#include "Platform/Audio/AudioFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "Platform/Audio/AudioFileError.h"
#include "Platform/Audio/FiniteSample.h"
#include "Platform/Audio/MonoMix.h"

namespace platform {

namespace {

using Reason = AudioFileError::Reason;

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// The library's own console chatter about damaged input is replaced by our errors.
void quietLibrary() {
    static const bool once = [] {
        av_log_set_level(AV_LOG_FATAL);
        return true;
    }();
    (void)once;
}

// Skipping forward by decoding is cheaper than a container seek for short distances.
constexpr double kForwardSkipSeconds = 20.0;

}  // namespace

struct AudioFile::Impl {
    std::filesystem::path path;
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecCloser> codec;
    std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
    int streamIndex = -1;
    AVRational timeBase{1, 1};
    double rate = 0;
    uint32_t channels = 0;
    bool mixToMono = false;
    uint32_t pendingChannels = 0;  // channels kept in `pending`: 1 when mixing
    std::vector<float> scratch;    // one channel of a frame, while mixing
    MonoMix mono;                  // the mix, which keeps state from frame to frame
    int64_t length = 0;
    bool lengthIsExact = false;
    std::optional<AudioFormat> fileFormat;
    std::optional<AudioFormat> processingFormat;

    // Decoded frames not yet handed out: channel-major, `pendingFrames` frames from `pendingOffset`.
    std::vector<float> pending;
    size_t pendingCapacity = 0;  // frames per channel in `pending`
    size_t pendingFrames = 0;
    size_t pendingOffset = 0;
    int64_t pendingStart = 0;  // file frame of pending[0]
    int64_t position = 0;      // requested read position
    int64_t decoded = 0;       // file frame of the next decoded sample (end of pending)
    int64_t firstPts = AV_NOPTS_VALUE;
    bool sawFirstFrame = false;
    bool drained = false;      // decoder fully flushed
    bool flushing = false;     // end of input sent to the decoder
    int corruptPackets = 0;

    [[noreturn]] void fail(const std::string& what, Reason reason = Reason::damaged) const {
        throw AudioFileError(reason, what + ": " + path.string(), path);
    }

    int64_t availableStart() const { return pendingStart + int64_t(pendingOffset); }
    int64_t availableEnd() const { return pendingStart + int64_t(pendingOffset + pendingFrames); }

    void open() {
        quietLibrary();
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) fail("Audio file does not exist", Reason::missing);
        if (std::filesystem::is_directory(path, ec)) fail("Audio path is a folder, not a file", Reason::folder);
        // A pipe or a device would keep the demuxer waiting for data that may never come.
        if (!std::filesystem::is_regular_file(path, ec)) fail("Audio path is not a regular file", Reason::notRegular);
        if (std::filesystem::file_size(path, ec) == 0 && !ec) fail("Audio file is empty", Reason::empty);

        AVFormatContext* raw = nullptr;
        // Named as a file: the library takes a name that begins with letters and a colon
        // ("2025-03-04T10:30.wav", "concat:...") for the address of a protocol instead.
        const std::string address = "file:" + path.string();
        if (int rc = avformat_open_input(&raw, address.c_str(), nullptr, nullptr); rc < 0) {
            const bool refused = rc == AVERROR(EACCES) || rc == AVERROR(EPERM);
            fail("Cannot open audio file (" + avError(rc) + ")", refused ? Reason::noPermission : Reason::notAudio);
        }
        format.reset(raw);
        if (int rc = avformat_find_stream_info(format.get(), nullptr); rc < 0) {
            fail("Cannot read the audio stream (" + avError(rc) + ")", Reason::notAudio);
        }
        const AVCodec* decoder = nullptr;
        streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        if (streamIndex < 0) fail("No audio stream in file", Reason::notAudio);
        if (!decoder) fail("No decoder for the audio stream of file", Reason::notAudio);
        AVStream* stream = format->streams[streamIndex];
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (int(i) != streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
        }
        codec.reset(avcodec_alloc_context3(decoder));
        if (!codec || !packet || !frame) throw std::bad_alloc();
        if (avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0) fail("Cannot set up the audio decoder");
        codec->thread_count = 1;
        if (int rc = avcodec_open2(codec.get(), decoder, nullptr); rc < 0) {
            fail("Cannot open the audio decoder (" + avError(rc) + ")");
        }
        timeBase = stream->time_base;
        rate = codec->sample_rate > 0 ? codec->sample_rate : stream->codecpar->sample_rate;
        channels = uint32_t(std::max(0, codec->ch_layout.nb_channels));
        if (rate <= 0 || channels == 0) fail("Audio stream has no sample rate or channels");
        fileFormat = AudioFormat::standard(rate, channels);
        pendingChannels = mixToMono ? 1 : channels;
        mono = MonoMix(channels);
        processingFormat = AudioFormat::standard(rate, pendingChannels);

        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
            length = av_rescale_q(stream->duration, timeBase, AVRational{1, int(rate)});
            lengthIsExact = format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
        } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
            length = av_rescale_q(format->duration, AV_TIME_BASE_Q, AVRational{1, int(rate)});
            lengthIsExact = format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
        }
        const bool wav = std::string(format->iformat->name) == "wav";
        const auto riff = wav ? riffDataChunk() : std::nullopt;
        // A recorder killed while it wrote (or still writing) leaves its placeholder size: the
        // samples that are there are counted, not the ones the header pretends.
        if (riff && riffSizeIsPlaceholderBeyondTheFile(*riff)) lengthIsExact = false;
        if (!lengthIsExact) length = countFrames();
        if (riff) checkRiffDataSize(*riff);
        // Decoding the first frame proves the stream can be decoded at all and anchors positions.
        decodeMore();
    }

    // The size a RIFF file's data chunk declares and where its samples begin.
    std::optional<std::pair<uint64_t, uint64_t>> riffDataChunk() const {
        std::ifstream in(path, std::ios::binary);
        unsigned char header[12];
        if (!in.read(reinterpret_cast<char*>(header), 12) || std::memcmp(header, "RIFF", 4) != 0) return std::nullopt;
        unsigned char chunk[8];
        while (in.read(reinterpret_cast<char*>(chunk), 8)) {
            const uint64_t size = uint64_t(chunk[4]) | uint64_t(chunk[5]) << 8 | uint64_t(chunk[6]) << 16 |
                                  uint64_t(chunk[7]) << 24;
            const uint64_t offset = uint64_t(in.tellg());
            if (std::memcmp(chunk, "data", 4) == 0) return std::pair{size, offset};
            in.seekg(std::streamoff(size + (size & 1)), std::ios::cur);
        }
        return std::nullopt;
    }

    // Sizes that no writer meant: 0 and 0xFFFFFFFF, never filled in by a writer that stopped
    // streaming, and the top of the signed 32-bit range that recorders write until they finish
    // (sox writes 0x7FFFF000), which a recorder killed or still recording leaves behind.
    static bool isPlaceholderSize(uint64_t size) {
        return size == 0 || size == 0xFFFFFFFFu || (size >= 0x7FFFF000u && size <= 0x7FFFFFFFu);
    }

    bool riffSizeIsPlaceholderBeyondTheFile(const std::pair<uint64_t, uint64_t>& data) const {
        return isPlaceholderSize(data.first) && data.second + data.first > std::filesystem::file_size(path);
    }

    // The WAV reader sizes a cut-off file by what is there; the header says what should be.
    void checkRiffDataSize(const std::pair<uint64_t, uint64_t>& data) const {
        const auto [size, offset] = data;
        const auto fileSize = std::filesystem::file_size(path);
        if (!isPlaceholderSize(size) && offset + size > fileSize) {
            fail("Audio file is truncated (its header promises " + std::to_string(size) + " bytes of samples, " +
                 std::to_string(fileSize - offset) + " are there)");
        }
    }

    // Decodes the whole stream once to learn its length, then starts again from the beginning.
    int64_t countFrames() {
        int64_t total = 0;
        while (!drained) {
            size_t before = pendingFrames;
            pendingFrames = 0;
            pendingOffset = 0;
            (void)before;
            decodeMore();
            total += int64_t(pendingFrames);
        }
        rewindToStart();
        return total;
    }

    void rewindToStart() {
        if (av_seek_frame(format.get(), streamIndex, format->streams[streamIndex]->start_time == AV_NOPTS_VALUE
                                                         ? 0
                                                         : format->streams[streamIndex]->start_time,
                          AVSEEK_FLAG_BACKWARD) < 0) {
            if (avformat_seek_file(format.get(), -1, INT64_MIN, 0, 0, 0) < 0) fail("Cannot seek in audio file");
        }
        avcodec_flush_buffers(codec.get());
        pendingFrames = pendingOffset = 0;
        pendingStart = decoded = 0;
        drained = flushing = false;
        sawFirstFrame = false;
    }

    // Appends one decoded frame (or nothing at the end of the stream) to `pending`.
    // Returns false at the end of the stream.
    bool decodeMore() {
        while (true) {
            int rc = avcodec_receive_frame(codec.get(), frame.get());
            if (rc == 0) {
                appendFrame();
                av_frame_unref(frame.get());
                return true;
            }
            if (rc == AVERROR_EOF) {
                drained = true;
                return false;
            }
            if (rc != AVERROR(EAGAIN)) {
                // A damaged frame: drop it and go on; a real shortfall is caught as truncation.
                ++corruptPackets;
                continue;
            }
            if (flushing) {
                drained = true;
                return false;
            }
            rc = av_read_frame(format.get(), packet.get());
            if (rc == AVERROR_EOF) {
                flushing = true;
                avcodec_send_packet(codec.get(), nullptr);
                continue;
            }
            if (rc < 0) {
                if (rc == AVERROR_INVALIDDATA || rc == AVERROR(EIO)) {
                    // Damaged or cut-off container data ends the stream here.
                    flushing = true;
                    avcodec_send_packet(codec.get(), nullptr);
                    ++corruptPackets;
                    continue;
                }
                fail("Error reading audio file (" + avError(rc) + ")");
            }
            if (packet->stream_index == streamIndex) {
                int sent = avcodec_send_packet(codec.get(), packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN)) ++corruptPackets;
            }
            av_packet_unref(packet.get());
        }
    }

    void appendFrame() {
        const AVFrame* f = frame.get();
        const size_t n = size_t(std::max(0, f->nb_samples));
        if (n == 0) return;
        if (f->ch_layout.nb_channels != int(channels) || f->sample_rate != int(rate)) {
            fail("Audio stream changes its format midway");
        }
        if (!sawFirstFrame) {
            sawFirstFrame = true;
            const int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
            if (firstPts == AV_NOPTS_VALUE) firstPts = pts;
            if (decoded == 0 && pendingFrames == 0) pendingStart = 0;
        }
        // Compact what was already handed out, then make room.
        if (pendingOffset > 0 && pendingFrames > 0) {
            for (uint32_t c = 0; c < pendingChannels; ++c) {
                float* base = pending.data() + c * pendingCapacity;
                std::memmove(base, base + pendingOffset, pendingFrames * sizeof(float));
            }
        }
        pendingStart += int64_t(pendingOffset);
        pendingOffset = 0;
        if (pendingFrames + n > pendingCapacity) {
            size_t newCapacity = std::max(pendingFrames + n, pendingCapacity * 2);
            std::vector<float> grown(newCapacity * pendingChannels);
            for (uint32_t c = 0; c < pendingChannels && pendingFrames > 0; ++c) {
                std::memcpy(grown.data() + c * newCapacity, pending.data() + c * pendingCapacity,
                            pendingFrames * sizeof(float));
            }
            pending.swap(grown);
            pendingCapacity = newCapacity;
        }
        const auto fmt = AVSampleFormat(f->format);
        const bool planar = av_sample_fmt_is_planar(fmt);
        // Mixing sums the channels in order, then scales, as the converter's mix-down does, so a
        // file reads the same whichever of the two mixes it.
        float* mixed = pending.data() + pendingFrames;
        if (mixToMono) {
            scratch.resize(n);
            mono.begin(mixed, n);
        }
        for (uint32_t c = 0; c < channels; ++c) {
            float* out = mixToMono ? scratch.data() : pending.data() + c * pendingCapacity + pendingFrames;
            const uint8_t* data = planar ? f->extended_data[c] : f->extended_data[0];
            const size_t step = planar ? 1 : channels;
            const size_t first = planar ? 0 : c;
            switch (av_get_packed_sample_fmt(fmt)) {
                case AV_SAMPLE_FMT_U8: {
                    auto* s = reinterpret_cast<const uint8_t*>(data);
                    for (size_t i = 0; i < n; ++i) out[i] = (float(s[first + i * step]) - 128.0f) / 128.0f;
                    break;
                }
                case AV_SAMPLE_FMT_S16: {
                    auto* s = reinterpret_cast<const int16_t*>(data);
                    for (size_t i = 0; i < n; ++i) out[i] = float(s[first + i * step]) * (1.0f / 32768.0f);
                    break;
                }
                case AV_SAMPLE_FMT_S32: {
                    auto* s = reinterpret_cast<const int32_t*>(data);
                    for (size_t i = 0; i < n; ++i) out[i] = float(s[first + i * step]) * (1.0f / 2147483648.0f);
                    break;
                }
                case AV_SAMPLE_FMT_S64: {
                    auto* s = reinterpret_cast<const int64_t*>(data);
                    for (size_t i = 0; i < n; ++i) out[i] = float(double(s[first + i * step]) / 9223372036854775808.0);
                    break;
                }
                case AV_SAMPLE_FMT_FLT: {
                    auto* s = reinterpret_cast<const float*>(data);
                    for (size_t i = 0; i < n; ++i) out[i] = finiteSample(s[first + i * step]);
                    break;
                }
                case AV_SAMPLE_FMT_DBL: {
                    auto* s = reinterpret_cast<const double*>(data);
                    for (size_t i = 0; i < n; ++i) out[i] = finiteSample(s[first + i * step]);
                    break;
                }
                default:
                    fail("Audio stream has an unsupported sample format");
            }
            if (mixToMono) mono.add(c, out);
        }
        if (mixToMono) mono.end();
        pendingFrames += n;
        decoded = pendingStart + int64_t(pendingFrames);
    }

    // File frame at which a frame with this timestamp starts.
    int64_t frameIndexOfPts(int64_t pts) const {
        return av_rescale_q(pts - (firstPts == AV_NOPTS_VALUE ? 0 : firstPts), timeBase, AVRational{1, int(rate)});
    }

    // Brings the decoder to the point where `position` lies in or just after `pending`.
    void seekTo(int64_t target) {
        if (target >= availableStart() && target <= availableEnd()) {
            const size_t skip = size_t(target - availableStart());
            pendingOffset += skip;
            pendingFrames -= skip;
            return;
        }
        const bool forwardShort = target > availableEnd() && target - availableEnd() <= int64_t(rate * kForwardSkipSeconds);
        if (!forwardShort) {
            bool anchored = false;
            if (target > 0 && firstPts != AV_NOPTS_VALUE) {
                const int64_t ts = firstPts + av_rescale_q(target, AVRational{1, int(rate)}, timeBase);
                if (avformat_seek_file(format.get(), streamIndex, INT64_MIN, ts, ts, 0) >= 0) {
                    avcodec_flush_buffers(codec.get());
                    pendingFrames = pendingOffset = 0;
                    drained = flushing = false;
                    // The first frame after the seek tells where we landed.
                    int rc;
                    while ((rc = avcodec_receive_frame(codec.get(), frame.get())) != 0) {
                        if (rc == AVERROR_EOF) break;
                        if (rc != AVERROR(EAGAIN)) continue;
                        int rr = av_read_frame(format.get(), packet.get());
                        if (rr < 0) break;
                        if (packet->stream_index == streamIndex) avcodec_send_packet(codec.get(), packet.get());
                        av_packet_unref(packet.get());
                    }
                    if (rc == 0) {
                        const int64_t pts =
                            frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
                        if (pts != AV_NOPTS_VALUE) {
                            const int64_t landed = frameIndexOfPts(pts);
                            if (landed >= 0 && landed <= target) {
                                pendingStart = landed;
                                appendFrame();
                                anchored = true;
                            }
                        }
                        av_frame_unref(frame.get());
                    }
                }
            }
            if (!anchored) {
                rewindToStart();
            }
        }
        // Decode forward, discarding, until the target frame is in `pending`.
        while (target > availableEnd()) {
            pendingStart = availableEnd();
            pendingFrames = pendingOffset = 0;
            if (!decodeMore()) break;
        }
        if (target >= availableStart() && target <= availableEnd()) {
            const size_t skip = size_t(target - availableStart());
            pendingOffset += skip;
            pendingFrames -= skip;
        } else {
            pendingStart = target;
            pendingFrames = pendingOffset = 0;
        }
    }

    void read(AudioPCMBuffer& buffer, uint32_t frameCount) {
        if (!(buffer.format() == *processingFormat)) {
            throw AudioFileError("Read buffer is not in the processing format of " + path.string());
        }
        frameCount = std::min(frameCount, buffer.frameCapacity());
        buffer.setFrameLength(0);
        if (position >= length || frameCount == 0) return;
        if (position != availableStart()) seekTo(position);
        const int64_t want = std::min<int64_t>(frameCount, length - position);
        int64_t filled = 0;
        while (filled < want) {
            if (pendingFrames == 0) {
                if (drained) break;
                pendingStart = availableEnd();
                pendingOffset = 0;
                if (!decodeMore()) break;
                continue;
            }
            const size_t take = size_t(std::min<int64_t>(want - filled, int64_t(pendingFrames)));
            for (uint32_t c = 0; c < pendingChannels; ++c) {
                std::memcpy(buffer.floatChannelData(c) + filled, pending.data() + c * pendingCapacity + pendingOffset,
                            take * sizeof(float));
            }
            pendingOffset += take;
            pendingFrames -= take;
            filled += int64_t(take);
        }
        buffer.setFrameLength(uint32_t(filled));
        position += filled;
        if (filled < want && lengthIsExact) {
            // The header promised more audio than the file holds. Small gaps are codec padding.
            const int64_t tolerance = std::max<int64_t>(int64_t(rate / 20), codec->frame_size * 2);
            if (length - position > tolerance) {
                fail("Audio file is truncated or damaged (decoded " + std::to_string(position) + " of " +
                     std::to_string(length) + " frames)");
            }
        }
    }
};

AudioFile::AudioFile(const std::filesystem::path& path, Channels channels) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    impl_->mixToMono = channels == Channels::mixedToMono;
    impl_->open();
}

AudioFile::~AudioFile() = default;
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;

const std::filesystem::path& AudioFile::path() const { return impl_->path; }
const AudioFormat& AudioFile::fileFormat() const { return *impl_->fileFormat; }
const AudioFormat& AudioFile::processingFormat() const { return *impl_->processingFormat; }
int64_t AudioFile::length() const { return impl_->length; }
int64_t AudioFile::lengthTheBytesHold() const {
    const AVCodecParameters* coding = impl_->format->streams[impl_->streamIndex]->codecpar;
    const int bits = av_get_bits_per_sample(coding->codec_id);
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(impl_->path, ec);
    if (bits <= 0 || ec) return impl_->length;
    const double held = double(bytes) * 8.0 / (double(bits) * double(impl_->channels));
    return std::min<int64_t>(impl_->length, int64_t(std::min(held, 9.0e18)));
}
int64_t AudioFile::lengthToSetAsideFor() const {
    const AVCodecParameters* coding = impl_->format->streams[impl_->streamIndex]->codecpar;
    if (av_get_bits_per_sample(coding->codec_id) > 0) return lengthTheBytesHold();
    // Counted by decoding the whole file when it was opened: what is there.
    if (!impl_->lengthIsExact) return impl_->length;
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(impl_->path, ec);
    if (ec) return impl_->length;
    const double trusted = double(bytes) * double(kFramesTrustedAByte);
    return std::min<int64_t>(impl_->length, int64_t(std::min(trusted, 9.0e18)));
}
int64_t AudioFile::framePosition() const { return impl_->position; }
void AudioFile::setFramePosition(int64_t frame) { impl_->position = std::max<int64_t>(0, frame); }
void AudioFile::read(AudioPCMBuffer& buffer, uint32_t frameCount) { impl_->read(buffer, frameCount); }

void requireLoadableSampleRate(const AudioFile& file) {
    const double rate = file.fileFormat().sampleRate();
    // Such a header is told to the user as a damaged file, as one with no rate at all is.
    const bool low = !(rate >= kLowestLoadableSampleRate);
    if (!low && rate <= kHighestLoadableSampleRate) return;
    const double bound = low ? kLowestLoadableSampleRate : kHighestLoadableSampleRate;
    throw AudioFileError(Reason::damaged,
                         "Audio sample rate of " + std::to_string(std::llround(rate)) + " Hz is " +
                             (low ? "below " : "above ") + std::to_string(std::llround(bound)) + " Hz: " +
                             file.path().string(),
                         file.path());
}

}  // namespace platform
