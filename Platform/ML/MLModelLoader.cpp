#include <string>

#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLModelError.h"

namespace platform {

// Stands until the inference runtime provides the real loader in this file's place.
std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& url, const MLModelConfiguration&) {
    throw MLModelError(MLModelError::Code::io, "no inference runtime for " + url.string());
}

}  // namespace platform
