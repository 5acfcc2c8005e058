/*
 * Brings float PCM to another channel count first and another sample rate second. Equal rates need
 * only a copy; otherwise libswresample does the work and carries filter state from one call to the
 * next. The constructor merely stores the formats, so a usable converter comes from make, which
 * sets up the mix-down and the resampler.
 */
#include "Platform/Audio/AudioConverter.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "Platform/Audio/MonoMix.h"

namespace platform {

namespace {
struct SwrFree {
    // swr_free wants the address of the pointer and nulls it; here that clears only the local
    // copy.
    void operator()(SwrContext* s) const { swr_free(&s); }
};

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}
}  // namespace

struct AudioConverter::Impl {
    std::unique_ptr<SwrContext, SwrFree> swr;
    std::vector<float> mixed;  // channel-major scratch for channel mixing
    MonoMix mono;              // the mix-down to one channel, which keeps state across calls
    bool sameRate = false;
};

AudioConverter::AudioConverter(const AudioFormat& from, const AudioFormat& to)
    : from_(from), to_(to), impl_(std::make_unique<Impl>()) {}

AudioConverter::~AudioConverter() = default;

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
    if (from.commonFormat() != AudioCommonFormat::pcmFloat32 || to.commonFormat() != AudioCommonFormat::pcmFloat32) {
        return nullptr;
    }
    auto converter = std::make_unique<AudioConverter>(from, to);
    converter->impl_->sameRate = from.sampleRate() == to.sampleRate();
    converter->impl_->mono = MonoMix(from.channelCount());
    if (!converter->impl_->sameRate) {
        // Both sides of the resampler get the output layout, because convert has already mixed the
        // channels by then.
        AVChannelLayout layout{};
        av_channel_layout_default(&layout, int(to.channelCount()));
        SwrContext* raw = nullptr;
        const int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLTP, int(to.sampleRate()), &layout,
                                           AV_SAMPLE_FMT_FLTP, int(from.sampleRate()), 0, nullptr);
        av_channel_layout_uninit(&layout);
        if (rc < 0 || !raw) return nullptr;
        // Ownership passes before swr_init, so the early return below still frees the context.
        converter->impl_->swr.reset(raw);
        if (swr_init(raw) < 0) return nullptr;
    }
    return converter;
}

void AudioConverter::reset() {
    impl_->mono = MonoMix(from_.channelCount());
    if (impl_->swr) {
        // Closing drops the buffered samples but keeps the options, so swr_init can reopen the
        // same context.
        swr_close(impl_->swr.get());
        swr_init(impl_->swr.get());
    }
}

int64_t AudioConverter::maxOutputFrames(uint32_t inputFrames) const {
    if (impl_->sameRate) return inputFrames;
    // The estimate includes samples already buffered in the resampler. A negative error code
    // becomes 0, and the input count is capped to fit an int.
    return std::max(0, swr_get_out_samples(impl_->swr.get(), int(std::min<uint32_t>(inputFrames, INT32_MAX))));
}

uint32_t AudioConverter::convert(const AudioPCMBuffer* input, AudioPCMBuffer& output, bool endOfStream) {
    if (!(output.format() == to_)) throw AudioConverterError("Converter output buffer has another format");
    // Only channel count, rate and the presence of float data are compared for the input. A null
    // input is allowed and counts as zero frames.
    if (input && !(input->format().channelCount() == from_.channelCount() &&
                   input->format().sampleRate() == from_.sampleRate() && input->hasFloatChannelData())) {
        throw AudioConverterError("Converter input buffer has another format");
    }
    const uint32_t inFrames = input ? input->frameLength() : 0;
    const uint32_t outChannels = to_.channelCount();
    const uint32_t inChannels = from_.channelCount();

    // Mix channels into the output's channel count first.
    std::vector<const float*> sources(outChannels, nullptr);
    // Without input frames the source pointers stay null; neither path below reads them in that
    // case.
    if (inFrames > 0) {
        if (inChannels == outChannels) {
            for (uint32_t c = 0; c < outChannels; ++c) sources[c] = input->floatChannelData(c);
        } else {
            impl_->mixed.assign(size_t(inFrames) * outChannels, 0.0f);
            for (uint32_t c = 0; c < outChannels; ++c) {
                // Each output channel owns a run of inFrames samples: with 480 frames, channel 1
                // starts at index 480.
                float* dst = impl_->mixed.data() + size_t(c) * inFrames;
                if (outChannels == 1) {
                    impl_->mono.begin(dst, inFrames);
                    for (uint32_t k = 0; k < inChannels; ++k) impl_->mono.add(k, input->floatChannelData(k));
                    impl_->mono.end();
                } else {
                    // Going from 2 to 6 channels the sources are 0, 1, 0, 1, 0, 1; going from 6 to
                    // 2 only channels 0 and 1 are used.
                    std::memcpy(dst, input->floatChannelData(c % inChannels), size_t(inFrames) * sizeof(float));
                }
                sources[c] = dst;
            }
        }
    }

    const uint32_t room = output.frameCapacity() - output.frameLength();
    std::vector<float*> targets(outChannels);
    for (uint32_t c = 0; c < outChannels; ++c) targets[c] = output.floatChannelData(c) + output.frameLength();

    if (impl_->sameRate) {
        const uint32_t n = std::min(room, inFrames);
        for (uint32_t c = 0; c < outChannels; ++c) {
            if (n > 0) std::memcpy(targets[c], sources[c], size_t(n) * sizeof(float));
        }
        output.setFrameLength(output.frameLength() + n);
        return n;
    }

    SwrContext* swr = impl_->swr.get();
    int written = 0;
    if (inFrames > 0) {
        // Planar float means one pointer per channel, passed as byte pointers. Output beyond room
        // stays buffered inside the resampler.
        written = swr_convert(swr, reinterpret_cast<uint8_t**>(targets.data()), int(room),
                              reinterpret_cast<const uint8_t**>(sources.data()), int(inFrames));
        if (written < 0) throw AudioConverterError("Resampling failed: " + avError(written));
    }
    if (endOfStream && uint32_t(written) < room) {
        // The flush must append after what was just written: with room for 1000 frames and 900
        // written, it starts at frame 900 and may add up to 100.
        for (uint32_t c = 0; c < outChannels; ++c) targets[c] += written;
        const int flushed =
            swr_convert(swr, reinterpret_cast<uint8_t**>(targets.data()), int(room - uint32_t(written)), nullptr, 0);
        if (flushed < 0) throw AudioConverterError("Resampling failed: " + avError(flushed));
        written += flushed;
    }
    // The length grows only after both resampler calls succeeded, so an exception leaves the
    // output's frame count as it was.
    output.setFrameLength(output.frameLength() + uint32_t(written));
    if (endOfStream) reset();
    return uint32_t(written);
}

}  // namespace platform
