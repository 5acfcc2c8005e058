#include "Sonavel/Services/Mnemar.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/JSONNesting.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Services/Summarizer.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/AppLog.h"
#include "Sonavel/Support/Clock.h"
#include "Sonavel/Support/ErrorText.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Support/Shell.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string lower(std::string s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string trimSpacesTabs(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::size_t characterCount(const std::string& s) {
    return std::size_t(icu::UnicodeString::fromUTF8(s).countChar32());
}

// The last `count` code points of a text.
std::string lastCharacters(const std::string& s, std::size_t count) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    int32_t total = u.countChar32();
    if (std::size_t(total) <= count) return s;
    int32_t start = u.moveIndex32(0, total - int32_t(count));
    std::string out;
    u.tempSubString(start).toUTF8String(out);
    return out;
}

std::string tsLabel(double seconds) { return clock(seconds); }

fs::path pushFile() { return Paths::support() / "voices-push.json"; }

bool exchangeReady() {
    return Settings::shared().exportToMnemar() && Settings::shared().mnemarAvailable();
}

}  // namespace

const std::vector<std::string>& Mnemar::pythonCandidates() {
    static const std::vector<std::string> candidates = {"~/.local/bin/python3", "/opt/homebrew/bin/python3",
                                                        "/usr/local/bin/python3", "/usr/bin/python3"};
    return candidates;
}

std::optional<std::string> Mnemar::python() {
    for (const auto& candidate : pythonCandidates()) {
        auto path = Shell::which({candidate});
        if (!path) continue;
        if (Shell::run(*path, {"-c", "import libsql"}, std::nullopt, {}, 30).status == 0) return path;
    }
    return std::nullopt;
}

std::string Mnemar::ingestScript() { return Settings::shared().mnemarPath() + "/.sistema/atas/bin/ingest-sonavel"; }

std::string Mnemar::cleanOwners(const std::string& owners) {
    const std::string cleaned = withoutAsides(owners, "()[]", false);
    std::string joined;
    std::size_t pos = 0;
    while (pos <= cleaned.size()) {
        std::size_t comma = cleaned.find(',', pos);
        std::string piece = cleaned.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? cleaned.size() + 1 : comma + 1;
        if (piece.empty()) continue;
        piece = trimSpacesTabs(piece);
        if (characterCount(piece) < 3 || lower(piece).find("definir") != std::string::npos) continue;
        if (!joined.empty()) joined += ", ";
        joined += piece;
    }
    return joined;
}

ordered_json Mnemar::parsed(const Meeting& m, const std::string& owner, const std::string& ownerEmail) {
    const std::string ownerLower = lower(ownerEmail);
    ordered_json participants = ordered_json::array();
    bool ownerListed = false;
    int external = 0;
    for (const auto& a : m.attendees) {
        participants.push_back({{"name", a.name}, {"email", a.email ? ordered_json(*a.email) : ordered_json()}});
        bool isMe = a.me.value_or(false);
        bool sameEmail = !ownerEmail.empty() && lower(a.email.value_or("")) == ownerLower;
        if (isMe || sameEmail) ownerListed = true;
        if (!isMe && !sameEmail) ++external;
    }
    if (!ownerListed) participants.insert(participants.begin(), ordered_json{{"name", owner}, {"email", ownerEmail}});

    ordered_json sections = ordered_json::array();
    if (m.enhancedNotes && !m.enhancedNotes->empty()) {
        sections.push_back({{"heading", "Notas do Sonavel"}, {"body", *m.enhancedNotes}});
    }
    if (!m.notes.empty()) sections.push_back({{"heading", "Notas digitadas"}, {"body", m.notes}});
    if (!m.decisions.empty()) {
        std::string body;
        for (const auto& d : m.decisions) body += (body.empty() ? "- " : "\n- ") + d;
        sections.push_back({{"heading", "Decisões"}, {"body", body}});
    }

    std::vector<Segment> segs = m.segments;
    std::stable_sort(segs.begin(), segs.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
    ordered_json utterances = ordered_json::array();
    // The whole name of the last utterance's speaker: two long names alike in what an utterance
    // carries of them are still two people.
    std::string lastSpeaker;
    for (const auto& s : segs) {
        std::string speaker;
        bool decided = false;
        if (s.channel == Channel::others && s.cluster) {
            for (const auto& label : m.speakers) {
                if (label.cluster != *s.cluster) continue;
                if (label.source == "desconhecido") {
                    speaker = "Outros participantes";
                    decided = true;
                }
                break;
            }
        }
        if (!decided) speaker = m.speakerName(s, owner);
        if (!utterances.empty() && lastSpeaker == speaker) {
            // Grown where it stands: copied whole at each segment, a long run of one speaker (a
            // monologue of thousands of segments) took minutes.
            std::string& text = utterances.back()["text"].get_ref<std::string&>();
            text += ' ';
            text += s.text;
        } else {
            utterances.push_back({{"speaker", shownSpeakerName(speaker)}, {"text", s.text}, {"ts_label", tsLabel(s.start)}});
            lastSpeaker = std::move(speaker);
        }
    }
    int seq = 1;
    for (auto& u : utterances) u["seq"] = seq++;

    ordered_json items = ordered_json::array();
    for (const auto& item : m.actionItems) {
        items.push_back({{"title", item.title},
                         {"raw_owners", cleanOwners(item.owners)},
                         {"body", item.details ? ordered_json(*item.details) : ordered_json()}});
    }
    Date end = m.endedAt.value_or(now());
    // Each time as seconds: a pulled meeting's start and end may lie centuries apart, farther than
    // the clock's own difference holds.
    double length = epochSeconds(end) - epochSeconds(m.startedAt);
    return ordered_json{{"title", m.title},
                        {"occurred_at", localISO8601String(m.startedAt)},
                        {"summary", m.summary ? ordered_json(*m.summary) : ordered_json()},
                        {"participants", participants},
                        {"sections", sections},
                        {"topics", ordered_json::array()},
                        {"action_items", items},
                        {"utterances", utterances},
                        {"transcript_url", nullptr},
                        {"ended_after", clock(length)},
                        {"_n_convidados", external}};
}

std::int64_t Mnemar::exportMeeting(const Meeting& meeting, const std::string& owner, const std::string& ownerEmail,
                                   const std::function<bool()>& stillStored) {
    auto py = python();
    if (!py) throw Summarizer::fail("nenhum python3 com libsql encontrado");
    const std::string script = ingestScript();
    // A folder that cannot be looked into now (a network mount that dropped, a USB disk pulled out)
    // has no script to run either: the user reads why in the app's words, not the file system's.
    std::error_code missing;
    if (!fs::exists(script, missing)) throw Summarizer::fail("script do mnemar não encontrado em " + script);
    // The probes take a while: the user may have deleted the meeting meanwhile, and its folder,
    // which the export file would make again, transcript and all.
    if (stillStored && !stillStored()) throw Summarizer::fail("a reunião foi apagada antes de ir para o mnemar");
    ordered_json doc = parsed(meeting, owner, ownerEmail);
    bool oneToOne = doc["_n_convidados"] == 1;
    doc.erase("_n_convidados");
    const fs::path file = Paths::meeting(meeting.id) / "mnemar.json";
    // Sorted keys: nlohmann's plain json keeps its objects ordered by key.
    nlohmann::json top = {{"external_id", "sonavel:" + meeting.id},
                          {"raw_path", file.string()},
                          {"meeting_type", oneToOne ? nlohmann::json("1:1") : nlohmann::json()},
                          {"parsed", nlohmann::json::parse(doc.dump(-1, ' ', false,
                                                                    nlohmann::json::error_handler_t::replace))}};
    const std::string bytes = top.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // Written aside, synced to the disk and renamed: the document an earlier export handed over
    // stays whole when this one cannot be written (a full disk), and a crash or a power cut right
    // after the rename cannot leave an empty or torn document where the knowledge base reads it.
    // Into the folder checked above, never through a link put in its place since.
    if (auto failure = Paths::replaceInMeeting(meeting.id, file.filename().string(), bytes)) {
        appLog().error("knowledge-base export: cannot write " + file.string() + " (" + failure->step + ": " +
                       std::strerror(failure->code) + ")");
        // The user can act on a full disk only when told of it.
        if (isDiskFull(failure->code)) throw Summarizer::fail(diskFullText(file));
        throw Summarizer::fail("não consegui gravar " + file.string());
    }
    Shell::Result r = Shell::run(*py, {script, "meeting", file.string()}, std::nullopt, {}, 300);
    // Brackets past any answer's depth are refused before they are parsed, which would fill memory.
    if (r.status == 0 && !platform::json::nestedTooDeep(r.stdout)) {
        // Its other keys are the script's own: a text it read from bytes that are not UTF-8 comes
        // as an escaped lone surrogate, which must not lose the document's id.
        auto answer = nlohmann::json::parse(readableJSON(r.stdout), nullptr, false);
        if (answer.is_object()) {
            auto id = answer.find("doc_id");
            if (id != answer.end()) {
                // A whole number past what an id is stored in would come back as another, negative one.
                if (id->is_number_unsigned()) {
                    if (id->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                        return std::int64_t(id->get<std::uint64_t>());
                } else if (id->is_number_integer()) {
                    return id->get<std::int64_t>();
                } else if (id->is_number_float()) {
                    double v = id->get<double>();
                    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e18) return std::int64_t(v);
                }
            }
        }
    }
    throw Summarizer::fail("ingestão no mnemar falhou: " + lastCharacters(withoutBotTokens(r.stderr), 400));
}

void Mnemar::pushVoices(const std::vector<VoiceProfile>& profiles) {
    if (profiles.empty() || !exchangeReady()) return;
    auto py = python();
    if (!py) return;
    std::string bytes;
    try {
        bytes = VoiceProfile::arrayToJSON(profiles);
    } catch (const std::exception&) {
        return;
    }
    // One push file: two names given in quick succession must not write over each other's
    // file while the script reads it, nor remove it under the other.
    static std::mutex pushing;
    std::lock_guard lock(pushing);
    const fs::path file = pushFile();
    // Made fresh and renamed into place: a link left at the name (a synced support folder, another
    // program) is replaced, never written through into the file it points to.
    if (auto failure = platform::replaceFile(file, bytes, {.mode = 0600})) {
        appLog().error("voice profiles not handed to the knowledge base: cannot write " + file.string() + " (" +
                       failure->step + ": " + std::strerror(failure->code) + ")");
        return;
    }
    Shell::Result r = Shell::run(*py, {ingestScript(), "voices-push", file.string()}, std::nullopt, {}, 120);
    std::error_code ec;
    fs::remove(file, ec);
    if (r.status != 0)
        Alerts::failure("Perfis de voz não foram para o mnemar", lastCharacters(withoutBotTokens(r.stderr), 300));
}

void Mnemar::pullVoices() {
    if (!exchangeReady()) return;
    auto py = python();
    if (!py) return;
    const std::string script = ingestScript();
    if (!fs::exists(script)) return;
    Shell::Result r = Shell::run(*py, {script, "voices-pull"}, std::nullopt, {}, 120);
    if (r.status != 0) return;
    std::vector<VoiceProfile> pulled;
    try {
        // A name the scripts read from bytes that are not UTF-8 comes as an escaped lone surrogate:
        // one such name must not keep every voice of the answer out.
        pulled = VoiceProfile::arrayFromJSON(readableJSON(r.stdout));
    } catch (const std::exception&) {
        return;
    }
    std::map<std::string, VoiceProfile> stored;
    for (auto& v : Store::shared().voices()) stored.emplace(v.key, v);
    for (const auto& p : pulled) {
        auto it = stored.find(p.key);
        auto mine = it == stored.end() ? std::nullopt : parseISO8601Seconds(it->second.updated_at);
        auto theirs = parseISO8601Seconds(p.updated_at);
        // Stamps are instants: "...-03:00" and "...Z" forms of one moment are equal, whatever their text.
        // Two stamps that read as times are compared as times; otherwise as texts.
        const std::string mineText = it == stored.end() ? std::string() : it->second.updated_at;
        bool newer = (mine && theirs) ? *mine < *theirs : mineText < p.updated_at;
        if (newer) (void)Store::shared().saveVoice(p, true);
    }
}

}  // namespace sonavel
