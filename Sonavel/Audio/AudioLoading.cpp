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

std::size_t samplesToSetAsideFor(const platform::AudioFile& audio) {
    // One allocation of the expected size, however long the meeting: growing by doubling would
    // hold the old and the new block at once and leave up to half of the last one unused. Only
    // what the file's bytes can hold is trusted, so a lying header costs no more than the file.
    const double rate = audio.processingFormat().sampleRate();
    if (!(rate > 0)) return 0;
    const double expected = double(std::max<std::int64_t>(0, audio.lengthToSetAsideFor())) * 16000.0 / rate + 4096;
    return std::size_t(std::min(expected, 9.0e18));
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
    result.reserve(samplesToSetAsideFor(audio));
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
