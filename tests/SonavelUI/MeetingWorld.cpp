/*
 * Gives UI tests an AppState that runs on a real store and settings in its own directory, with
 * sessions, copying, finishing, export and voice learning replaced by stubs. Free functions build
 * the meetings and key events; MeetingWorld wires the store, defaults and settings into
 * AppServices and then hands that to the state. Meetings go in through add, which saves them and
 * waits until the state has settled. The stubs for copying, finishing and voice learning log their
 * calls under one mutex, and tests read copies of those logs afterwards.
 */
#include "MeetingWorld.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>
#include <chrono>

#include "Sonavel/Support/Paths.h"
#include "UITest.h"

namespace sonavel::test {

// Sends one press and release per character straight to the widget with sendEvent, so each key is
// handled before the next is sent and keyboard focus plays no part in delivery.
void typeText(QWidget* widget, const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        QString piece = text.mid(i, 1);
        // A character outside the 16-bit range takes two QChars and must arrive as one key. The
        // i++ here plus the loop's own step skip both halves: a pair at index 3 sends units 3 and
        // 4 and resumes at 5. A high half at the very end goes out alone.
        if (text[i].isHighSurrogate() && i + 1 < text.size()) piece = text.mid(i++, 2);
        const bool newline = piece == QStringLiteral("\n");
        const int key = newline ? Qt::Key_Return : Qt::Key_unknown;
        // A newline is sent as Return carrying "\r", the text Qt gives a real Return key press;
        // other characters rely on their text alone, since their key is Key_unknown.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, newline ? QStringLiteral("\r") : piece);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, newline ? QStringLiteral("\r") : piece);
        QCoreApplication::sendEvent(widget, &press);
        QCoreApplication::sendEvent(widget, &release);
    }
}

// Sets no cluster, as the "me" channel is enough to tell the speaker.
Segment mine(double start, std::string text) {
    Segment s;
    s.channel = Channel::me;
    s.start = start;
    s.end = start + 4;
    s.text = std::move(text);
    return s;
}

Segment call(double start, std::string text, std::optional<int> cluster) {
    Segment s;
    s.channel = Channel::others;
    s.start = start;
    s.end = start + 4;
    s.text = std::move(text);
    s.cluster = cluster;
    return s;
}

// Steps 7.5 seconds at a time, giving 8 segments a minute, so 120 minutes yields 960. Each segment
// lasts 4 seconds, which leaves a gap of 3.5 before the next. Zero or negative minutes give an
// empty list.
std::vector<Segment> longTranscript(int minutes) {
    std::vector<Segment> out;
    const char* lines[] = {"Então, vamos revisar o cronograma da entrega de março.",
                           "Acho que dá para fechar o módulo de pagamentos até sexta.",
                           "Precisamos confirmar com o time de infraestrutura antes.",
                           "Combinado, eu mando o e-mail hoje à tarde."};
    int i = 0;
    for (double t = 0; t < minutes * 60.0; t += 7.5, ++i) {
        // Segments 0-2 are mine, 3-5 are cluster 0, 6-8 cluster 1, 9-11 cluster 2, and 12 is mine
        // again. Callers therefore need speaker entries for clusters 0 to 2.
        const int who = (i / 3) % 4;  // three segments per speaker, then the next one
        const std::string text = lines[i % 4];
        out.push_back(who == 0 ? mine(t, text) : call(t, text, who - 1));
    }
    return out;
}

namespace {

using namespace std::chrono_literals;

Meeting base(const std::string& id, const std::string& title, Date start, MeetingStatus status) {
    Meeting m;
    m.id = id;
    m.title = title;
    m.startedAt = start;
    m.endedAt = start + 45min;
    m.app = "Google Meet";
    m.status = status;
    return m;
}

}  // namespace

// Start times are offsets from the given now, and the list is not in time order: the last entry
// started 30 minutes ago, the one before it 96 hours ago. Ids must stay distinct, because the
// stubbed finish looks meetings up by id.
std::vector<Meeting> meetingsOfEveryKind(Date now) {
    std::vector<Meeting> out;

    Meeting done = base("done", "Planejamento do trimestre", now - 2h, MeetingStatus::done);
    done.attendees = {{"Ana Lima", "ana@example.com", true}, {"Bruno Souza", "bruno@example.com", {}}};
    done.notes = "revisar orçamento\n  decidir data do lançamento  \n\nchamar o jurídico";
    // Repeats lines from the notes above, some as bullets and some as plain text, without the
    // padding they have there, and mixes in lines that the notes lack.
    done.enhancedNotes =
        "# Planejamento\n\n## Orçamento\n- revisar orçamento\n  - cortar **10%** de viagens\nrevisar orçamento\n"
        "decidir data do lançamento\n\n## Próximos passos\n* chamar o jurídico\nUma linha *completada* pelo modelo.";
    done.summary = "O time revisou o orçamento do trimestre e marcou o lançamento para abril.";
    done.decisions = {"Lançamento em 15 de abril", "Viagens cortadas em 10%"};
    done.actionItems = {{"Mandar o orçamento revisado", "Ana Lima, Bruno Souza", "Até sexta-feira"},
                        {"Falar com o jurídico", "Bruno Souza", std::nullopt}};
    done.segments = {mine(0, "Bom dia, pessoal."), call(4, "Bom dia!", 0), call(9, "Vamos começar?", 0),
                     mine(15, "Sim, primeiro o orçamento."), call(22, "Eu trouxe os números.", 1)};
    done.speakers = {{0, "Bruno Souza", std::string("bruno@example.com"), "agenda", false, std::nullopt},
                     {1, "Carla Dias", std::nullopt, "claude", false, std::nullopt}};
    out.push_back(done);

    Meeting recording = base("recording", "Call com cliente", now - 10min, MeetingStatus::recording);
    // base has set an end 45 minutes after the start, which here would be 35 minutes in the
    // future; a meeting still being recorded has none.
    recording.endedAt.reset();
    recording.app = "manual";
    out.push_back(recording);

    Meeting processing = base("processing", "Daily do time", now - 1h, MeetingStatus::processing);
    processing.segments = {mine(0, "Ontem terminei a revisão."), call(5, "Eu sigo no relatório.")};
    out.push_back(processing);

    Meeting failed = base("failed", "Entrevista técnica", now - 26h, MeetingStatus::failed);
    failed.error = "Transcrição falhou: o arquivo de áudio do microfone está corrompido.";
    out.push_back(failed);

    Meeting deleted = base("audio-deleted", "Retrospectiva de fevereiro", now - 240h, MeetingStatus::done);
    deleted.audioDeleted = true;
    deleted.summary = "";
    deleted.segments = {call(0, "Vamos à retro.", 0)};
    deleted.speakers = {{0, "Diego Ramos", std::nullopt, "manual", true, std::nullopt}};
    out.push_back(deleted);

    Meeting noNotes = base("no-notes", "Conversa rápida", now - 50h, MeetingStatus::done);
    noNotes.skipSummary = true;
    out.push_back(noNotes);

    Meeting longOne = base("long", "Workshop de arquitetura (2 h)", now - 72h, MeetingStatus::done);
    // Replaces the 45-minute end from base so that the 120 minutes of transcript fit within the
    // meeting.
    longOne.endedAt = longOne.startedAt + 2h;
    longOne.segments = longTranscript(120);
    longOne.speakers = {{0, "Elisa Prado", std::nullopt, "voz", false, std::nullopt},
                        {1, "Fábio Nunes", std::nullopt, "claude", false, std::nullopt},
                        {2, "Falante 3", std::nullopt, "desconhecido", false, std::nullopt}};
    longOne.enhancedNotes = "## Arquitetura\n- filas com reprocessamento\n- métricas por serviço";
    out.push_back(longOne);

    Meeting many = base("speakers", "Comitê de produto", now - 96h, MeetingStatus::done);
    many.attendees = {{"Ana Lima", {}, true}, {"Gabriel Melo", {}, {}}, {"Helena Castro", {}, {}},
                      {"Igor Pires", {}, {}}, {"Júlia Rocha", {}, {}}, {"Karina Lopes", {}, {}},
                      {"Lucas Araújo", {}, {}}, {"Marina Teixeira", {}, {}}};
    // Cluster c takes attendee c + 1, so clusters 0 to 5 name attendees 1 to 6, while the first
    // and last attendees get no speaker. Raising the limit past 7 would index beyond the eight
    // attendees.
    for (int c = 0; c < 6; ++c)
        many.speakers.push_back({c, many.attendees[std::size_t(c + 1)].name, std::nullopt, c % 2 ? "voz" : "claude",
                                 c == 0, std::nullopt});
    // Every seventh segment (0, 7, 14, 21, 28) is mine and the other 25 go to cluster i % 6;
    // segment 8, for example, starts at 80 seconds in cluster 2.
    for (int i = 0; i < 30; ++i) many.segments.push_back(i % 7 == 0 ? mine(i * 10.0, "Concordo.") : call(i * 10.0, "Ponto " + std::to_string(i), i % 6));
    many.decisions = {"Priorizar o aplicativo móvel"};
    out.push_back(many);

    Meeting accents = base("acentos", "Reunião de integração — ação! 🚀", now - 30min, MeetingStatus::done);
    accents.notes = "Ação: conversar com João 🎉";
    accents.enhancedNotes = "### Integração\n- Ação: conversar com João 🎉\nAção: conversar com João 🎉\n"
                            "Não esquecer a migração ✅ e o `cache` de sessões";
    accents.summary = "Integração concluída com sucesso 🎉; pendências de ação para João.";
    // The owners are one comma-separated string with stray spaces, and the last field is present
    // but empty, unlike the nullopt used in the first meeting.
    accents.actionItems = {{"Revisar migração ✅", " João Gonçalves ,  Ana Lima ", std::string("")}};
    accents.segments = {mine(0, "Vamos lá, ação! 🚀"), call(3, "Ótimo, João aqui 👋", 0)};
    accents.speakers = {{0, "João Gonçalves", std::nullopt, "agenda", false, std::nullopt}};
    out.push_back(accents);

    return out;
}

// Order matters: the directories come before the store that uses them, the defaults before the
// settings that refer to them, and the state last, since it receives raw pointers to all three.
MeetingWorld::MeetingWorld() {
    std::filesystem::create_directories(dir_ / "meetings");
    store_ = std::make_unique<Store>(dir_ / "sonavel.sqlite", dir_ / "meetings");
    defaults_ = std::make_unique<platform::UserDefaults>(dir_ / "settings.json");
    settings_ = std::make_unique<Settings>(*defaults_, dir_.path().string(), "Ana Lima");
    AppServices s;
    s.now = [] { return sonavel::now(); };
    s.activeCallApp = [] { return std::optional<std::string>(); };
    s.signedIn = [] { return true; };
    s.makeSession = [](const Meeting& m) -> std::unique_ptr<RecordingSession> {
        return std::make_unique<QuietRecording>(m);
    };
    s.copyText = [this](const std::string& text) {
        std::lock_guard lock(mutex_);
        copied_.push_back(text);
        return true;
    };
    // Logs the request, then stands in for the real processing. The lock covers the log entry
    // alone and is released before the store is used.
    s.finish = [this](const Meeting& m, bool retranscribe, bool summarize) {
        {
            std::lock_guard lock(mutex_);
            finishes_.push_back({m.id, m.notes, retranscribe, summarize});
        }
        // The stored meeting wins over the one passed in, which serves as fallback when the id is
        // not found. The rebuilt notes still come from the argument: notes "a" give "## Notas
        // refeitas\na".
        Meeting done = store_->meeting(m.id).value_or(m);
        done.status = MeetingStatus::done;
        done.enhancedNotes = "## Notas refeitas\n" + m.notes;
        (void)store_->save(done, "Ana Lima", true);
        return done;
    };
    s.exportMeeting = [](const Meeting&, const std::string&, const std::string&) -> std::int64_t { return 42; };
    s.learnVoice = [this](const SpeakerLabel& label) -> std::optional<VoiceProfile> {
        std::lock_guard lock(mutex_);
        learned_.push_back(label.name);
        return std::nullopt;
    };
    s.store = store_.get();
    s.settings = settings_.get();
    s.defaults = defaults_.get();
    state_ = std::make_unique<AppState>(std::move(s));
}

// The service lambdas capture this and use the mutex, the logs and the store, so background work
// has to end and the state has to go while those members still exist.
MeetingWorld::~MeetingWorld() {
    state_->waitForBackgroundWork();
    state_.reset();
}

// Saves go directly to the store, bypassing the state, so the unchanged query is set again
// afterwards to make the state look at the new data. The wait comes last so that callers see the
// result.
void MeetingWorld::add(const std::vector<Meeting>& meetings) {
    for (const Meeting& m : meetings) (void)store_->save(m, "Ana Lima", false);
    state_->setQuery(state_->query());
    state_->waitForBackgroundWork();
}

void StoredMeetingsTest::SetUp() {
    ensureApplication();
    // The clock is read once, so the offsets between the meetings are exact.
    world.add(meetingsOfEveryKind(now()));
}

// Returns a copy made under the lock, so a test can go through it while the stub keeps appending.
std::vector<MeetingWorld::FinishCall> MeetingWorld::finishCalls() {
    std::lock_guard lock(mutex_);
    return finishes_;
}

std::vector<std::string> MeetingWorld::copied() {
    std::lock_guard lock(mutex_);
    return copied_;
}

std::vector<std::string> MeetingWorld::learned() {
    std::lock_guard lock(mutex_);
    return learned_;
}

}  // namespace sonavel::test
