/*
 * Derives model facts from plain data: a variant from tensor widths, a tokenizer name from a
 * variant, a clean folder list from repository paths, and device support from a table. The variant
 * descriptions drive both the tokenizer names and the filtering and ordering of folders, so
 * changing a description affects all of these. Nothing is kept between calls.
 */
#include "Narvox/Utilities/ModelUtilities.h"

#include <algorithm>
#include <unordered_set>

#include "Narvox/Core/Constants.h"
#include "Narvox/Utilities/PackageLog.h"

namespace narvox::ModelUtilities {

ModelVariant detectVariant(int64_t logitsDim, int64_t encoderDim) {
    switch (logitsDim) {
        case 51864:  // English-only vocabulary
            switch (encoderDim) {
                case 384:
                    return ModelVariant::tinyEn;
                case 512:
                    return ModelVariant::baseEn;
                case 768:
                    return ModelVariant::smallEn;
                case 1024:
                    return ModelVariant::mediumEn;
                // An unknown encoder width keeps the vocabulary's language kind and falls back to
                // its base model, without a log line.
                default:
                    return ModelVariant::baseEn;
            }
        case 51865:  // multilingual vocabulary
            switch (encoderDim) {
                case 384:
                    return ModelVariant::tiny;
                case 512:
                    return ModelVariant::base;
                case 768:
                    return ModelVariant::small;
                case 1024:
                    return ModelVariant::medium;
                case 1280:
                    return ModelVariant::largev2;
                default:
                    return ModelVariant::base;
            }
        // This vocabulary size settles the variant alone; encoderDim is not looked at.
        case 51866:
            return ModelVariant::largev3;
        default:
            detail::logError("Unrecognized vocabulary size: " + std::to_string(logitsDim) +
                             ", defaulting to base variant");
            return ModelVariant::base;
    }
}

std::string tokenizerNameForVariant(ModelVariant variant) {
    return "openai/whisper-" + description(variant);
}

std::vector<std::string> formatModelFiles(const std::vector<std::string>& modelFiles) {
    std::vector<std::string> markers;
    for (ModelVariant v : allModelVariants) {
        std::string d = description(v);
        // A marker ending in "/" can match only at the end of a folder name, because the folder
        // tested below has its one slash there. A marker containing "large" has no slash, so names
        // with a suffix after it also pass.
        markers.push_back(d.find("large") != std::string::npos ? d : d + "/");
    }

    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const auto& path : modelFiles) {
        // "a/b/c" gives "a", a path without a slash gives itself, and "/x" gives an empty name
        // that is skipped.
        std::string folder = path.substr(0, path.find('/'));
        // Listing names become folder names on disk: only plain names pass.
        if (folder.empty() || folder == "." || folder == ".." ||
            folder.find_first_of(std::string("\\\0", 2)) != std::string::npos) {
            continue;
        }
        folder += "/";
        bool marked = std::any_of(markers.begin(), markers.end(),
                                  [&](const std::string& m) { return folder.find(m) != std::string::npos; });
        // A folder turns up once for each file in it; the set lets only its first appearance
        // through.
        if (!marked || !seen.insert(folder).second) continue;
        folder.pop_back();  // the one trailing "/"
        names.push_back(std::move(folder));
    }

    // The first variant whose description occurs in the name decides, so the order of
    // allModelVariants matters when one description is contained in another.
    auto familyIndex = [](const std::string& name) {
        size_t index = 0;
        for (ModelVariant v : allModelVariants) {
            if (name.find(description(v)) != std::string::npos) return index;
            ++index;
        }
        return index;
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        // Comparing the names within a family makes the result independent of the input order.
        const size_t ia = familyIndex(a), ib = familyIndex(b);
        return ia != ib ? ia < ib : a < b;
    });
    return names;
}

ModelSupport modelSupport(const std::string& deviceName, const std::optional<ModelSupportConfig>& config) {
    // A given table replaces the built-in one entirely; the two are not merged.
    return config ? config->modelSupport(deviceName)
                  : Constants::fallbackModelSupportConfig().modelSupport(deviceName);
}

}  // namespace narvox::ModelUtilities
