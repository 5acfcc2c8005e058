/*
 * Synthesizes a sine tone, encodes it as AAC through libavcodec and muxes it into an MP4 through
 * libavformat. Samples pass frame by frame from the generating loop into the encoder, and the
 * packets that come out go to the muxer. Setup failures throw std::runtime_error.
 */
#include "tests/Platform/AacFixture.h"

#include <cmath>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace platform::test {

void writeAacTone(const std::filesystem::path& path, double seconds, int sampleRate, double frequency, float level) {
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str()) < 0) throw std::runtime_error("no mp4 muxer");
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    AVCodecContext* enc = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!enc) throw std::runtime_error("no AAC encoder");
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = sampleRate;
    av_channel_layout_default(&enc->ch_layout, 2);
    enc->bit_rate = 128000;
    enc->time_base = AVRational{1, sampleRate};
    // MP4 keeps the codec configuration in its header, so the flag must be set before the encoder
    // is opened.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(enc, codec, nullptr) < 0) throw std::runtime_error("cannot open AAC encoder");
    AVStream* stream = avformat_new_stream(out, nullptr);
    avcodec_parameters_from_context(stream->codecpar, enc);
    // Only a hint: writing the header may change the stream's time base, which is why drain
    // rescales each packet.
    stream->time_base = enc->time_base;
    if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) throw std::runtime_error("cannot write " + path.string());
    if (avformat_write_header(out, nullptr) < 0) throw std::runtime_error("cannot write header");

    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    // One frame may yield no packet or several; a null frame flushes what the encoder still holds.
    auto drain = [&](AVFrame* f) {
        avcodec_send_frame(enc, f);
        while (avcodec_receive_packet(enc, packet) == 0) {
            av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
            packet->stream_index = stream->index;
            av_interleaved_write_frame(out, packet);
        }
    };
    const int64_t total = int64_t(seconds * sampleRate);
    for (int64_t done = 0; done < total;) {
        // The last frame may be short: 132300 samples in frames of 1024 leave 204.
        const int n = int(std::min<int64_t>(enc->frame_size, total - done));
        frame->nb_samples = n;
        frame->format = enc->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
        frame->sample_rate = sampleRate;
        av_frame_get_buffer(frame, 0);
        for (int c = 0; c < 2; ++c) {
            auto* data = reinterpret_cast<float*>(frame->data[c]);
            // The phase counts from the start of the tone, so frames join without a jump.
            for (int i = 0; i < n; ++i) data[i] = level * float(std::sin(2 * M_PI * frequency * double(done + i) / sampleRate));
        }
        frame->pts = done;
        drain(frame);
        // Unref also resets the fields, so each pass sets them again.
        av_frame_unref(frame);
        done += n;
    }
    drain(nullptr);
    av_write_trailer(out);
    avio_closep(&out->pb);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&enc);
    avformat_free_context(out);
}

}  // namespace platform::test
