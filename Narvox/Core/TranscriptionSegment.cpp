/*
 * Compares and hashes word timings and segments, and converts them to and from JSON. Encoding
 * builds an ordered object and dumps it; decoding parses text and reads the object back, and a
 * segment hands each of its words to the word type's own conversion. Equality and hashing have to
 * agree: text is compared by canonical equivalence and hashed in canonical form, and both zeros
 * hash alike. A new field therefore has to be added to the comparison and to both JSON directions,
 * and may enter the hash only in a form that is the same for equal values.
 */
#include "Narvox/Core/TranscriptionSegment.h"

#include <functional>

#include "Narvox/Utilities/CanonicalText.h"
#include "Narvox/Utilities/JSONCoding.h"

namespace narvox {

using coding::Json;

// The && chain stops at the first difference, so the canonical text comparison, placed last, runs
// only when the tokens and numbers already match. A NaN in any float makes a value unequal even to
// itself.
bool WordTiming::operator==(const WordTiming& o) const {
    return tokens == o.tokens && start == o.start && end == o.end && probability == o.probability &&
           canonicallyEqual(word, o.word);
}

// The optional `words` compares by presence first and then element by element through WordTiming's
// operator. A NaN inside one of the `tokenLogProbs` maps makes two segments unequal, just as one
// in a plain float field does.
bool TranscriptionSegment::operator==(const TranscriptionSegment& o) const {
    return id == o.id && seek == o.seek && start == o.start && end == o.end && tokens == o.tokens &&
           tokenLogProbs == o.tokenLogProbs && temperature == o.temperature && avgLogprob == o.avgLogprob &&
           compressionRatio == o.compressionRatio && noSpeechProb == o.noSpeechProb && words == o.words &&
           canonicallyEqual(text, o.text);
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the key order
// of the output.
nlohmann::ordered_json WordTiming::toJSON() const {
    Json o = Json::object();
    o["word"] = word;
    o["tokens"] = coding::intArray(tokens);
    o["start"] = coding::floatValue(start, "start");
    o["end"] = coding::floatValue(end, "end");
    o["probability"] = coding::floatValue(probability, "probability");
    return o;
}

// Looks up just the five named keys, so extra keys in the object are ignored.
WordTiming WordTiming::fromJSON(const nlohmann::ordered_json& o) {
    using namespace coding;
    requireObject(o, "WordTiming");
    WordTiming w;
    w.word = asString(requireKey(o, "word"), "word");
    w.tokens = asIntArray(requireKey(o, "tokens"), "tokens");
    w.start = asFloat(requireKey(o, "start"), "start");
    w.end = asFloat(requireKey(o, "end"), "end");
    w.probability = asFloat(requireKey(o, "probability"), "probability");
    return w;
}

std::string WordTiming::encode() const {
    return coding::dump(toJSON());
}
WordTiming WordTiming::decode(std::string_view jsonText) {
    return fromJSON(coding::parse(jsonText));
}

nlohmann::ordered_json TranscriptionSegment::toJSON() const {
    Json o = Json::object();
    o["id"] = id;
    o["seek"] = seek;
    o["start"] = coding::floatValue(start, "start");
    o["end"] = coding::floatValue(end, "end");
    o["text"] = text;
    o["tokens"] = coding::intArray(tokens);
    o["tokenLogProbs"] = coding::tokenLogProbsValue(tokenLogProbs);
    o["temperature"] = coding::floatValue(temperature, "temperature");
    o["avgLogprob"] = coding::floatValue(avgLogprob, "avgLogprob");
    o["compressionRatio"] = coding::floatValue(compressionRatio, "compressionRatio");
    o["noSpeechProb"] = coding::floatValue(noSpeechProb, "noSpeechProb");
    // Absent words leave the key out, while an empty list is written as []. That keeps the two
    // states apart in the JSON, as equality does.
    if (words) {
        Json list = Json::array();
        for (const auto& w : *words) list.push_back(w.toJSON());
        o["words"] = std::move(list);
    }
    return o;
}

TranscriptionSegment TranscriptionSegment::fromJSON(const nlohmann::ordered_json& o) {
    using namespace coding;
    requireObject(o, "TranscriptionSegment");
    TranscriptionSegment s;
    s.id = asInt(requireKey(o, "id"), "id");
    s.seek = asInt(requireKey(o, "seek"), "seek");
    s.start = asFloat(requireKey(o, "start"), "start");
    s.end = asFloat(requireKey(o, "end"), "end");
    s.text = asString(requireKey(o, "text"), "text");
    s.tokens = asIntArray(requireKey(o, "tokens"), "tokens");
    s.tokenLogProbs = asTokenLogProbs(requireKey(o, "tokenLogProbs"), "tokenLogProbs");
    s.temperature = asFloat(requireKey(o, "temperature"), "temperature");
    s.avgLogprob = asFloat(requireKey(o, "avgLogprob"), "avgLogprob");
    s.compressionRatio = asFloat(requireKey(o, "compressionRatio"), "compressionRatio");
    s.noSpeechProb = asFloat(requireKey(o, "noSpeechProb"), "noSpeechProb");
    // Without a list to read, `words` stays nullopt; an empty array gives a present but empty
    // vector.
    if (const Json* list = optionalKey(o, "words")) {
        // The library also lets non-arrays be iterated: an object yields its values, a number
        // yields itself once and null yields nothing. Without this check null would pass as an
        // empty word list.
        if (!list->is_array()) {
            throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode Array for \"words\".");
        }
        std::vector<WordTiming> words;
        for (const auto& w : *list) words.push_back(WordTiming::fromJSON(w));
        s.words = std::move(words);
    }
    return s;
}

std::string TranscriptionSegment::encode() const {
    return coding::dump(toJSON());
}
TranscriptionSegment TranscriptionSegment::decode(std::string_view jsonText) {
    return fromJSON(coding::parse(jsonText));
}

}  // namespace narvox

namespace {

// Mixes one value into the running seed. The old seed's shifted bits take part, so the order of
// calls matters and the fields must be fed in a fixed sequence. The added constant makes even a
// zero count: seed 0 with value 0 becomes the constant, not 0.
void combine(size_t& seed, size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// -0 hashes like 0, as they compare equal.
size_t hashFloat(float value) {
    // NaN fails the comparison and is hashed as it is, which breaks no rule because it equals
    // nothing.
    return std::hash<float>{}(value == 0.0f ? 0.0f : value);
}

}  // namespace

// The word is hashed in canonical form because equality accepts canonically equivalent spellings,
// such as an accented letter written as one code point or as a base letter plus a combining mark.
// Hashing the raw bytes would give equal words different hashes.
size_t std::hash<narvox::WordTiming>::operator()(const narvox::WordTiming& w) const noexcept {
    size_t seed = std::hash<std::string>{}(narvox::canonicalForm(w.word));
    for (auto t : w.tokens) combine(seed, std::hash<int64_t>{}(t));
    combine(seed, hashFloat(w.start));
    combine(seed, hashFloat(w.end));
    combine(seed, hashFloat(w.probability));
    return seed;
}

size_t std::hash<narvox::TranscriptionSegment>::operator()(
    const narvox::TranscriptionSegment& s) const noexcept {
    size_t seed = std::hash<int64_t>{}(s.id);
    combine(seed, std::hash<int64_t>{}(s.seek));
    combine(seed, hashFloat(s.start));
    combine(seed, hashFloat(s.end));
    combine(seed, std::hash<std::string>{}(narvox::canonicalForm(s.text)));
    for (auto t : s.tokens) combine(seed, std::hash<int64_t>{}(t));
    // Each map is walked in key order, so equal maps feed the same sequence. Map boundaries are
    // not mixed in: [{1: x}, {2: y}] and [{1: x, 2: y}] hash alike, and equality tells them apart.
    for (const auto& map : s.tokenLogProbs) {
        for (const auto& [token, logProb] : map) {
            combine(seed, std::hash<int64_t>{}(token));
            combine(seed, hashFloat(logProb));
        }
    }
    combine(seed, hashFloat(s.temperature));
    combine(seed, hashFloat(s.avgLogprob));
    combine(seed, hashFloat(s.compressionRatio));
    combine(seed, hashFloat(s.noSpeechProb));
    // The presence flag gives absent words (0) and an empty list (1) different hashes, in line
    // with equality; the loop below adds nothing for either.
    combine(seed, s.words ? 1 : 0);
    if (s.words) {
        for (const auto& w : *s.words) combine(seed, std::hash<narvox::WordTiming>{}(w));
    }
    return seed;
}
