#pragma once

#include <string>

namespace narvox {

// The Whisper size and edition of the loaded models.
enum class ModelVariant {
    tiny,
    tinyEn,
    base,
    baseEn,
    small,
    smallEn,
    medium,
    mediumEn,
    large,
    largev2,
    largev3
};

inline constexpr ModelVariant allModelVariants[] = {
    ModelVariant::tiny,  ModelVariant::tinyEn,  ModelVariant::base,    ModelVariant::baseEn,
    ModelVariant::small, ModelVariant::smallEn, ModelVariant::medium,  ModelVariant::mediumEn,
    ModelVariant::large, ModelVariant::largev2, ModelVariant::largev3,
};

// "tiny", "tiny.en", ..., "large-v2", "large-v3".
std::string description(ModelVariant variant);
// False exactly for the English-only editions.
bool isMultilingual(ModelVariant variant);

}  // namespace narvox
