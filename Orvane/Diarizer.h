#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "Orvane/DiarizationResult.h"
#include "Orvane/Pyannote/PyannoteDiarizationOptions.h"
#include "Orvane/Pyannote/PyannoteDiarizationTimings.h"
#include "TessarCore/ModelDownloader.h"
#include "TessarCore/ModelState.h"

namespace platform {
class Progress;
}

namespace orvane {

// Receives the run's 100-unit progress object; may be called from any thread.
using DiarizationProgressCallback = std::function<void(const platform::Progress&)>;

// What the facade drives: a diarizer with its own models. Blocking operations.
class Diarizer {
public:
    virtual ~Diarizer() = default;

    // The configured local model folder; a folder filled by a hub download is not reported here.
    virtual std::optional<std::filesystem::path> modelFolder() const = 0;
    virtual tessar::ModelState modelState() const = 0;
    virtual void downloadModels() = 0;
    virtual void loadModels() = 0;
    // Never fails.
    virtual void unloadModels() = 0;
    // `audioArray` is 16 kHz mono. `options` may be null; option types the diarizer does not know count as
    // none.
    virtual DiarizationResult diarize(const std::vector<float>& audioArray, const DiarizationOptions* options,
                                      const DiarizationProgressCallback& progressCallback) = 0;

    DiarizationResult diarize(const std::vector<float>& audioArray) { return diarize(audioArray, nullptr, {}); }
    DiarizationResult diarize(const std::vector<float>& audioArray, const DiarizationOptions* options) {
        return diarize(audioArray, options, {});
    }
};

// A loaded model set.
class OrvaneModels {
public:
    virtual ~OrvaneModels() = default;
    virtual std::vector<tessar::ModelInfo> modelInfos() const = 0;
};

}  // namespace orvane
