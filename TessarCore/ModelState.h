#pragma once

#include <string>

namespace tessar {

// The life-cycle state of a set of on-device models.
enum class ModelState {
    unloading,
    unloaded,
    loading,
    loaded,
    prewarming,
    prewarmed,
    downloading,
    downloaded
};

inline std::string description(ModelState state) {
    switch (state) {
        case ModelState::unloading:
            return "Unloading";
        case ModelState::unloaded:
            return "Unloaded";
        case ModelState::loading:
            return "Loading";
        case ModelState::loaded:
            return "Loaded";
        case ModelState::prewarming:
            return "Specializing";
        case ModelState::prewarmed:
            return "Specialized";
        case ModelState::downloading:
            return "Downloading";
        case ModelState::downloaded:
            return "Downloaded";
    }
    return {};
}

// True while models are being released, loaded, specialised or downloaded.
inline bool isBusy(ModelState state) {
    return state == ModelState::unloading || state == ModelState::loading ||
           state == ModelState::prewarming || state == ModelState::downloading;
}

}  // namespace tessar
