#include "Sonavel/App/CLI.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Foundation/ASCII.h"
#include "Platform/Foundation/UTF8.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Cloud/Sync.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Engine/Hallucination.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Services/Summarizer.h"
#include "Sonavel/Session/MeetingLock.h"
#include "Sonavel/Session/Processor.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/ErrorText.h"
#include "Sonavel/Support/Keychain.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/RunMode.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Support/UUID.h"

namespace sonavel {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point t0) {
    return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// The first failure to write the standard output (a full disk under a redirection, a closed
// output): the command's result did not reach the user, so it does not end as a success.
std::atomic<int> outputError{0};  // the error number, or -1 when none was given

void noteOutputError() {
    int expected = 0;
    outputError.compare_exchange_strong(expected, errno != 0 ? errno : -1);
}

void line(const std::string& text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fputc('\n', stdout) == EOF || !written) noteOutputError();
}

std::string outputFailure(int code) {
    std::string text = "não consegui escrever o resultado na saída padrão";
    if (isDiskFull(code)) return text + ": " + diskFullText();
    if (code == EBADF) return text + ": ela está fechada";
    if (code == EIO) return text + ": erro de entrada e saída";
    return text;
}

std::string format(const char* pattern, auto... values) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    return buffer;
}

// Text from outside (the notes answer, a transcript, an invite, the settings a pull wrote) as it
// is printed: an escape sequence in it would reach the user's terminal, and a direction override
// would turn the rest of the line around.
std::string shown(std::string_view text) { return platform::utf8::plainText(text); }
// The same for a block of lines, which keeps its line breaks.
std::string shownBlock(std::string_view text) { return platform::utf8::plainText(text, true); }

std::string boolText(bool value) { return value ? "true" : "false"; }

// A float as its shortest round-trip text, always with a point or an exponent: "0.0",
// "0.0123", "1e-05".
std::string floatText(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    float magnitude = std::fabs(value);
    bool scientific = magnitude != 0 && (magnitude < 1e-4f || magnitude >= 16777216.0f);
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                scientific ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (!scientific && text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string trimSpacesTabs(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string prefixCharacters(const std::string& text, std::size_t count) { return Alerts::prefixGraphemes(text, count); }

// A command given wrongly: the error line is followed by the usage line.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The value of an option of --process. An option given without a value of its own (last in the
// list, or followed by another option) is refused rather than ignored or taken as the value.
std::optional<std::string> optionValue(const std::vector<std::string>& arguments, const std::string& flag) {
    if (std::find(arguments.begin(), arguments.end(), flag) == arguments.end()) return std::nullopt;
    auto value = CLI::value(arguments, flag);
    if (!value || value->rfind("--", 0) == 0) throw UsageError("a opção " + flag + " precisa de um valor");
    return value;
}

// A warning quotes names the command did not make (a file's name, a meeting's reason): shown
// harmless, as the error line is.
void warn(const std::string& text) {
    std::string out = "aviso: " + shownBlock(text) + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// The notes typed for the meeting. A file that cannot be read as UTF-8 text gives no notes: the
// command goes on without them and says so.
std::string readNotes(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        warn("não consegui ler o arquivo de notas " + file.string() + "; seguindo sem notas");
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        warn("não consegui ler o arquivo de notas " + file.string() + "; seguindo sem notas");
        return {};
    }
    std::string notes = text.str();
    if (!platform::utf8::isValid(notes)) {
        warn("o arquivo de notas " + file.string() + " não está em UTF-8; seguindo sem notas");
        return {};
    }
    // The mark some editors put first to say the file is UTF-8 is no part of what the user typed:
    // kept, it would stand before the first line in the notes, their search and their export.
    if (notes.rfind("\xEF\xBB\xBF", 0) == 0) notes.erase(0, 3);
    return notes;
}

const std::string& fileArgument(const std::vector<std::string>& arguments, std::size_t position) {
    if (arguments.size() <= position) throw std::runtime_error("faltou o arquivo de áudio (veja o uso com --help)");
    return arguments[position];
}

std::string segmentTime(double start) {
    double floored = std::floor(start);
    long long s = floored > 0 ? (floored < 9.0e18 ? (long long)floored : 0) : 0;
    return format("%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
}

void prepare() {
    auto t0 = SteadyClock::now();
    Engine::shared().prepareWhisper();
    Engine::shared().prepareSpeakers();
    if (Engine::hasOnStatus()) Engine::status("modelos prontos", 1.0);
    line("modelos prontos em " + std::to_string((long long)secondsSince(t0)) + " s");
}

void transcribeFile(const std::string& file) {
    auto samples = loadSamples(file);
    auto t0 = SteadyClock::now();
    Engine::shared().prepareWhisper();
    line(format("modelo carregado em %.1f s", secondsSince(t0)));
    auto t1 = SteadyClock::now();
    auto segs = Engine::shared().transcribe(samples, 0, Channel::others);
    for (const auto& s : segs) line("[" + segmentTime(s.start) + "] " + shown(s.text));
    line(format("áudio %.0f s, transcrito em %.1f s", double(samples.size()) / 16000.0, secondsSince(t1)));
}

void raw(const std::string& file) {
    auto samples = loadSamples(file);
    auto kit = Engine::shared().prepareWhisper();
    auto segments = kit->transcribe(samples, Engine::decodingOptions());
    line("rms total " + floatText(rms(samples)));
    const std::int64_t n = std::int64_t(samples.size());
    auto index = [&](float seconds) -> std::int64_t {
        float scaled = seconds * 16000.0f;
        if (!(scaled > 0)) return 0;
        if (scaled >= float(n)) return n;
        return std::int64_t(scaled);
    };
    for (const auto& s : segments) {
        std::int64_t a = index(s.start);
        std::int64_t b = std::max(a, std::min(index(s.end), n));
        float voiced = voicedSeconds(samples.data() + a, std::size_t(b - a));
        line(format("%.1f-%.1f nospeech %.2f logprob %.2f voz %.1fs | ", double(s.start), double(s.end),
                    double(s.noSpeechProb), double(s.avgLogprob), double(voiced)) +
             shown(s.text));
    }
}

void settings() {
    Settings& s = Settings::shared();
    // A hand-edit gone wrong would otherwise show as the defaults without a word.
    if (const auto problem = s.fileProblem()) warn(*problem);
    line("nome: " + shown(s.ownerName()) + " | e-mail: " + shown(s.ownerEmail()) + " | onboarded: " + boolText(s.onboarded()));
    line("mnemar: " + boolText(s.exportToMnemar()) + " (disponível: " + boolText(s.mnemarAvailable()) +
         ") | telegram: " + boolText(s.telegramAlerts()) + " (disponível: " + boolText(s.telegramAvailable()) + ")");
    auto path = Summarizer::claudePath();
    bool keyLocked = false;
    std::string keyUnreadable;
    const bool key = Keychain::read(Keychain::apiKeyItem, keyLocked, keyUnreadable).has_value();
    // A key that is there but out of reach would read as none, and "false" as no key set.
    if (keyLocked)
        warn("a chave da API está no chaveiro do sistema, mas ele continua trancado; destranque o chaveiro");
    else if (!keyUnreadable.empty())
        warn("não consegui ler a chave da API: " + keyUnreadable);
    bool claude = key || path.has_value();
    line("claude: " + boolText(claude) + " (CLI: " + shown(path.value_or("-")) + ")");
}

void telegramTest(const std::vector<std::string>& arguments) {
    std::string text = arguments.size() > 2 ? arguments[2] : "teste do Sonavel";
    Shell::Result r = Alerts::telegram(text);
    line("telegram status " + std::to_string(r.status) + " " + shown(prefixCharacters(r.stderr, 200)));
}

}  // namespace

const char* CLI::usageLine() {
    return "uso: Sonavel [--prepare | --transcribe arquivo | --process eu.wav outros.wav [--title T] "
           "[--notes arquivo] [--attendees \"Nome <email>; ...\"] [--no-export] [--no-summary]]";
}

std::optional<std::string> CLI::value(const std::vector<std::string>& arguments, const std::string& flag) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == flag) {
            if (i + 1 < arguments.size()) return arguments[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::vector<Attendee> CLI::parseAttendees(const std::string& text) {
    std::vector<Attendee> attendees;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t semi = text.find(';', pos);
        std::string piece = text.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        pos = semi == std::string::npos ? text.size() + 1 : semi + 1;
        piece = trimSpacesTabs(piece);
        if (piece.empty()) continue;
        std::size_t lt = piece.find('<');
        std::size_t gt = lt == std::string::npos ? std::string::npos : piece.find('>', lt + 1);
        Attendee a;
        // The e-mail ends at the first ">" after the "<"; a ">" before the "<" is part of the name.
        if (lt != std::string::npos && gt != std::string::npos) {
            a.name = trimSpacesTabs(piece.substr(0, lt));
            a.email = platform::ascii::lower(piece.substr(lt + 1, gt - lt - 1));
        } else {
            a.name = piece;
        }
        attendees.push_back(std::move(a));
    }
    return attendees;
}

std::string CLI::speakersLine(const std::vector<SpeakerLabel>& speakers) {
    std::string out;
    for (const auto& l : speakers) {
        if (!out.empty()) out += ", ";
        out += std::to_string(l.cluster) + "=" + shown(l.name);
        bool sure = l.confirmed || l.source == "voz" || l.source == "agenda" || l.source == "desconhecido";
        if (!sure) out += " (provável)";
        out += " [" + shown(l.source) + "]";
    }
    return out;
}

void CLI::writeSamples(const std::vector<float>& samples, const fs::path& url) { writeTrackFile(samples, url); }

void CLI::process(const std::vector<std::string>& arguments) {
    auto has = [&](const char* flag) { return std::find(arguments.begin(), arguments.end(), flag) != arguments.end(); };
    const auto title = optionValue(arguments, "--title");
    const auto attendees = optionValue(arguments, "--attendees");
    const auto notesFile = optionValue(arguments, "--notes");
    // A mistyped option ("--titel") would be dropped without a word, and with it the title or
    // the notes the user meant to give.
    for (std::size_t i = 4; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--title" || a == "--attendees" || a == "--notes") {
            ++i;  // its value, checked above
        } else if (a.rfind("--", 0) == 0 && a != "--no-export" && a != "--no-summary") {
            throw UsageError("a opção " + a + " não existe");
        }
    }
    const std::string meFile = fileArgument(arguments, 2);
    const std::string othersFile = fileArgument(arguments, 3);

    Meeting meeting;
    meeting.id = "cli-" + UUID().lowercaseString();
    meeting.title = title.value_or("Teste do Sonavel");
    meeting.startedAt = now();
    meeting.app = "cli";
    if (title) meeting.eventID = "cli";
    meeting.attendees = parseAttendees(attendees.value_or(""));
    if (notesFile) meeting.notes = readNotes(*notesFile);
    meeting.status = MeetingStatus::recording;

    // Both inputs are read in full before anything is written, so a bad second file leaves no
    // copy of the first behind. Then the processing lock is taken and the row stored before the
    // tracks are written: a run cut anywhere after that (a kill, a crash) leaves a row that the
    // next command, or the app's start, finds. The lock, held until processing ends, tells such a
    // leftover from a run still going, so neither process touches the other's meeting.
    std::optional<MeetingLock> processingLock;
    std::size_t longerCount = 0;
    fs::path folder;
    {
        const auto me = loadSamples(meFile);
        const auto others = loadSamples(othersFile);
        // The meeting lasts as long as its longer track, as a recovered recording does: a call
        // track cut short must not end the meeting before the user's last words.
        longerCount = std::max(me.size(), others.size());
        resumeInterrupted(!has("--no-summary"), !has("--no-export"));
        folder = Paths::meeting(meeting.id);
        bool stored = false;
        try {
            processingLock.emplace(MeetingLock::acquire(meeting.id));
            stored = Store::shared().save(meeting, Settings::shared().ownerName(), true);
            // Its start came off the wall clock: one no time server has set may be years behind,
            // and the audio must not look that old once it is right.
            if (stored) {
                if (!clockSynchronized || clockSynchronized()) {
                    Store::shared().clockSet(now());
                } else {
                    Store::shared().noteUnsetClock(meeting.id);
                }
            }
            if (!stored) {
                auto why = Store::shared().openFailure();
                if (!why) why = Store::shared().writeFailure();
                throw std::runtime_error("não consegui gravar a reunião no banco de dados" +
                                         (why ? " (" + *why + ")" : std::string()));
            }
            writeSamples(me, folder / "eu.caf");
            writeSamples(others, folder / "outros.caf");
        } catch (...) {
            // The audio goes first: on a full disk the database needs the room it frees to take
            // the row out.
            std::error_code ec;
            fs::remove_all(folder, ec);
            if (stored) (void)Store::shared().deleteMeeting(meeting.id, false);
            throw;
        }
    }
    meeting.endedAt = meeting.startedAt + std::chrono::duration_cast<Date::duration>(
                                              std::chrono::duration<double>(double(longerCount) / 16000.0));

    // --no-export leaves this run out of the export; the stored setting stays as it is.
    const bool exportAllowed = !has("--no-export");
    auto t0 = SteadyClock::now();
    Meeting result = Processor::finish(meeting, true, !has("--no-summary"), exportAllowed);

    line("id: " + result.id + "  status: " + toString(result.status) + "  tempo: " +
         std::to_string((long long)secondsSince(t0)) + " s");
    line("título: " + shown(result.title));
    line("falantes: " + speakersLine(result.speakers));
    line("mnemar: " + (result.mnemarDocID ? std::to_string(*result.mnemarDocID) : std::string("-")));
    if (result.error) line("problemas: " + shown(*result.error));
    line("--- transcrição");
    // One line for each segment: a line break in a segment's text would make a line of its own.
    Meeting printed = result;
    for (auto& segment : printed.segments) segment.text = shown(segment.text);
    line(shownBlock(printed.transcriptText(Settings::shared().ownerName())));
    if (result.enhancedNotes) line("--- notas\n" + shownBlock(*result.enhancedNotes));
    if (result.summary) line("--- resumo\n" + shownBlock(*result.summary));
    for (const auto& item : result.actionItems) line("- " + shown(item.title) + " (" + shown(item.owners) + ")");

    // A meeting that ended failed, or whose result the database did not take, is no success for a
    // script that runs this command: the status says so, and what was stored stays for a later try.
    if (result.status == MeetingStatus::failed) {
        throw std::runtime_error("não consegui processar a reunião " + result.id + ": " +
                                 result.error.value_or("motivo desconhecido") +
                                 "\na reunião ficou salva, com as faixas de áudio em " + folder.string());
    }
    const std::optional<Meeting> stored = Store::shared().meeting(result.id);
    if (!stored || stored->status != result.status) {
        auto why = Store::shared().openFailure();
        if (!why) why = Store::shared().writeFailure();
        throw std::runtime_error("não consegui gravar o resultado da reunião " + result.id +
                                 " no banco de dados" + (why ? " (" + *why + ")" : std::string()) +
                                 "\nas faixas de áudio ficaram em " + folder.string());
    }
}

std::vector<Meeting> CLI::resumeInterrupted(bool summarize, bool exportAllowed) {
    std::vector<Meeting> finished;
    // However old: a run cut off on a meeting with fifty newer ones is cut off all the same.
    for (const Meeting& m : Store::shared().interrupted()) {
        // Only the command line's own meetings: a recording of the desktop app is "recording"
        // while it runs, and holds no processing lock until it stops.
        if (m.id.rfind("cli-", 0) != 0 || m.app != "cli") continue;
        // A copy pulled from another machine in the middle of its run is that machine's to finish:
        // its tracks were never here, and a run here would end failed and, as the newer copy,
        // replace the finished meeting everywhere. Asked before the lock, which makes its file.
        if (m.audioDeleted && !Store::shared().hasTracks(m.id) && !MeetingLock::leftHere(m.id)) continue;
        auto lock = MeetingLock::tryAcquire(m.id);
        if (!lock) continue;  // a command still running
        // Read again under the lock: a run of another process (the app) may have ended since the
        // list was read, while an earlier leftover was resumed, and finished the meeting.
        const std::optional<Meeting> current = Store::shared().meeting(m.id);
        if (!current || (current->status != MeetingStatus::recording &&
                         current->status != MeetingStatus::processing))
            continue;
        Meeting copy = *current;
        // Tracks cut while they were written, or whose end a power cut lost after they were
        // closed, are completed to what they hold; a run cut while it wrote them ends where its
        // audio ends.
        const std::optional<Date> trackEnd = Processor::completeCutTracks(copy);
        if (!copy.endedAt) copy.endedAt = trackEnd.value_or(now());
        line("retomando a reunião interrompida " + m.id + " (" + shown(copy.title) + ")");
        Processor::takingUpCutRun(copy.id);
        // What is left of the tracks is transcribed; with nothing usable the processor marks the
        // meeting failed and says why.
        Meeting result = Processor::finish(copy, true, summarize, exportAllowed);
        line("id: " + result.id + "  status: " + toString(result.status));
        // Not this command's own meeting, so not its exit status; but the reason is not kept back.
        if (result.status == MeetingStatus::failed)
            warn("a reunião interrompida " + result.id + " não foi processada: " +
                 shownBlock(result.error.value_or("motivo desconhecido")));
        finished.push_back(std::move(result));
    }
    return finished;
}

void CLI::dispatch(const std::vector<std::string>& arguments) {
    const std::string command = arguments.size() > 1 ? arguments[1] : "";
    if (command == "--prepare") {
        prepare();
    } else if (command == "--transcribe") {
        transcribeFile(fileArgument(arguments, 2));
    } else if (command == "--raw") {
        raw(fileArgument(arguments, 2));
    } else if (command == "--process") {
        process(arguments);
    } else if (command == "--settings") {
        settings();
    } else if (command == "--telegram-test") {
        telegramTest(arguments);
    } else {
        line(usageLine());
    }
}

int CLI::run(const std::vector<std::string>& arguments) {
    // The flag holds while the command runs; a process that runs more than one (the tests) gets
    // its earlier state back, so the application model's notices are not silenced afterwards.
    const bool wasActive = setCommandLineActive(true);
    struct Restore {
        bool value;
        ~Restore() { setCommandLineActive(value); }
    } restore{wasActive};
    // The command line does not sync by itself: under a signed-in account the meetings it stores
    // wait in the store, and the application's next sync uploads them.
    const auto previousSync = Store::shared().sync();
    if (auto uid = platform::UserDefaults::standard().string("cloud.uid"); uid && Sync::isValidUserID(*uid))
        Store::shared().setSync(std::make_shared<LaterSync>(*uid));
    struct RestoreSync {
        std::shared_ptr<SyncMarks> previous;
        ~RestoreSync() {
            Store::shared().waitForSyncRequests();
            Store::shared().setSync(previous);
        }
    } restoreSync{previousSync};
    int status = 0;
    std::string failure;
    outputError = 0;
    std::clearerr(stdout);
    // The command runs on a thread of its own while this one waits, as in the application.
    std::thread worker([&] {
        try {
            dispatch(arguments);
        } catch (const UsageError& e) {
            failure = std::string(e.what()) + "\n" + usageLine();
            status = 1;
        } catch (const std::exception& e) {
            failure = describeFailure(e);
            status = 1;
        } catch (...) {
            failure = "falha desconhecida";
            status = 1;
        }
    });
    worker.join();
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) noteOutputError();
    if (outputError != 0 && status == 0) {
        failure = outputFailure(outputError);
        status = 1;
    }
    if (status != 0) {
        std::string text = "erro: " + shownBlock(failure) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    // Alerts queued by the command (the Telegram relay) finish before the process ends.
    Alerts::waitForQueuedWork();
    Store::shared().waitForSyncRequests();
    return status;
}

}  // namespace sonavel
