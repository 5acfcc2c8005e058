#include "Sonavel/Store/Meeting.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <simdjson.h>

#include "Platform/Foundation/UTF8.h"
#include "Sonavel/Support/Clock.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

// MARK: enumerations

std::string toString(Channel channel) { return channel == Channel::me ? "me" : "others"; }

std::string toString(MeetingStatus status) {
    switch (status) {
        case MeetingStatus::recording: return "recording";
        case MeetingStatus::processing: return "processing";
        case MeetingStatus::done: return "done";
        case MeetingStatus::failed: return "failed";
    }
    return "failed";
}

std::optional<Channel> channelFromString(std::string_view text) {
    if (text == "me") return Channel::me;
    if (text == "others") return Channel::others;
    return std::nullopt;
}

std::optional<MeetingStatus> meetingStatusFromString(std::string_view text) {
    if (text == "recording") return MeetingStatus::recording;
    if (text == "processing") return MeetingStatus::processing;
    if (text == "done") return MeetingStatus::done;
    if (text == "failed") return MeetingStatus::failed;
    return std::nullopt;
}

namespace {

// MARK: writing
//
// A small writer of our own: it keeps floats in their shortest exact form, never writes a
// non-finite number, and always produces valid UTF-8 (bad bytes become U+FFFD), so whatever
// it writes reads back.

class Writer {
public:
    std::string out;

    void raw(std::string_view s) { out.append(s); }

    void string(std::string_view s) {
        out.push_back('"');
        std::size_t i = 0, n = s.size();
        while (i < n) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x80) {
                switch (c) {
                    case '"': out.append("\\\""); break;
                    case '\\': out.append("\\\\"); break;
                    case '\n': out.append("\\n"); break;
                    case '\r': out.append("\\r"); break;
                    case '\t': out.append("\\t"); break;
                    case '\b': out.append("\\b"); break;
                    case '\f': out.append("\\f"); break;
                    default:
                        if (c < 0x20) {
                            static const char* hex = "0123456789abcdef";
                            out.append("\\u00");
                            out.push_back(hex[c >> 4]);
                            out.push_back(hex[c & 0xF]);
                        } else {
                            out.push_back(static_cast<char>(c));
                        }
                }
                ++i;
                continue;
            }
            char32_t scalar;
            std::size_t len = platform::utf8::decode(s, i, scalar);
            if (len == 0) {
                out.append("\xEF\xBF\xBD");
                ++i;
            } else {
                out.append(s.substr(i, len));
                i += len;
            }
        }
        out.push_back('"');
    }

    void number(double v) {
        if (!std::isfinite(v)) v = 0;
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        // The shortest text of a number from 2^63 up may be all its digits, a whole number wider
        // than 64 bits that the reader refuses (and the meeting with it): such a one takes its
        // exponent form, which reads back the same.
        if (std::fabs(v) >= 0x1p63 && std::none_of(buf, r.ptr, [](char c) { return c == 'e' || c == '.'; }))
            r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        out.append(buf, r.ptr);
    }

    void number(float v) {
        if (!std::isfinite(v)) v = 0;
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }

    void integer(std::int64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }

    void boolean(bool v) { out.append(v ? "true" : "false"); }

    // Object members: key(...) writes the separator and the key.
    void begin() {
        out.push_back('{');
        first_ = true;
    }
    void end() { out.push_back('}'); }
    void key(std::string_view k) {
        if (!first_) out.push_back(',');
        first_ = false;
        out.push_back('"');
        out.append(k);
        out.append("\":");
    }

    // Members kept as they were read (see otherMembers), after the known ones.
    void others(std::string_view members) {
        if (members.empty()) return;
        if (!first_) out.push_back(',');
        first_ = false;
        out.append(members);
    }

    void floats(const std::vector<float>& values) {
        out.push_back('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out.push_back(',');
            number(values[i]);
        }
        out.push_back(']');
    }

private:
    bool first_ = true;
};

bool allFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Nested values are written with their own Writer state, so objects inside arrays get fresh
// separators; these helpers append to the enclosing writer's text.
void writeAttendee(Writer& w, const Attendee& a) {
    Writer o;
    o.begin();
    o.key("name"), o.string(a.name);
    if (a.email) o.key("email"), o.string(*a.email);
    if (a.me) o.key("me"), o.boolean(*a.me);
    o.others(a.otherMembers);
    o.end();
    w.raw(o.out);
}

void writeActionItem(Writer& w, const ActionItem& a) {
    Writer o;
    o.begin();
    o.key("title"), o.string(a.title);
    o.key("owners"), o.string(a.owners);
    if (a.details) o.key("details"), o.string(*a.details);
    o.others(a.otherMembers);
    o.end();
    w.raw(o.out);
}

void writeSegment(Writer& w, const Segment& s) {
    Writer o;
    o.begin();
    o.key("id"), o.string(s.id.uuidString());
    o.key("channel"), o.string(toString(s.channel));
    o.key("start"), o.number(s.start);
    o.key("end"), o.number(s.end);
    o.key("text"), o.string(s.text);
    if (s.cluster) o.key("cluster"), o.integer(*s.cluster);
    o.others(s.otherMembers);
    o.end();
    w.raw(o.out);
}

void writeSpeaker(Writer& w, const SpeakerLabel& s) {
    Writer o;
    o.begin();
    o.key("cluster"), o.integer(s.cluster);
    o.key("name"), o.string(s.name);
    if (s.email) o.key("email"), o.string(*s.email);
    o.key("source"), o.string(s.source);
    o.key("confirmed"), o.boolean(s.confirmed);
    if (s.embedding && allFinite(*s.embedding)) o.key("embedding"), o.floats(*s.embedding);
    o.others(s.otherMembers);
    o.end();
    w.raw(o.out);
}

template <typename T, typename F>
void writeArray(Writer& w, const std::vector<T>& items, F&& each) {
    w.raw("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) w.raw(",");
        each(w, items[i]);
    }
    w.raw("]");
}

void writeVoice(Writer& w, const VoiceProfile& p) {
    if (!allFinite(p.embedding))
        throw JSONEncodingError("voice profile '" + p.key + "' holds a non-finite embedding value");
    Writer o;
    o.begin();
    o.key("key"), o.string(p.key);
    o.key("name"), o.string(p.name);
    if (p.email) o.key("email"), o.string(*p.email);
    o.key("model"), o.string(p.model);
    o.key("embedding"), o.floats(p.embedding);
    o.key("samples"), o.integer(p.samples);
    o.key("updated_at"), o.string(p.updated_at);
    o.others(p.otherMembers);
    o.end();
    w.raw(o.out);
}

// MARK: reading
//
// Over simdjson's DOM: the whole text is checked (syntax, UTF-8, nesting depth) before any value is
// read, so a text that is not JSON never reads in part.

using Element = simdjson::dom::element;
using ElementType = simdjson::dom::element_type;

[[noreturn]] void fail(const std::string& what) { throw JSONDecodingError(what); }

// One JSON object of a known type. A key given twice counts with its last value.
class Object {
public:
    Object(Element v, const char* type) : type_(type) {
        if (v.get_object().get(object_) != simdjson::SUCCESS) fail(std::string(type) + ": expected an object");
    }

    Element required(const char* key) const {
        auto v = optional(key);
        if (!v) fail(std::string(type_) + ": missing value for key '" + key + "'");
        return *v;
    }

    // Absent and null alike give nothing.
    std::optional<Element> optional(std::string_view key) const {
        std::optional<Element> found;
        for (auto field : object_)
            if (field.key == key) found = field.value;
        if (found && found->is_null()) return std::nullopt;
        return found;
    }

    // The members whose keys are not among `known`, as JSON text ("key":value,...), in their
    // order; a key given twice, with its last value.
    std::string others(std::initializer_list<std::string_view> known) const {
        std::vector<std::pair<std::string_view, Element>> found;
        for (auto field : object_) {
            if (std::find(known.begin(), known.end(), field.key) != known.end()) continue;
            std::erase_if(found, [&](const auto& f) { return f.first == field.key; });
            found.emplace_back(field.key, field.value);
        }
        Writer w;
        for (const auto& [key, value] : found) {
            if (!w.out.empty()) w.raw(",");
            w.string(key);
            w.raw(":");
            w.raw(simdjson::minify(value));
        }
        return std::move(w.out);
    }

private:
    simdjson::dom::object object_;
    const char* type_;
};

// The text as it stands in the parser's buffer, valid while the document is.
std::string_view asText(Element v, const char* key) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) fail(std::string("expected text for key '") + key + "'");
    return s;
}

std::string asString(Element v, const char* key) { return std::string(asText(v, key)); }

double asDouble(Element v, const char* key) {
    switch (v.type()) {
        case ElementType::INT64: return static_cast<double>(std::int64_t(v));
        case ElementType::UINT64: return static_cast<double>(std::uint64_t(v));
        case ElementType::DOUBLE: return double(v);
        default: fail(std::string("expected a number for key '") + key + "'");
    }
}

bool asBool(Element v, const char* key) {
    bool b = false;
    if (v.get_bool().get(b) != simdjson::SUCCESS) fail(std::string("expected true or false for key '") + key + "'");
    return b;
}

std::int64_t asInteger(Element v, const char* key) {
    switch (v.type()) {
        case ElementType::INT64: return std::int64_t(v);
        case ElementType::UINT64: fail(std::string("integer out of range for key '") + key + "'");
        case ElementType::DOUBLE: {
            double d = double(v);
            if (std::isfinite(d) && d == std::floor(d) && d >= -9.2e18 && d <= 9.2e18)
                return static_cast<std::int64_t>(d);
            break;
        }
        default: break;
    }
    fail(std::string("expected an integer for key '") + key + "'");
}

int asInt(Element v, const char* key) {
    auto i = asInteger(v, key);
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
        fail(std::string("integer out of range for key '") + key + "'");
    return static_cast<int>(i);
}

Date asDate(Element v, const char* key) {
    auto text = asText(v, key);
    auto date = parseISO8601(text);
    if (!date) fail(std::string("expected an ISO 8601 date for key '") + key + "', got '" + std::string(text) + "'");
    return *date;
}

simdjson::dom::array asArray(Element v, const char* key) {
    simdjson::dom::array arr;
    if (v.get_array().get(arr) != simdjson::SUCCESS) fail(std::string("expected an array for key '") + key + "'");
    return arr;
}

std::vector<float> asFloats(Element v, const char* key) {
    auto arr = asArray(v, key);
    std::vector<float> out;
    out.reserve(arr.size());
    for (Element e : arr) {
        // Beyond a float's range the conversion itself is undefined: such a number reads as an
        // infinity, which the writer refuses.
        const double d = asDouble(e, key);
        if (std::isfinite(d) && std::fabs(d) > double(std::numeric_limits<float>::max()))
            out.push_back(d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
        else
            out.push_back(static_cast<float>(d));
    }
    return out;
}

std::optional<std::string> optString(const Object& obj, const char* key) {
    if (auto v = obj.optional(key)) return asString(*v, key);
    return std::nullopt;
}

Attendee readAttendee(Element e) {
    Object v(e, "Attendee");
    Attendee a;
    a.name = asString(v.required("name"), "name");
    a.email = optString(v, "email");
    if (auto m = v.optional("me")) a.me = asBool(*m, "me");
    a.otherMembers = v.others({"name", "email", "me"});
    return a;
}

ActionItem readActionItem(Element e) {
    Object v(e, "ActionItem");
    ActionItem a;
    a.title = asString(v.required("title"), "title");
    a.owners = asString(v.required("owners"), "owners");
    a.details = optString(v, "details");
    a.otherMembers = v.others({"title", "owners", "details"});
    return a;
}

Segment readSegment(Element e) {
    Object v(e, "Segment");
    auto idText = asText(v.required("id"), "id");
    auto id = UUID::fromString(idText);
    if (!id) fail("Segment: id '" + std::string(idText) + "' is not a UUID");
    auto channelText = asText(v.required("channel"), "channel");
    auto channel = channelFromString(channelText);
    if (!channel) fail("Segment: unknown channel '" + std::string(channelText) + "'");
    // Every member given: a default Segment would first draw a random id, under a lock shared by
    // every thread that decodes.
    Segment s{*id, *channel, asDouble(v.required("start"), "start"), asDouble(v.required("end"), "end"),
              asString(v.required("text"), "text"), std::nullopt};
    if (auto c = v.optional("cluster")) s.cluster = asInt(*c, "cluster");
    s.otherMembers = v.others({"id", "channel", "start", "end", "text", "cluster"});
    return s;
}

SpeakerLabel readSpeaker(Element e) {
    Object v(e, "SpeakerLabel");
    SpeakerLabel s;
    s.cluster = asInt(v.required("cluster"), "cluster");
    s.name = asString(v.required("name"), "name");
    s.email = optString(v, "email");
    s.source = asString(v.required("source"), "source");
    s.confirmed = asBool(v.required("confirmed"), "confirmed");
    if (auto emb = v.optional("embedding")) s.embedding = asFloats(*emb, "embedding");
    s.otherMembers = v.others({"cluster", "name", "email", "source", "confirmed", "embedding"});
    return s;
}

VoiceProfile readVoice(Element e) {
    Object v(e, "VoiceProfile");
    VoiceProfile p;
    p.key = asString(v.required("key"), "key");
    p.name = asString(v.required("name"), "name");
    p.email = optString(v, "email");
    p.model = asString(v.required("model"), "model");
    p.embedding = asFloats(v.required("embedding"), "embedding");
    p.samples = asInteger(v.required("samples"), "samples");
    p.updated_at = asString(v.required("updated_at"), "updated_at");
    p.otherMembers = v.others({"key", "name", "email", "model", "embedding", "samples", "updated_at"});
    return p;
}

template <typename T, typename F>
std::vector<T> readArray(Element v, const char* key, F&& each) {
    auto arr = asArray(v, key);
    std::vector<T> out;
    out.reserve(arr.size());
    for (Element e : arr) out.push_back(each(e));
    return out;
}

Meeting readMeeting(Element e) {
    Object v(e, "Meeting");
    Meeting m;
    m.id = asString(v.required("id"), "id");
    m.title = asString(v.required("title"), "title");
    m.startedAt = asDate(v.required("startedAt"), "startedAt");
    if (auto d = v.optional("endedAt")) m.endedAt = asDate(*d, "endedAt");
    m.app = optString(v, "app");
    m.eventID = optString(v, "eventID");
    m.attendees = readArray<Attendee>(v.required("attendees"), "attendees", readAttendee);
    m.notes = asString(v.required("notes"), "notes");
    m.enhancedNotes = optString(v, "enhancedNotes");
    m.summary = optString(v, "summary");
    m.decisions = readArray<std::string>(v.required("decisions"), "decisions",
                                         [](Element d) { return asString(d, "decisions"); });
    m.actionItems = readArray<ActionItem>(v.required("actionItems"), "actionItems", readActionItem);
    m.segments = readArray<Segment>(v.required("segments"), "segments", readSegment);
    m.speakers = readArray<SpeakerLabel>(v.required("speakers"), "speakers", readSpeaker);
    auto statusText = asText(v.required("status"), "status");
    auto status = meetingStatusFromString(statusText);
    if (!status) fail("Meeting: unknown status '" + std::string(statusText) + "'");
    m.status = *status;
    m.error = optString(v, "error");
    m.skipSummary = asBool(v.required("skipSummary"), "skipSummary");
    m.micOffset = asDouble(v.required("micOffset"), "micOffset");
    m.othersOffset = asDouble(v.required("othersOffset"), "othersOffset");
    m.audioDeleted = asBool(v.required("audioDeleted"), "audioDeleted");
    if (auto d = v.optional("mnemarDocID")) m.mnemarDocID = asInteger(*d, "mnemarDocID");
    if (auto d = v.optional("mnemarExportedAt")) m.mnemarExportedAt = asDate(*d, "mnemarExportedAt");
    if (auto d = v.optional("updatedAt")) m.updatedAt = asDate(*d, "updatedAt");
    m.otherMembers = v.others({"id", "title", "startedAt", "endedAt", "app", "eventID", "attendees", "notes",
                               "enhancedNotes", "summary", "decisions", "actionItems", "segments", "speakers",
                               "status", "error", "skipSummary", "micOffset", "othersOffset", "audioDeleted",
                               "mnemarDocID", "mnemarExportedAt", "updatedAt"});
    return m;
}

// Reads text with this thread's parser, which keeps its buffers between calls (meeting lists are
// decoded on several threads at once); an unusually large text gets a parser of its own, so its
// buffers are not kept. The result lives until the next parse on the same parser.
constexpr std::size_t kKeptParserBytes = 8u << 20;

template <typename Read>
auto parse(std::string_view text, Read&& read) {
    auto run = [&](simdjson::dom::parser& parser) {
        Element root;
        if (auto error = parser.parse(text.data(), text.size()).get(root))
            fail(std::string("invalid JSON: ") + simdjson::error_message(error));
        return read(root);
    };
    if (text.size() > kKeptParserBytes) {
        simdjson::dom::parser own;
        return run(own);
    }
    thread_local simdjson::dom::parser parser;
    return run(parser);
}

}  // namespace

// MARK: VoiceProfile

std::string VoiceProfile::toJSON() const {
    Writer w;
    writeVoice(w, *this);
    return std::move(w.out);
}

VoiceProfile VoiceProfile::fromJSON(std::string_view text) { return parse(text, readVoice); }

std::string VoiceProfile::arrayToJSON(const std::vector<VoiceProfile>& profiles) {
    Writer w;
    writeArray(w, profiles, writeVoice);
    return std::move(w.out);
}

std::vector<VoiceProfile> VoiceProfile::arrayFromJSON(std::string_view text) {
    return parse(text, [](Element root) { return readArray<VoiceProfile>(root, "voices", readVoice); });
}

// MARK: Meeting

std::string Meeting::toJSON() const {
    Writer w;
    w.out.reserve(256 + segments.size() * 200);
    w.begin();
    w.key("id"), w.string(id);
    w.key("title"), w.string(title);
    w.key("startedAt"), w.string(iso8601String(startedAt));
    if (endedAt) w.key("endedAt"), w.string(iso8601String(*endedAt));
    if (app) w.key("app"), w.string(*app);
    if (eventID) w.key("eventID"), w.string(*eventID);
    w.key("attendees"), writeArray(w, attendees, writeAttendee);
    w.key("notes"), w.string(notes);
    if (enhancedNotes) w.key("enhancedNotes"), w.string(*enhancedNotes);
    if (summary) w.key("summary"), w.string(*summary);
    w.key("decisions"), writeArray(w, decisions, [](Writer& o, const std::string& s) { o.string(s); });
    w.key("actionItems"), writeArray(w, actionItems, writeActionItem);
    w.key("segments"), writeArray(w, segments, writeSegment);
    w.key("speakers"), writeArray(w, speakers, writeSpeaker);
    w.key("status"), w.string(toString(status));
    if (error) w.key("error"), w.string(*error);
    w.key("skipSummary"), w.boolean(skipSummary);
    w.key("micOffset"), w.number(micOffset);
    w.key("othersOffset"), w.number(othersOffset);
    w.key("audioDeleted"), w.boolean(audioDeleted);
    if (mnemarDocID) w.key("mnemarDocID"), w.integer(*mnemarDocID);
    if (mnemarExportedAt) w.key("mnemarExportedAt"), w.string(iso8601String(*mnemarExportedAt));
    if (updatedAt) w.key("updatedAt"), w.string(iso8601String(*updatedAt));
    w.others(otherMembers);
    w.end();
    return std::move(w.out);
}

Meeting Meeting::fromJSON(std::string_view text) { return parse(text, readMeeting); }

std::string Meeting::speakerName(const Segment& segment, const std::string& owner) const {
    if (segment.channel == Channel::me) return owner;
    const SpeakerLabel* label = nullptr;
    if (segment.cluster) {
        for (const auto& s : speakers) {
            if (s.cluster == *segment.cluster) {
                label = &s;
                break;
            }
        }
    }
    if (!label && speakers.size() == 1) label = &speakers.front();
    if (!label) return "Outros participantes";
    if (label->confirmed || label->source == "voz" || label->source == "agenda" || label->source == "desconhecido")
        return label->name;
    return label->name + " (provável)";
}

std::string oneLineName(std::string_view name) { return withoutControlCharacters(name); }

std::string shownSpeakerName(std::string name) {
    constexpr std::string_view probable = " (provável)";
    const bool guess = name.size() > probable.size() && std::string_view(name).substr(name.size() - probable.size()) == probable;
    if (guess) name.resize(name.size() - probable.size());
    std::string shown = shownPart(name, titleShownCharacters);
    if (guess) shown += probable;
    return shown;
}

std::string Meeting::transcriptText(const std::string& owner) const {
    std::vector<const Segment*> order;
    order.reserve(segments.size());
    for (const auto& s : segments) order.push_back(&s);
    // NaN would break the ordering; such a start sorts as 0, as clock() prints it.
    auto key = [](const Segment* s) { return std::isnan(s->start) ? 0.0 : s->start; };
    std::stable_sort(order.begin(), order.end(), [&](const Segment* a, const Segment* b) { return key(a) < key(b); });
    // A segment's speaker follows from its channel and cluster alone: each name is made once, not
    // copied whole for each of its lines.
    std::map<std::pair<bool, std::optional<int>>, std::string> names;
    std::string out;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i) out.push_back('\n');
        const Segment& s = *order[i];
        const bool mine = s.channel == Channel::me;
        auto name = names.find({mine, mine ? std::nullopt : s.cluster});
        // A name from a calendar, a voice pulled from elsewhere or the user's typing must not start a
        // line of its own: the next line would read as words somebody said. Nor may the words: the
        // speech model writes a line break now and then, and a pulled meeting holds any text.
        if (name == names.end())
            name = names.emplace(std::pair{mine, mine ? std::nullopt : s.cluster},
                                 oneLineName(shownSpeakerName(speakerName(s, owner)))).first;
        out += "[" + clock(s.start) + "] " + name->second + ": " + oneLineName(s.text);
    }
    return out;
}

float voiceDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return 2.0f;
    float dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    if (!(na > 0) || !(nb > 0)) return 2.0f;
    float d = 1 - dot / (std::sqrt(na) * std::sqrt(nb));
    return std::isfinite(d) ? d : 2.0f;
}

std::vector<std::optional<int>> followVoices(const std::vector<SpeakerLabel>& earlier,
                                             const std::map<int, std::optional<std::vector<float>>>& now) {
    constexpr float sameVoice = 0.45f;
    struct Pair {
        std::size_t label;
        int cluster;
        float distance;
    };
    std::vector<Pair> pairs;
    std::vector<bool> comparable(earlier.size(), false);
    for (std::size_t i = 0; i < earlier.size(); ++i) {
        const auto& e = earlier[i].embedding;
        if (!e || e->empty()) continue;
        // A centroid of another length, of no energy or not a number tells nothing of whose voice
        // it is (distance 2).
        auto distance = [&](const std::optional<std::vector<float>>& centroid) {
            return centroid ? voiceDistance(*e, *centroid) : 2.0f;
        };
        // Its own number with a centroid that cannot be compared: nothing tells that the voices
        // were numbered anew.
        if (auto own = now.find(earlier[i].cluster); own != now.end() && distance(own->second) >= 2.0f) continue;
        for (const auto& [c, centroid] : now) {
            const float d = distance(centroid);
            if (d >= 2.0f) continue;
            comparable[i] = true;
            if (d < sameVoice) pairs.push_back({i, c, d});
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(), [&](const Pair& a, const Pair& b) {
        if (a.distance != b.distance) return a.distance < b.distance;
        return (a.cluster == earlier[a.label].cluster) > (b.cluster == earlier[b.label].cluster);
    });
    std::vector<std::optional<int>> where(earlier.size());
    std::set<int> taken;
    for (const Pair& p : pairs) {
        if (where[p.label] || taken.count(p.cluster)) continue;
        where[p.label] = p.cluster;
        taken.insert(p.cluster);
    }
    for (std::size_t i = 0; i < earlier.size(); ++i) {
        const int c = earlier[i].cluster;
        if (comparable[i] || where[i] || !now.count(c) || taken.count(c)) continue;
        where[i] = c;
        taken.insert(c);
    }
    return where;
}

void keepEditsSince(const Meeting& before, const Meeting& current, Meeting& result) {
    if (current.title != before.title) {
        result.title = current.title;
        // The mark comes with the name: a user's rename carries it, while a title the notes model
        // gave in another machine's run has none, and must not keep later runs from retitling.
        if (!result.eventID) result.eventID = current.eventID;
    }
    if (current.notes != before.notes) result.notes = current.notes;
    std::vector<SpeakerLabel> named;
    for (const SpeakerLabel& label : current.speakers) {
        if (!label.confirmed || label.source != "manual") continue;
        auto same = [&](const SpeakerLabel& l) { return l.cluster == label.cluster; };
        // Of a number listed twice, only the first label names the speaker, as the transcript shows.
        if (&*std::find_if(current.speakers.begin(), current.speakers.end(), same) != &label) continue;
        auto was = std::find_if(before.speakers.begin(), before.speakers.end(), same);
        if (was != before.speakers.end() && was->name == label.name && was->email == label.email &&
            was->source == label.source && was->confirmed)
            continue;
        named.push_back(label);
    }
    if (named.empty()) return;
    // A run's new separation may number the voices otherwise than the copy the user named them
    // in: each name goes to its voice. A cluster the result no longer has names nobody in it.
    std::map<int, std::optional<std::vector<float>>> voices;
    for (const SpeakerLabel& l : result.speakers) voices.emplace(l.cluster, l.embedding);
    const std::vector<std::optional<int>> where = followVoices(named, voices);
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (!where[i]) continue;
        const SpeakerLabel& label = named[i];
        auto it = std::find_if(result.speakers.begin(), result.speakers.end(),
                               [&](const SpeakerLabel& l) { return l.cluster == *where[i]; });
        it->name = label.name;
        it->email = label.email;
        it->source = label.source;
        it->confirmed = true;
    }
}

void layOverRow(const Meeting& before, Meeting& row, Meeting& result) {
    const std::optional<Date> changedAt = row.updatedAt;
    keepEditsSince(before, row, result);
    row = result;
    if (changedAt && (!row.updatedAt || *changedAt > *row.updatedAt)) row.updatedAt = changedAt;
}

}  // namespace sonavel
