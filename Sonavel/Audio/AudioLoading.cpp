#include "Sonavel/Audio/AudioLoading.h"

#include <algorithm>
#include <cmath>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/AudioFileError.h"
#include "Platform/Audio/AudioPCMBuffer.h"
#include "Sonavel/Audio/Resampler.h"
#include "Sonavel/Audio/TrackFile.h"
#include "Sonavel/Support/ErrorText.h"

namespace sonavel {

const platform::AudioFormat& whisperFormat() {
    static const platform::AudioFormat format = *platform::AudioFormat::standard(16000, 1);
    return format;
}

std::vector<float> loadSamples(const std::filesystem::path& file) {
    // Mixed to one channel while decoding: a file declaring hundreds of channels then costs no
    // more memory than a mono one.
    platform::AudioFile audio(file, platform::AudioFile::Channels::mixedToMono);
    // Every input frame becomes 16000 / rate output frames: a header claiming 1 Hz would turn a
    // small file into gigabytes of samples.
    platform::requireLoadableSampleRate(audio);
    Resampler resampler;
    std::vector<float> result;
    constexpr std::uint32_t blockFrames = 480000;
    auto append = [&](const std::shared_ptr<platform::AudioPCMBuffer>& block) {
        if (!block || block->frameLength() == 0) return;
        const float* data = block->floatChannelData(0);
        if (data) result.insert(result.end(), data, data + block->frameLength());
    };
    // One allocation of the expected size: growing by doubling would need twice the track for a
    // moment. A header claiming more than the file's bytes hold, or more than 4 hours, is not trusted
    // that far.
    const double expected = double(audio.lengthTheBytesHold()) * 16000.0 / audio.processingFormat().sampleRate() + 4096;
    if (expected > 0) result.reserve(std::size_t(std::min(expected, 16000.0 * 3600 * 4)));
    auto buffer = platform::AudioPCMBuffer::make(audio.processingFormat(), blockFrames);
    if (!buffer) return result;
    while (audio.framePosition() < audio.length()) {
        audio.read(*buffer, blockFrames);
        if (buffer->frameLength() == 0) break;
        append(resampler.convert(*buffer));
    }
    // The end of the file ends the stream: the filter's held-back tail belongs to the track.
    append(resampler.flush());
    return result;
}

float rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0;
    float sum = 0;
    for (float x : samples) sum += x * x;
    return std::sqrt(sum / float(samples.size()));
}

void writeTrackFile(const std::vector<float>& samples, const std::filesystem::path& file) {
    TrackFile track(file);
    auto failed = [&] {
        if (track.diskFull()) return TrackFileError(diskFullText(file));
        return TrackFileError("não consegui gravar " + file.string() + ": " + track.lastError());
    };
    if (!track.write(samples.data(), std::int64_t(samples.size()))) throw failed();
    if (!track.close()) throw failed();
}

}  // namespace sonavel
