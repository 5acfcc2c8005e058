/*
 * Converts the timings to and from JSON by walking one table that pairs each key with a pointer to
 * its member. Writing and reading share that table, so they cannot drift apart in names or order.
 * A member added to the struct but not to the table would still count in the defaulted equality,
 * yet be lost in a round trip.
 */
#include "Narvox/Core/TranscriptionTimings.h"

#include "Narvox/Utilities/JSONCoding.h"

namespace narvox {

using T = TranscriptionTimings;

// The table is built on the first call and shared afterwards; the language makes that
// initialization thread-safe. The array size has to follow the entries: one too many does not
// compile, but one too few leaves a last entry with an empty name and a null member pointer, which
// the loops below would then use.
const std::array<T::Field, 33>& TranscriptionTimings::fields() {
    static const std::array<Field, 33> table = {{
        {"pipelineStart", &T::pipelineStart},
        {"firstTokenTime", &T::firstTokenTime},
        {"inputAudioSeconds", &T::inputAudioSeconds},
        {"modelLoading", &T::modelLoading},
        {"prewarmLoadTime", &T::prewarmLoadTime},
        {"encoderLoadTime", &T::encoderLoadTime},
        {"decoderLoadTime", &T::decoderLoadTime},
        {"encoderSpecializationTime", &T::encoderSpecializationTime},
        {"decoderSpecializationTime", &T::decoderSpecializationTime},
        {"tokenizerLoadTime", &T::tokenizerLoadTime},
        {"audioLoading", &T::audioLoading},
        {"audioProcessing", &T::audioProcessing},
        {"logmels", &T::logmels},
        {"encoding", &T::encoding},
        {"decodingInit", &T::decodingInit},
        {"decodingLoop", &T::decodingLoop},
        {"decodingPredictions", &T::decodingPredictions},
        {"decodingFiltering", &T::decodingFiltering},
        {"decodingSampling", &T::decodingSampling},
        {"decodingFallback", &T::decodingFallback},
        {"decodingWindowing", &T::decodingWindowing},
        {"decodingKvCaching", &T::decodingKvCaching},
        {"decodingWordTimestamps", &T::decodingWordTimestamps},
        {"decodingNonPrediction", &T::decodingNonPrediction},
        {"totalAudioProcessingRuns", &T::totalAudioProcessingRuns},
        {"totalLogmelRuns", &T::totalLogmelRuns},
        {"totalEncodingRuns", &T::totalEncodingRuns},
        {"totalDecodingLoops", &T::totalDecodingLoops},
        {"totalKVUpdateRuns", &T::totalKVUpdateRuns},
        {"totalTimestampAlignmentRuns", &T::totalTimestampAlignmentRuns},
        {"totalDecodingFallbacks", &T::totalDecodingFallbacks},
        {"totalDecodingWindows", &T::totalDecodingWindows},
        {"fullPipeline", &T::fullPipeline},
    }};
    return table;
}

nlohmann::ordered_json TranscriptionTimings::toJSON() const {
    coding::Json out = coding::Json::object();
    // Each entry's pointer is applied to this object, so {"logmels", &T::logmels} stores the value
    // of `logmels` under "logmels". Table order becomes key order in the output.
    for (const auto& field : fields())
        out[std::string(field.name)] = coding::doubleValue(this->*field.member, field.name);
    return out;
}

// Asks for every key in the table through requireKey, so the struct's defaults are not a
// substitute for absent ones. Keys outside the table are ignored.
TranscriptionTimings TranscriptionTimings::fromJSON(const nlohmann::ordered_json& object) {
    coding::requireObject(object, "timings");
    TranscriptionTimings out;
    for (const auto& field : fields())
        out.*field.member = coding::asDouble(coding::requireKey(object, field.name), field.name);
    return out;
}

std::string TranscriptionTimings::encode() const {
    return coding::dump(toJSON());
}

TranscriptionTimings TranscriptionTimings::decode(std::string_view jsonText) {
    return fromJSON(coding::parse(jsonText));
}

}  // namespace narvox
