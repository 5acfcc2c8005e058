#include "Sonavel/Store/Meeting.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Sonavel/Support/Clock.h"

namespace sonavel {

using nlohmann::json;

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
            std::size_t len = utf8Length(s, i);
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

    // Length of the valid UTF-8 sequence starting at i, or 0 when it is not valid.
    static std::size_t utf8Length(std::string_view s, std::size_t i) {
        auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        unsigned char c = at(i);
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return 0;
        }
        if (i + len > s.size()) return 0;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = at(i + k);
            if ((cc & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        return len;
    }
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
    o.end();
    w.raw(o.out);
}

void writeActionItem(Writer& w, const ActionItem& a) {
    Writer o;
    o.begin();
    o.key("title"), o.string(a.title);
    o.key("owners"), o.string(a.owners);
    if (a.details) o.key("details"), o.string(*a.details);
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
    o.end();
    w.raw(o.out);
}

// MARK: reading

[[noreturn]] void fail(const std::string& what) { throw JSONDecodingError(what); }

const json& required(const json& obj, const char* key, const char* type) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) fail(std::string(type) + ": missing value for key '" + key + "'");
    return *it;
}

const json* optional(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

const json& expectObject(const json& v, const char* type) {
    if (!v.is_object()) fail(std::string(type) + ": expected an object");
    return v;
}

std::string asString(const json& v, const char* key) {
    if (!v.is_string()) fail(std::string("expected text for key '") + key + "'");
    return v.get<std::string>();
}

double asDouble(const json& v, const char* key) {
    if (!v.is_number()) fail(std::string("expected a number for key '") + key + "'");
    return v.get<double>();
}

bool asBool(const json& v, const char* key) {
    if (!v.is_boolean()) fail(std::string("expected true or false for key '") + key + "'");
    return v.get<bool>();
}

std::int64_t asInteger(const json& v, const char* key) {
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            fail(std::string("integer out of range for key '") + key + "'");
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && d >= -9.2e18 && d <= 9.2e18)
            return static_cast<std::int64_t>(d);
    }
    fail(std::string("expected an integer for key '") + key + "'");
}

int asInt(const json& v, const char* key) {
    auto i = asInteger(v, key);
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
        fail(std::string("integer out of range for key '") + key + "'");
    return static_cast<int>(i);
}

Date asDate(const json& v, const char* key) {
    auto text = asString(v, key);
    auto date = parseISO8601(text);
    if (!date) fail(std::string("expected an ISO 8601 date for key '") + key + "', got '" + text + "'");
    return *date;
}

std::vector<float> asFloats(const json& v, const char* key) {
    if (!v.is_array()) fail(std::string("expected an array for key '") + key + "'");
    std::vector<float> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(static_cast<float>(asDouble(e, key)));
    return out;
}

const json& asArray(const json& v, const char* key) {
    if (!v.is_array()) fail(std::string("expected an array for key '") + key + "'");
    return v;
}

std::optional<std::string> optString(const json& obj, const char* key) {
    if (auto* v = optional(obj, key)) return asString(*v, key);
    return std::nullopt;
}

Attendee readAttendee(const json& v) {
    expectObject(v, "Attendee");
    Attendee a;
    a.name = asString(required(v, "name", "Attendee"), "name");
    a.email = optString(v, "email");
    if (auto* m = optional(v, "me")) a.me = asBool(*m, "me");
    return a;
}

ActionItem readActionItem(const json& v) {
    expectObject(v, "ActionItem");
    ActionItem a;
    a.title = asString(required(v, "title", "ActionItem"), "title");
    a.owners = asString(required(v, "owners", "ActionItem"), "owners");
    a.details = optString(v, "details");
    return a;
}

Segment readSegment(const json& v) {
    expectObject(v, "Segment");
    auto idText = asString(required(v, "id", "Segment"), "id");
    auto id = UUID::fromString(idText);
    if (!id) fail("Segment: id '" + idText + "' is not a UUID");
    Segment s;
    s.id = *id;
    auto channelText = asString(required(v, "channel", "Segment"), "channel");
    auto channel = channelFromString(channelText);
    if (!channel) fail("Segment: unknown channel '" + channelText + "'");
    s.channel = *channel;
    s.start = asDouble(required(v, "start", "Segment"), "start");
    s.end = asDouble(required(v, "end", "Segment"), "end");
    s.text = asString(required(v, "text", "Segment"), "text");
    if (auto* c = optional(v, "cluster")) s.cluster = asInt(*c, "cluster");
    return s;
}

SpeakerLabel readSpeaker(const json& v) {
    expectObject(v, "SpeakerLabel");
    SpeakerLabel s;
    s.cluster = asInt(required(v, "cluster", "SpeakerLabel"), "cluster");
    s.name = asString(required(v, "name", "SpeakerLabel"), "name");
    s.email = optString(v, "email");
    s.source = asString(required(v, "source", "SpeakerLabel"), "source");
    s.confirmed = asBool(required(v, "confirmed", "SpeakerLabel"), "confirmed");
    if (auto* e = optional(v, "embedding")) s.embedding = asFloats(*e, "embedding");
    return s;
}

VoiceProfile readVoice(const json& v) {
    expectObject(v, "VoiceProfile");
    VoiceProfile p;
    p.key = asString(required(v, "key", "VoiceProfile"), "key");
    p.name = asString(required(v, "name", "VoiceProfile"), "name");
    p.email = optString(v, "email");
    p.model = asString(required(v, "model", "VoiceProfile"), "model");
    p.embedding = asFloats(required(v, "embedding", "VoiceProfile"), "embedding");
    p.samples = asInteger(required(v, "samples", "VoiceProfile"), "samples");
    p.updated_at = asString(required(v, "updated_at", "VoiceProfile"), "updated_at");
    return p;
}

template <typename T, typename F>
std::vector<T> readArray(const json& v, const char* key, F&& each) {
    const auto& arr = asArray(v, key);
    std::vector<T> out;
    out.reserve(arr.size());
    for (const auto& e : arr) out.push_back(each(e));
    return out;
}

json parse(std::string_view text) {
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        fail(std::string("invalid JSON: ") + e.what());
    }
}

}  // namespace

// MARK: VoiceProfile

std::string VoiceProfile::toJSON() const {
    Writer w;
    writeVoice(w, *this);
    return std::move(w.out);
}

VoiceProfile VoiceProfile::fromJSON(std::string_view text) { return readVoice(parse(text)); }

std::string VoiceProfile::arrayToJSON(const std::vector<VoiceProfile>& profiles) {
    Writer w;
    writeArray(w, profiles, writeVoice);
    return std::move(w.out);
}

std::vector<VoiceProfile> VoiceProfile::arrayFromJSON(std::string_view text) {
    return readArray<VoiceProfile>(parse(text), "voices", readVoice);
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
    w.end();
    return std::move(w.out);
}

Meeting Meeting::fromJSON(std::string_view text) {
    json v = parse(text);
    expectObject(v, "Meeting");
    const char* T = "Meeting";
    Meeting m;
    m.id = asString(required(v, "id", T), "id");
    m.title = asString(required(v, "title", T), "title");
    m.startedAt = asDate(required(v, "startedAt", T), "startedAt");
    if (auto* e = optional(v, "endedAt")) m.endedAt = asDate(*e, "endedAt");
    m.app = optString(v, "app");
    m.eventID = optString(v, "eventID");
    m.attendees = readArray<Attendee>(required(v, "attendees", T), "attendees", readAttendee);
    m.notes = asString(required(v, "notes", T), "notes");
    m.enhancedNotes = optString(v, "enhancedNotes");
    m.summary = optString(v, "summary");
    m.decisions = readArray<std::string>(required(v, "decisions", T), "decisions",
                                         [](const json& e) { return asString(e, "decisions"); });
    m.actionItems = readArray<ActionItem>(required(v, "actionItems", T), "actionItems", readActionItem);
    m.segments = readArray<Segment>(required(v, "segments", T), "segments", readSegment);
    m.speakers = readArray<SpeakerLabel>(required(v, "speakers", T), "speakers", readSpeaker);
    auto statusText = asString(required(v, "status", T), "status");
    auto status = meetingStatusFromString(statusText);
    if (!status) fail("Meeting: unknown status '" + statusText + "'");
    m.status = *status;
    m.error = optString(v, "error");
    m.skipSummary = asBool(required(v, "skipSummary", T), "skipSummary");
    m.micOffset = asDouble(required(v, "micOffset", T), "micOffset");
    m.othersOffset = asDouble(required(v, "othersOffset", T), "othersOffset");
    m.audioDeleted = asBool(required(v, "audioDeleted", T), "audioDeleted");
    if (auto* d = optional(v, "mnemarDocID")) m.mnemarDocID = asInteger(*d, "mnemarDocID");
    if (auto* d = optional(v, "mnemarExportedAt")) m.mnemarExportedAt = asDate(*d, "mnemarExportedAt");
    if (auto* d = optional(v, "updatedAt")) m.updatedAt = asDate(*d, "updatedAt");
    return m;
}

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

std::string Meeting::transcriptText(const std::string& owner) const {
    std::vector<const Segment*> order;
    order.reserve(segments.size());
    for (const auto& s : segments) order.push_back(&s);
    // NaN would break the ordering; such a start sorts as 0, as clock() prints it.
    auto key = [](const Segment* s) { return std::isnan(s->start) ? 0.0 : s->start; };
    std::stable_sort(order.begin(), order.end(), [&](const Segment* a, const Segment* b) { return key(a) < key(b); });
    std::string out;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i) out.push_back('\n');
        out += "[" + clock(order[i]->start) + "] " + speakerName(*order[i], owner) + ": " + order[i]->text;
    }
    return out;
}

}  // namespace sonavel
