/*
 * Builds the two option values and turns the channel choice into a hash and into JSON and back.
 * The factories store what they are given without checking it, and fields of the other kind keep
 * their defaults, so the defaulted equality is not disturbed by leftovers. Hashing and coding
 * branch on the kind first, and decoding goes back through the same factories.
 */
#include "Narvox/Core/Audio/AudioInputOptions.h"

#include <functional>

#include "Narvox/Utilities/CodingError.h"
#include "Narvox/Utilities/JSONCoding.h"

namespace narvox {

using ChannelMode = AudioInputOptions::ChannelMode;
using AudioLoadingMode = AudioInputOptions::AudioLoadingMode;

ChannelMode ChannelMode::specificChannel(int64_t channel) {
    ChannelMode mode;
    mode.kind_ = Kind::specificChannel;
    mode.channel_ = channel;
    return mode;
}

ChannelMode ChannelMode::sumChannels(std::optional<std::vector<int64_t>> channels) {
    ChannelMode mode;
    mode.kind_ = Kind::sumChannels;
    mode.channels_ = std::move(channels);
    return mode;
}

size_t ChannelMode::hash() const {
    size_t h = std::hash<int>()(int(kind_));
    // Each step also takes in the running hash, so the order of the list counts here as it does in
    // equality.
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    if (kind_ == Kind::specificChannel) {
        mix(std::hash<int64_t>()(channel_));
    } else {
        // An absent list mixes in 0; an empty one mixes in 1 and then a size of 0.
        mix(channels_.has_value());
        if (channels_) {
            mix(channels_->size());
            for (int64_t c : *channels_) mix(std::hash<int64_t>()(c));
        }
    }
    return h;
}

std::string ChannelMode::encode() const {
    coding::Json inner = coding::Json::object();
    coding::Json outer = coding::Json::object();
    if (kind_ == Kind::specificChannel) {
        inner["_0"] = channel_;
        outer["specificChannel"] = std::move(inner);
    } else {
        // The key is left out just when there is no list; an empty list still writes it.
        if (channels_) inner["_0"] = coding::intArray(*channels_);
        outer["sumChannels"] = std::move(inner);
    }
    return coding::dump(outer);
}

ChannelMode ChannelMode::decode(std::string_view json) {
    const coding::Json value = coding::parse(json);
    const coding::Json& outer = coding::requireObject(value, "ChannelMode");
    const bool hasSpecific = outer.contains("specificChannel");
    const bool hasSum = outer.contains("sumChannels");
    // Equal flags mean both keys or neither. Other keys are ignored.
    if (hasSpecific == hasSum) {
        throw CodingError(CodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    }
    if (hasSpecific) {
        const coding::Json& inner = coding::requireObject(outer.at("specificChannel"), "specificChannel");
        return specificChannel(coding::asInt(coding::requireKey(inner, "_0"), "_0"));
    }
    const coding::Json& inner = coding::requireObject(outer.at("sumChannels"), "sumChannels");
    if (const coding::Json* list = coding::optionalKey(inner, "_0")) {
        return sumChannels(coding::asIntArray(*list, "_0"));
    }
    return sumChannels(std::nullopt);
}

AudioLoadingMode AudioLoadingMode::incremental(double chunkDurationSeconds, int64_t maxBufferedChunks) {
    AudioLoadingMode mode;
    mode.kind_ = Kind::incremental;
    mode.chunkDurationSeconds_ = chunkDurationSeconds;
    mode.maxBufferedChunks_ = maxBufferedChunks;
    return mode;
}

// A default-constructed mode is already fullFile, with both chunk settings at 0.
AudioLoadingMode AudioLoadingMode::fullFile() { return AudioLoadingMode(); }

}  // namespace narvox
