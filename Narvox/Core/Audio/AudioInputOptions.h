#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace narvox {

// An input device as the sound server lists it.
struct AudioDevice {
    uint32_t id = 0;
    std::string name;

    AudioDevice(uint32_t id, std::string name) : id(id), name(std::move(name)) {}
    bool operator==(const AudioDevice&) const = default;
};

struct AudioInputOptions {
    // How the channels of a multi-channel file become one.
    class ChannelMode {
    public:
        enum class Kind { specificChannel, sumChannels };

        // That channel alone; an index outside the file's channels selects channel 0.
        static ChannelMode specificChannel(int64_t channel);
        // The listed channels summed and rescaled to the loudest one's peak; no list or an empty list means
        // all channels. An absent list and an empty list are different values.
        static ChannelMode sumChannels(std::optional<std::vector<int64_t>> channels = std::nullopt);

        Kind kind() const { return kind_; }
        // The index of specificChannel (0 for sumChannels).
        int64_t channel() const { return channel_; }
        // The list of sumChannels (absent for specificChannel).
        const std::optional<std::vector<int64_t>>& channels() const { return channels_; }

        bool operator==(const ChannelMode&) const = default;
        size_t hash() const;

        // Coded form: {"specificChannel":{"_0":i}} or {"sumChannels":{"_0":[...]}} ({} inside when no list).
        std::string encode() const;
        // Throws CodingError.
        static ChannelMode decode(std::string_view json);

    private:
        Kind kind_ = Kind::sumChannels;
        int64_t channel_ = 0;
        std::optional<std::vector<int64_t>> channels_;
    };

    // Whether a file is read whole or in bounded slices.
    class AudioLoadingMode {
    public:
        enum class Kind { incremental, fullFile };
        static constexpr double defaultChunkDurationSeconds = 120.0;
        static constexpr int64_t defaultMaxBufferedChunks = 2;

        static AudioLoadingMode incremental(double chunkDurationSeconds = defaultChunkDurationSeconds,
                                            int64_t maxBufferedChunks = defaultMaxBufferedChunks);
        static AudioLoadingMode fullFile();

        Kind kind() const { return kind_; }
        double chunkDurationSeconds() const { return chunkDurationSeconds_; }
        int64_t maxBufferedChunks() const { return maxBufferedChunks_; }

    private:
        Kind kind_ = Kind::fullFile;
        double chunkDurationSeconds_ = 0;
        int64_t maxBufferedChunks_ = 0;
    };

    ChannelMode channelMode = ChannelMode::sumChannels();
    AudioLoadingMode audioLoadingMode = AudioLoadingMode::fullFile();

    AudioInputOptions() = default;
    AudioInputOptions(ChannelMode channelMode, AudioLoadingMode audioLoadingMode)
        : channelMode(std::move(channelMode)), audioLoadingMode(audioLoadingMode) {}
};

}  // namespace narvox

template <>
struct std::hash<narvox::AudioDevice> {
    size_t operator()(const narvox::AudioDevice& d) const noexcept {
        return std::hash<uint32_t>()(d.id) * 31 + std::hash<std::string>()(d.name);
    }
};

template <>
struct std::hash<narvox::AudioInputOptions::ChannelMode> {
    size_t operator()(const narvox::AudioInputOptions::ChannelMode& m) const noexcept { return m.hash(); }
};
