#include "Sonavel/Session/AppState.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QLocale>
#include <QPointer>
#include <QTimer>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Platform/Audio/AudioEngine.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Foundation/FileReading.h"
#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/FreedMemory.h"
#include "Platform/Foundation/WorkQueue.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/Process/Subprocess.h"
#include "Sonavel/Audio/AudioProcesses.h"
#include "Sonavel/Audio/CallDetector.h"
#include "Sonavel/Audio/SystemCapture.h"
#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Cloud/Sync.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Engine/Speakers.h"
#include "Sonavel/Services/Agenda.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Services/Mnemar.h"
#include "Sonavel/Session/LoginItem.h"
#include "Sonavel/Session/MeetingLock.h"
#include "Sonavel/Session/Processor.h"
#include "Sonavel/Session/Session.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/AppLog.h"
#include "Sonavel/Support/ErrorText.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

namespace fs = std::filesystem;

namespace {

constexpr const char* recordingCategory = "RECORDING";
constexpr const char* copyNoticeAction = "COPY_NOTICE";
constexpr const char* stopDiscardAction = "STOP_DISCARD";
constexpr const char* recordingPrefix = "rec-";
constexpr int listLimit = 500;
// Meetings whose audio one retention run deletes at most; the next run takes the rest.
constexpr int retentionBatch = 5000;

double secondsBetween(Date later, Date earlier) {
    return std::chrono::duration<double>(later - earlier).count();
}

// The system locale's short time format, no date: "14:05" in Brazilian Portuguese.
std::string shortTime(Date date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
    return QLocale::system().toString(local.time(), QLocale::ShortFormat).toStdString();
}

// Removes horizontal white space (tabs and the Unicode space separators) from both ends; line
// breaks stay.
std::string trimHorizontal(const std::string& text) {
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    int32_t begin = 0;
    int32_t end = u.length();
    while (begin < end && u_isblank(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
    while (end > begin) {
        const int32_t prev = u.moveIndex32(end, -1);
        if (!u_isblank(u.char32At(prev))) break;
        end = prev;
    }
    std::string out;
    u.tempSubStringBetween(begin, end).toUTF8String(out);
    return out;
}

std::string alertKey(const CalendarEvent& event) {
    std::string key = event.identifier ? *event.identifier : (event.title ? *event.title : std::string());
    const auto whole = static_cast<long long>(std::trunc(epochSeconds(event.start)));
    return key + "@" + std::to_string(whole);
}

bool isInterrupted(MeetingStatus status) {
    return status == MeetingStatus::recording || status == MeetingStatus::processing;
}

// The edits a user makes to a meeting laid over the stored row, so that what processing or an
// export wrote meanwhile (transcript, notes of the model, speakers' other labels, the knowledge
// base's document id) is kept. With `from`, the copy the edits began from, only what differs from
// it is an edit: what the edited copy holds unchanged may be older than the row (a rename or notes
// pulled from another machine after the pane took its copy), and must not undo it.
void layEdits(Meeting& merged, const Meeting& edited, const std::optional<Meeting>& from) {
    if (!from || edited.title != from->title) {
        // A name the user gives stays: the notes of a later run do not retitle the meeting.
        const bool renamed = edited.title != merged.title;
        merged.title = edited.title;
        if (renamed && !merged.eventID) merged.eventID = renamedByUser;
    }
    if (!from || edited.notes != from->notes) merged.notes = edited.notes;
    std::vector<SpeakerLabel> named;
    for (const SpeakerLabel& label : edited.speakers) {
        const bool userNamed = label.confirmed && label.source == "manual";
        if (!userNamed) continue;
        auto same = [&](const SpeakerLabel& l) { return l.cluster == label.cluster; };
        // A number listed twice (a pulled or hand-edited row) is named by its first label, the
        // one the user names; a later one would land its name on that first one.
        if (&*std::find_if(edited.speakers.begin(), edited.speakers.end(), same) != &label) continue;
        if (from) {
            auto was = std::find_if(from->speakers.begin(), from->speakers.end(), same);
            if (was != from->speakers.end() && was->name == label.name && was->email == label.email &&
                was->source == label.source && was->confirmed == label.confirmed)
                continue;
        }
        named.push_back(label);
    }
    // A run stored since the copy was read may have numbered the voices anew: each name goes to
    // the voice it was given to.
    std::map<int, std::optional<std::vector<float>>> voices;
    for (const SpeakerLabel& l : merged.speakers) voices.emplace(l.cluster, l.embedding);
    const std::vector<std::optional<int>> where = followVoices(named, voices);
    for (std::size_t i = 0; i < named.size(); ++i) {
        const SpeakerLabel& label = named[i];
        const int cluster = where[i].value_or(label.cluster);
        auto it = std::find_if(merged.speakers.begin(), merged.speakers.end(),
                               [&](const SpeakerLabel& l) { return l.cluster == cluster; });
        if (it == merged.speakers.end()) {
            merged.speakers.push_back(label);
        } else if (!where[i]) {
            // Its number is another voice's now, and its own voice is in none of them.
            continue;
        } else {
            it->name = label.name;
            it->email = label.email;
            it->source = label.source;
            it->confirmed = label.confirmed;
        }
    }
}

// The names of the folders in `root` that hold the file `mark` (a file, not a link to one).
std::vector<std::string> foldersMarked(const fs::path& root, const char* mark) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code markEc;
        if (fs::is_regular_file(fs::symlink_status(it->path() / mark, markEc)))
            found.push_back(it->path().filename().string());
    }
    return found;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Services of the running application

AppServices AppServices::live() {
    AppServices s;
    s.now = [] { return sonavel::now(); };
    s.awake = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
    s.clockSynchronized = [] { return wallClockSynchronized(); };
    s.useSoundServer();
    s.askCallsOnWorker = true;
    s.useCloud(Cloud::shared());
    s.prepareWhisper = [] { Engine::shared().prepareWhisper(); };
    s.prepareSpeakers = [] { Engine::shared().prepareSpeakers(); };
    s.finish = [](const Meeting& m, bool retranscribe, bool summarize) {
        return Processor::finish(m, retranscribe, summarize);
    };
    s.learnVoice = [](const SpeakerLabel& label) { return Speakers::learn(label); };
    s.pushVoices = [](const std::vector<VoiceProfile>& profiles) { Mnemar::pushVoices(profiles); };
    s.pullVoices = [] { Mnemar::pullVoices(); };
    s.registerLoginItem = [] { return LoginItem::registerIfNeeded(); };
    s.copyText = [](const std::string&) { return false; };
    s.notifications = std::make_shared<platform::NotificationCenter>();
    s.agenda = std::shared_ptr<Agenda>(&Agenda::shared(), [](Agenda*) {});
    s.store = &Store::shared();
    s.useKnowledgeBase();
    s.settings = &Settings::shared();
    s.defaults = &platform::UserDefaults::standard();
    return s;
}

void AppServices::useKnowledgeBase() {
    exportMeeting = [store = store](const Meeting& m, const std::string& owner, const std::string& email) {
        // The probes for the script's python3 take a while: the user may delete the meeting
        // meanwhile. A file that cannot be read now tells nothing of that.
        return Mnemar::exportMeeting(m, owner, email, [store, id = m.id] {
            return store->meeting(id).has_value() || store->openFailure().has_value();
        });
    };
}

void AppServices::useSoundServer() {
    // The tick asks whether the recorded call app still plays right after it asked which app
    // records, on the same thread: the streams listed for the first answer serve the second, once.
    auto listed = std::make_shared<std::optional<std::vector<AudioProcess>>>();
    activeCallApp = [listed] {
        listed->reset();
        std::vector<AudioProcess> processes = CallDetector::processes();
        auto app = CallDetector::activeCallApp(processes, ::getpid());
        *listed = std::move(processes);
        return app;
    };
    callAppPlays = [listed](const std::string& app) {
        std::optional<std::vector<AudioProcess>> processes = std::exchange(*listed, std::nullopt);
        if (!processes) processes = CallDetector::processes();
        // The detector names the first call app the server lists: the recorded one may still hold
        // its microphone behind it (it opened it again after the other took one), its call going on.
        return CallDetector::playsCallAudio(app, *processes, ::getpid()) ||
               CallDetector::takesInput(app, *processes, ::getpid());
    };
    makeSession = [](const Meeting& meeting) -> std::unique_ptr<RecordingSession> {
        return std::make_unique<Session>(meeting);
    };
    probeSystemAudio = [] { SystemCapture::probe(); };
    microphoneAvailable = [] {
        const auto devices = platform::AudioEngine::inputDevices();
        return std::any_of(devices.begin(), devices.end(), [](const auto& d) { return !d.isMonitor; });
    };
}

void AppServices::useCloud(Cloud& cloud) {
    signedIn = [&cloud] { return cloud.isSignedIn(); };
    syncFull = [&cloud] { cloud.sync().full(); };
    syncPull = [&cloud] { cloud.sync().pull(); };
    watchPulls = [&cloud](QObject* context, std::function<void()> reload) {
        QObject::connect(&cloud, &Cloud::meetingsPulled, context, std::move(reload));
    };
}

// ---------------------------------------------------------------------------------------------
// Construction

AppState& AppState::shared() {
    static AppState* instance = new AppState(AppServices::live());
    return *instance;
}

AppState::AppState(AppServices services, QObject* parent)
    : QObject(parent),
      s_(std::move(services)),
      workers_(std::make_unique<platform::WorkQueue>(4)),
      runners_(std::make_unique<platform::WorkQueue>(4)),
      searcher_(std::make_unique<platform::WorkQueue>()),
      saver_(std::make_unique<platform::WorkQueue>()) {
    installedAt_ = now();
    if (s_.defaults) {
        const auto stored = s_.defaults->object("installedAt");
        std::optional<Date> date;
        if (stored && std::holds_alternative<std::string>(*stored)) date = parseISO8601(std::get<std::string>(*stored));
        // A date still to come was stamped by a clock far ahead at the first start (before a time
        // server set it): kept, it would keep the watchdog from judging any meeting until then.
        if (date && !(*date > installedAt_ && clockSet())) {
            installedAt_ = *date;
        } else {
            s_.defaults->set("installedAt", iso8601String(installedAt_));
        }
    }
}

AppState::~AppState() {
    // Background jobs finish before the state they report to goes away (a drain waits for the
    // edits asked for before it stores its row).
    callAsker_.reset();
    calendarReader_.reset();
    searcher_.reset();
    drainer_.reset();
    runners_.reset();
    workers_.reset();
    saver_.reset();
    if (session_) session_->discard();
}

Date AppState::now() const { return s_.now ? s_.now() : sonavel::now(); }

std::chrono::nanoseconds AppState::awake() const {
    if (s_.awake) return s_.awake();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch());
}

bool AppState::signedIn() const { return s_.signedIn && s_.signedIn(); }

void AppState::background(std::function<void()> work, std::function<void()> then, platform::WorkQueue* queue) {
    ++pending_;
    QPointer<AppState> self(this);
    (queue ? queue : workers_.get())->post([self, work = std::move(work), then = std::move(then)]() mutable {
        try {
            if (work) work();
        } catch (...) {
        }
        // What the work holds goes now, before the main thread lets go of its own copies: the
        // last reference to an object made there (a session) is then dropped there.
        work = nullptr;
        // Back on the main thread; nothing happens there once the model is gone.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, then = std::move(then)] {
                if (!self) return;
                --self->pending_;
                if (then) then();
            },
            Qt::QueuedConnection);
    });
}

void AppState::waitForBackgroundWork() {
    while (pending_ > 0) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

bool AppState::waitForWorkBeforeExit() {
    // While the launch's preparation runs it is one of the pending jobs. The runs of processing are
    // not waited for: a run not yet begun begins no more, and one under way may take hours (a long
    // meeting, many queued behind it); the next start takes both up from the rows left
    // "processing". A stopping recording's drain, which stores its row, is waited for.
    while (pending_ - runJobs_ > (preparingModels_ ? 1 : 0)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    // A discarded recording's folder goes once its tracks are closed.
    while (discardsClosing_->load() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    // What the store refused waits for a tick, and none comes any more: one last try, or a result
    // refused just before room came back is made again (and exported again) at the next start.
    // A file another program held at the last try is waited for once more, as at the quit.
    if (!refusedRows_.empty() || !refusedDeletes_.empty()) s_.store->waitAtNextWrite();
    storeRefusedRows();
    return preparingModels_ || runJobs_ > 0;
}

void AppState::endWithWorkUnderWay(int status) {
    platform::Subprocess::signalRunning(SIGTERM);
    std::fflush(nullptr);
    std::_Exit(status);
}

void AppState::prepareToQuit() {
    quitting_ = true;
    *quit_ = true;
    // The runs asked for behind one under way begin no more: their mark goes on the row for the
    // next start (a run that ends from now on puts it back over its result).
    for (const auto& [id, waiting] : waitingRuns_)
        if (waiting.size() > 1) noteRunWaiting(id);
    // Each run asked for so far is left for the next start, which is not to tell it as cut off by
    // a crash. A recording still running is not marked: the quit cuts it, as a kill would.
    for (const auto& [id, count] : runs_) markLeftAtQuit(id, true);
    for (QTimer* timer : timers_) timer->stop();
    // The calendar reads still out end now: a calendar service that hangs would hold the exit
    // until each of them timed out, minutes, with the windows gone.
    if (s_.agenda) s_.agenda->cancelReads();
    // A recording running at the quit is left to the next start, which processes its tracks from
    // the stored row: the notes typed so far go into that row, the only place it reads them from.
    if (session_) {
        emit recordingEnding(true);
        // A file another program held at the last write is waited for once more: with no later
        // tick, a recording whose row was never stored would have no meeting to recover it by,
        // and the notes typed since the last one stored would be lost.
        s_.store->waitAtNextWrite();
        keepTypedNotes();
        // Nothing records once the app is gone: its "Gravando" notice, with its actions, goes too.
        if (s_.notifications)
            s_.notifications->removeDeliveredNotifications({recordingPrefix + session_->meeting().id});
    }
}

bool AppState::endRecordingAtExit() {
    if (!session_) return false;
    // Blocks while the captures let go of the sound server: the windows are gone already.
    session_->endCaptures();
    if (recordingLock_) recordingLock_->keepInPlace();
    Meeting kept = session_->meeting();
    kept.endedAt = session_->endedAt().value_or(now());
    s_.store->waitAtNextWrite();
    if (!s_.store->save(kept, s_.settings->ownerName(), true))
        refusedRows_.push_back({kept, recordingStored_, false, std::nullopt});
    // The live loop sees the end at once, unless it is in a transcription.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!session_->idle() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The end of the captures took down the warnings that told of the tracks as they recorded;
    // the event loop that would hand that to the notification server has returned.
    Alerts::deliverQueuedNotices();
    return !session_->idle();
}

void AppState::reload() {
    if (!query_.trimmed().isEmpty()) {
        search();
        return;
    }
    ++listing_;  // an answer still on its way is for an older text
    meetings_ = s_.store->list(std::string(), listLimit);
    showUnsaved(meetings_);
    emit meetingsChanged();
}

void AppState::setQuery(const QString& text) {
    query_ = text;
    emit queryChanged();
    search();
}

void AppState::search() {
    const std::uint64_t listing = ++listing_;
    if (searching_) {
        // One search at a time: the latest text is searched when the running one ends.
        searchAgain_ = true;
        return;
    }
    searching_ = true;
    ++pending_;
    QPointer<AppState> self(this);
    searcher_->post([self, listing, store = s_.store, query = query_.toStdString()] {
        auto found = std::make_shared<std::vector<Meeting>>();
        try {
            *found = store->list(query, listLimit);
        } catch (...) {
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, listing, found] {
                if (!self) return;
                --self->pending_;
                self->searching_ = false;
                if (self->searchAgain_) {
                    self->searchAgain_ = false;
                    self->search();
                } else if (listing == self->listing_) {
                    self->showUnsaved(*found);
                    self->meetings_ = std::move(*found);
                    emit self->meetingsChanged();
                }
            },
            Qt::QueuedConnection);
    });
}

void AppState::setEngineStatus(const QString& status) {
    engineStatus_ = status;
    emit engineStatusChanged();
}

void AppState::setModelProgress(std::optional<double> progress) {
    modelProgress_ = progress;
    emit modelProgressChanged();
}

void AppState::post(const std::string& title, const std::string& body, const std::string& identifier,
                    const std::string& category, bool sound) {
    if (!s_.notifications) return;
    platform::NotificationRequest request;
    request.identifier = identifier.empty() ? UUID().uuidString() : identifier;
    request.title = shownPart(title, noticeHeadCharacters);
    request.body = shownPart(body, noticeBodyCharacters);
    request.categoryIdentifier = category;
    request.sound = sound;
    s_.notifications->add(request);
}

void AppState::postRecordingNotice(bool sound) {
    if (!session_) return;
    const Meeting m = session_->meeting();
    post("Gravando: " + m.title, "Toque em Copiar aviso para avisar a turma no chat.", recordingPrefix + m.id,
         recordingCategory, sound);
}

// ---------------------------------------------------------------------------------------------
// Boot, permissions, the call tick

void AppState::boot() {
    if (booted_) return;
    booted_ = true;

    if (s_.notifications) {
        Alerts::setup(s_.notifications, s_.settings->onboarded());
        connect(s_.notifications.get(), &platform::NotificationCenter::actionInvoked, this,
                [this](const QString& identifier, const QString& action) {
                    handleNotificationAction(identifier.toStdString(), action.toStdString());
                });
        // A notification service that restarts during a call (a crash of the desktop's shell, the
        // user restarting it) takes the recording's notice with it, and with it the way to copy
        // the notice or stop and delete from there: the new one shows it again, without a sound
        // this time. One that was not there at the start (a login still bringing up the desktop)
        // shows it too.
        connect(s_.notifications.get(), &platform::NotificationCenter::serviceStarted, this, [this] {
            if (!quitting_) postRecordingNotice(false);
        });
    }

    // Before anything is saved: the cloud account is up, so the sync hears of every change, and
    // each pull that brought meetings reloads the list.
    if (s_.watchPulls) s_.watchPulls(this, [this] { reload(); });

    outsideWritesSeen_ = s_.store->outsideWrites();
    reload();
    // A database that does not open (damaged, restored badly) lists nothing, and one open for
    // reading only keeps no new meeting; the user is told why. The file is left as it is.
    if (const std::optional<std::string> failure = s_.store->openFailure())
        Alerts::failure("Problema no banco de dados",
                        *failure + ". O arquivo não foi alterado e nenhuma gravação foi apagada.");
    // Settings edited by hand into a file that is not JSON are not in force: said, not ignored.
    if (const std::optional<std::string> problem = s_.settings->fileProblem())
        Alerts::failure("Problema nos ajustes", *problem);
    // A change that cannot be kept in the file holds only until the app closes: said, not lost
    // without a word (a finished onboarding would come back at every start).
    s_.settings->setOnSaveFailure([](const std::string& why) { Alerts::failure("Problema nos ajustes", why); });

    QPointer<AppState> self(this);
    Engine::setOnStatus([self](const std::string& status, std::optional<double> progress) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, status, progress] {
                if (!self) return;
                self->setEngineStatus(QString::fromStdString(status));
                self->setModelProgress(progress);
            },
            Qt::QueuedConnection);
    });

    // A preparation that a transcription started (the models were missing at launch, or came
    // later) ends without a caller to report it: the status would stay on its download forever.
    Engine::setOnPrepared([self](bool loaded) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, loaded] {
                if (self) self->preparationEnded(loaded);
            },
            Qt::QueuedConnection);
    });

    if (s_.settings->onboarded()) permissionsDone();

    prepareModels();

    recoverInterrupted();

    const std::pair<int, std::function<void()>> schedule[] = {
        {tickMilliseconds, [this] { tick(); }},
        {watchdogMilliseconds, [this] { watchdog(); }},
        {retentionMilliseconds, [this] { retention(); }},
        {pullMilliseconds, [this] { background(s_.syncPull); }},
    };
    for (const auto& [interval, fire] : schedule) {
        auto* timer = new QTimer(this);
        timer->setInterval(interval);
        connect(timer, &QTimer::timeout, this, fire);
        timer->start();
        timers_.push_back(timer);
    }

    if (signedIn()) background(s_.syncFull);

    retention();
}

void AppState::prepareModels() {
    preparingModels_ = true;
    auto failure = std::make_shared<std::optional<std::string>>();
    background(
        [failure, prepareWhisper = s_.prepareWhisper, prepareSpeakers = s_.prepareSpeakers] {
            try {
                if (prepareWhisper) prepareWhisper();
                if (prepareSpeakers) prepareSpeakers();
            } catch (const std::exception& e) {
                *failure = describeFailure(e);
            } catch (...) {
                *failure = std::string("erro desconhecido");
            }
        },
        [this, failure] {
            preparingModels_ = false;
            if (!*failure) {
                if (Engine::hasOnStatus()) Engine::status(readyStatus, 1.0);
                setEngineStatus(QString::fromUtf8(readyStatus));
                setModelProgress(1.0);
            } else {
                setEngineStatus(QString::fromUtf8(failedStatus));
                Alerts::failure("Modelos de transcrição não carregaram", **failure);
            }
        });
}

void AppState::preparationEnded(bool loaded) {
    // The launch's preparation (or one resumed here) is under way: its own end tells the status.
    if (preparingModels_ || quitting_) return;
    if (!loaded) {
        // The failure itself reached the user through the transcription or processing that met it.
        setEngineStatus(QString::fromUtf8(failedStatus));
        return;
    }
    // A model came in after all (the network is back): the rest of the launch's preparation goes
    // on from there, so the status ends ready, or says what is still missing.
    prepareModels();
}

void AppState::permissionsDone() {
    if (s_.registerLoginItem) (void)s_.registerLoginItem();
    if (s_.notifications) s_.notifications->requestAuthorization({});

    if (s_.agenda) {
        auto agenda = s_.agenda;
        // None: the request got no answer (cut short at the quit), which refuses nothing.
        auto granted = std::make_shared<std::optional<bool>>();
        background([agenda, granted] { *granted = agenda->store().requestFullAccessToEvents(); },
                   [agenda, granted] {
                       if (!*granted) return;
                       agenda->setGranted(**granted);
                       if (!**granted)
                           Alerts::failure("Sem acesso à agenda",
                                           "Libere a agenda para o Sonavel: verifique se o serviço de agenda do "
                                           "desktop (evolution-data-server) está instalado e em execução.");
                   });
    }
    background([mic = s_.microphoneAvailable] {
        // No sound server answering is no microphone either.
        bool available = true;
        try {
            available = !mic || mic();
        } catch (const std::exception&) {
            available = false;
        }
        if (!available)
            Alerts::failure("Sem acesso ao microfone",
                            "Libere o microfone para o Sonavel nas configurações de som do sistema "
                            "(PulseAudio ou PipeWire) e verifique se há uma entrada de áudio.");
    });
    background(s_.probeSystemAudio);
    background(s_.pullVoices);
}

void AppState::keepTypedNotes() {
    if (!session_) return;
    const Meeting running = session_->meeting();
    if (!recordingStored_) {
        // The store refused the row when the recording began (a disk full for a moment, the
        // database held elsewhere): until it takes it, a crash would leave the tracks with no
        // meeting to recover them by.
        if (!s_.store->save(running, s_.settings->ownerName(), true)) return;
        recordingStored_ = true;
        markUnstoredRow(running.id, nullptr);
        notesKept_ = running.notes;
        reload();
        return;
    }
    if (running.notes == notesKept_) return;
    // Onto the stored row, so that what else was saved to it meanwhile stays; a meeting deleted
    // meanwhile is not brought back.
    const bool kept = s_.store->update(running.id, [&](Meeting& stored) {
        if (stored.status != MeetingStatus::recording) return false;
        stored.notes = running.notes;
        return true;
    });
    if (kept) notesKept_ = running.notes;
}

std::optional<AppState::RefusedRow> AppState::refusedResult(Store& store, const Meeting& result) {
    std::optional<Meeting> meant = Processor::refusedResult(result);
    if (!meant) return std::nullopt;
    std::optional<Meeting> row = store.meeting(result.id);
    return RefusedRow{std::move(*meant), row.has_value(), true, std::move(row)};
}

void AppState::storeRefusedRows() {
    bool resultStored = false;
    std::erase_if(refusedDeletes_, [this, &resultStored](const std::string& id) {
        // The folder goes with the closing of its tracks (see stop()), or went already.
        const bool deleted = s_.store->deleteMeeting(id, true, true);
        resultStored |= deleted;
        return deleted;
    });
    std::erase_if(refusedRows_, [this, &resultStored](const RefusedRow& refused) {
        const Meeting& m = refused.meeting;
        // A run of it under way stores its own result, which holds more than this one.
        if (refused.result && runs_.count(m.id)) return false;
        if (!s_.store->meeting(m.id)) {
            // Deleted since its row was stored: it stays deleted. Never stored: this is its row.
            if (refused.storedBefore) return true;
            const bool saved = s_.store->save(m, s_.settings->ownerName(), true);
            if (saved) markUnstoredRow(m.id, nullptr);
            resultStored |= saved && refused.result;
            return saved;
        }
        // Onto the stored row, and only while nothing else took the meeting up: a run that stored
        // its processing holds more than this.
        bool later = false;
        const bool stored = s_.store->update(m.id, [&](Meeting& row) {
            if (refused.result) {
                // Only while the row still shows the run under way: nothing else finished it since.
                later = !isInterrupted(row.status);
                if (later) return false;
                Meeting result = m;
                if (refused.rowThen) keepEditsSince(*refused.rowThen, row, result);
                row = std::move(result);
                return true;
            }
            later = row.status != MeetingStatus::recording;
            if (later) return false;
            row.notes = m.notes;
            row.endedAt = m.endedAt;
            return true;
        });
        resultStored |= stored && refused.result;
        return stored || later;
    });
    // The list shows the meeting finished, not "processing", and no longer the discarded one.
    if (resultStored) reload();
}

AppState::CallAnswer AppState::askCalls(const std::function<std::optional<std::string>()>& activeCallApp,
                                        const std::function<bool(const std::string&)>& callAppPlays,
                                        const std::optional<std::string>& recordedApp) {
    CallAnswer answer;
    try {
        answer.app = activeCallApp ? activeCallApp() : std::nullopt;
        answer.answered = true;
    } catch (...) {
        // Whatever it throws is no answer; the check must stay free to ask at the next tick.
        return answer;
    }
    if (recordedApp && callAppPlays && answer.app != recordedApp) {
        answer.playsAsked = true;
        try {
            answer.plays = callAppPlays(*recordedApp);
        } catch (...) {
        }
    }
    return answer;
}

void AppState::tick() {
    // The notes typed during the call reach the stored row within a tick: a crash, a kill or a
    // power cut in the middle of the call leaves them with the tracks for the recovery.
    keepTypedNotes();
    storeRefusedRows();
    // A meeting another process held at the start (the app quitting as this one opened) is
    // taken up once it lets go.
    recoverLetGo();
    // Another process wrote the file: the command line stored its meeting, or finished one, or an
    // app quitting as this one opened finished the run it held. The list shows what the file
    // holds now, not a meeting missing or "processing" with nothing running.
    // A store busy with a write is asked again at the next tick.
    if (const std::optional<std::uint64_t> outside = s_.store->outsideWrites();
        outside && outside != outsideWritesSeen_) {
        const bool seenBefore = outsideWritesSeen_.has_value();
        outsideWritesSeen_ = outside;
        if (seenBefore) reload();
    }
    // A meeting folder deleted during the call gets its tracks back from the writers; its
    // recording lock comes back with them, or another start of the app would take the recording
    // for one cut short and process it under the writers.
    if (recordingLock_) {
        recordingLock_->keepInPlace();
        // For the recovery after a crash: the tracks miss a sleep, and the files' times follow a
        // wall clock that may have been set since the start.
        if (session_)
            if (const std::optional<double> ran = session_->ranSeconds()) (void)recordingLock_->noteRecorded(*ran);
    }
    const Date t = now();
    // A time server has just set the clock: what was recorded before it is aged from now on, also
    // by a later start whose clock no time server has set yet.
    const bool set = clockSet();
    if (set && !clockSetSeen_) s_.store->clockSet(t);
    clockSetSeen_ = set;
    const std::chrono::nanoseconds up = awake();
    // Whether the recorded call app still plays is asked from the same listing, for that app.
    std::optional<std::string> recordedApp;
    if (session_) {
        const Meeting m = session_->meeting();
        if (m.app && *m.app != "manual") recordedApp = m.app;
    }
    if (!s_.askCallsOnWorker) {
        judgeCalls(askCalls(s_.activeCallApp, s_.callAppPlays, recordedApp), t, up);
        return;
    }
    if (checkingCall_ || quitting_) return;
    checkingCall_ = true;
    ++pending_;
    if (!callAsker_) callAsker_ = std::make_unique<platform::WorkQueue>();
    const std::string askedFor = session_ ? session_->meeting().id : std::string();
    QPointer<AppState> self(this);
    // Made here: on the worker nothing but the questions may fail, and askCalls takes any failure
    // of theirs for no answer. The answer always comes back, and with it the check's busy mark.
    auto answer = std::make_shared<CallAnswer>();
    callAsker_->post([self, t, up, askedFor, recordedApp, answer, activeCallApp = s_.activeCallApp,
                      callAppPlays = s_.callAppPlays] {
        *answer = askCalls(activeCallApp, callAppPlays, recordedApp);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, t, up, askedFor, answer] {
                if (!self) return;
                --self->pending_;
                self->checkingCall_ = false;
                // An answer about a recording that has ended or been replaced since, or that comes
                // while the app quits (the recording is left to the next start), decides nothing.
                const std::string now = self->session_ ? self->session_->meeting().id : std::string();
                if (self->quitting_ || now != askedFor) return;
                self->judgeCalls(*answer, t, up);
            },
            Qt::QueuedConnection);
    });
}

void AppState::judgeCalls(const CallAnswer& answer, Date t, std::chrono::nanoseconds up) {
    if (hearsCalls_ != answer.answered) {
        hearsCalls_ = answer.answered;
        emit hearsCallsChanged();
    }
    if (!answer.answered) {
        // The sound server did not answer (hung, or restarting): no sign that the call ended. Only
        // the time it says that no call app records counts as quiet; nothing starts meanwhile.
        if (session_) lastCallAwake_ = up;
        return;
    }
    const std::optional<std::string>& app = answer.app;
    // Whether the recorded call app is still in its call (it plays, or records behind the app
    // named); true when the server does not answer.
    const bool recordingAppPlays = answer.playsAsked && answer.plays.value_or(true);
    if (app) {
        lastCallSeen_ = t;
        lastCallAwake_ = up;
    } else if (session_ && answer.playsAsked) {
        // A call app may let the microphone go while the user is muted (Firefox does) and the call
        // goes on: while the app that started the recording still plays the call's sound, the
        // call is not over. An output it only keeps open, silent, does not count.
        if (!answer.plays) {
            lastCallAwake_ = up;  // no answer: no sign that the call ended, as above
        } else if (*answer.plays) {
            const std::optional<double> quiet = session_->callQuietSeconds();
            if (!quiet || *quiet <= s_.settings->stopAfterSeconds()) lastCallAwake_ = up;
        }
    }
    // The quiet is counted in time awake: a laptop that slept through part of the call does not
    // end the recording at the first tick after it wakes, before the call app has its audio back,
    // and a wall clock set back does not keep a recording going after the call ended.
    const bool quietLongEnough =
        !app && (!lastCallAwake_ || std::chrono::duration<double>(up - *lastCallAwake_).count() >
                                        s_.settings->stopAfterSeconds());

    if (session_) {
        const Meeting m = session_->meeting();
        if (m.app && *m.app == "manual") return;
        if (app && m.app && *app != *m.app && !recordingAppPlays) {
            // Another call app takes the microphone while the one recorded has left its call (it
            // neither records nor plays): the next meeting, joined within the quiet the first one
            // is given. It is a recording of its own, not the rest of the first one, which would
            // carry its title, attendees and notes.
            stop(false);
            suppressedUntilCallEnds_ = false;
            if (s_.settings->autoRecord() && s_.settings->onboarded() && signedIn()) start(*app);
            return;
        }
        if (quietLongEnough) {
            stop(false);
            // The call ended that long ago: nothing is left to hold back, and a call that begins
            // at the next tick (the next meeting joined right after) is a new recording. Held
            // back, it would go unrecorded for as long as it lasts.
            suppressedUntilCallEnds_ = false;
        }
        return;
    }
    if (quietLongEnough) {
        suppressedUntilCallEnds_ = false;
        return;
    }
    if (app && s_.settings->autoRecord() && s_.settings->onboarded() && signedIn() && !suppressedUntilCallEnds_)
        start(*app);
}

// ---------------------------------------------------------------------------------------------
// Starting and stopping

void AppState::start(const std::string& app) {
    if (session_ || quitting_) return;
    if (!signedIn()) {
        post("Entre no Sonavel para gravar", "Abra o Sonavel e entre na sua conta.");
        return;
    }
    const Date t = now();
    std::optional<CalendarEvent> event = currentEvent(t);
    const std::vector<Attendee> attendees = event ? Agenda::attendees(*event) : std::vector<Attendee>{};
    const std::string time = shortTime(t);
    std::string title;
    if (event && event->title) {
        title = *event->title;
    } else if (app == "manual") {
        title = "Gravação " + time;
    } else {
        title = app + " " + time;
    }

    if (Settings::matches(s_.settings->noRecordRules(), title, attendees)) {
        suppressedUntilCallEnds_ = true;
        post("Não gravei", isolated(noticeTitle(title)) + " bate com uma regra de \"não gravar\".");
        return;
    }

    Meeting meeting;
    meeting.id = UUID().lowercaseString();
    meeting.title = title;
    meeting.startedAt = t;
    noteClock(meeting.id);
    meeting.app = app;
    if (event) meeting.eventID = event->identifier;
    meeting.attendees = attendees;
    meeting.status = MeetingStatus::recording;

    // Held while the tracks are written and until their processing holds the meeting.
    std::shared_ptr<MeetingLock> recordingLock;
    if (auto lock = MeetingLock::tryAcquireRecording(meeting.id))
        recordingLock = std::make_shared<MeetingLock>(std::move(*lock));
    std::unique_ptr<RecordingSession> session;
    try {
        if (!s_.makeSession) throw std::runtime_error("a gravação não está disponível");
        session = s_.makeSession(meeting);
        if (!session) throw std::runtime_error("a gravação não está disponível");
        session->start();
    } catch (const std::exception& e) {
        suppressedUntilCallEnds_ = true;
        // Nothing was recorded and nothing stored: the folder made for the tracks (empty ones, or
        // one cut short on a full disk) goes too, or every call that cannot be recorded leaves one.
        session.reset();
        recordingLock.reset();
        s_.store->removeFolder(meeting.id);
        Alerts::failure("Não consegui gravar " + title, describeFailure(e));
        return;
    }

    session_ = std::move(session);
    notesKept_ = meeting.notes;
    recordingLock_ = std::move(recordingLock);
    lastCallSeen_ = t;
    lastCallAwake_ = awake();
    if (Session* live = session_->session()) {
        // A track that can no longer be written ends the recording; what is on disk is kept and
        // processed. The signal comes from the session's loop thread and is handled here.
        connect(live, &Session::recordingFailed, this, [this, id = meeting.id] {
            if (session_ && session_->meeting().id == id) stop(false);
        });
    }
    emit sessionChanged();
    if (s_.showPill) s_.showPill(*session_);
    if (s_.notifications) s_.notifications->requestAuthorization({});
    recordingStored_ = s_.store->save(meeting, s_.settings->ownerName(), true);
    if (!recordingStored_) markUnstoredRow(meeting.id, &meeting);
    reload();
    postRecordingNotice(true);
}

namespace {
// A calendar that answers reads in milliseconds; one still starting at login, in a second or two.
constexpr auto calendarWait = std::chrono::seconds(2);
}  // namespace

struct AppState::CalendarRead {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::optional<CalendarEvent> event;
};

std::optional<CalendarEvent> AppState::currentEvent(Date t) {
    if (!s_.agenda) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + calendarWait;
    const auto answeredInTime = [until](CalendarRead& read) {
        std::unique_lock lock(read.mutex);
        return read.answered.wait_until(lock, until, [&] { return read.done; });
    };
    // The recording goes on with its own title, as without calendar access.
    const auto withoutEvent = [] {
        appLog().error("the calendar did not answer in time: the recording starts without its event");
        return std::nullopt;
    };
    // A read an earlier start gave up on holds the calendar (its reads go one at a time): while
    // it waits on the service, so would this one.
    if (calendarRead_ && !answeredInTime(*calendarRead_)) return withoutEvent();
    calendarRead_.reset();
    auto read = std::make_shared<CalendarRead>();
    if (!calendarReader_) calendarReader_ = std::make_unique<platform::WorkQueue>();
    calendarReader_->post([read, agenda = s_.agenda, t] {
        std::optional<CalendarEvent> event;
        try {
            // A service still starting when access was asked (a call under way at login), or
            // started since, gives the recording its event.
            agenda->askAgainIfRefused();
            event = agenda->current(t);
        } catch (...) {
        }
        std::lock_guard lock(read->mutex);
        read->event = std::move(event);
        read->done = true;
        read->answered.notify_all();
    });
    if (!answeredInTime(*read)) {
        calendarRead_ = std::move(read);
        return withoutEvent();
    }
    return std::move(read->event);
}

void AppState::stop(bool discard) {
    if (!session_) return;
    emit recordingEnding(!discard);
    std::shared_ptr<RecordingSession> session(std::move(session_));
    session_.reset();
    std::shared_ptr<MeetingLock> recordingLock = std::move(recordingLock_);
    recordingLock_.reset();
    emit sessionChanged();
    if (s_.hidePill) s_.hidePill();
    suppressedUntilCallEnds_ = true;
    const Meeting meeting = session->meeting();
    if (s_.notifications) s_.notifications->removeDeliveredNotifications({recordingPrefix + meeting.id});

    if (discard) {
        // The row goes now. The folder goes once both tracks are closed (removed before, the
        // closing would put them back), and the captures let go of the sound server off the main
        // thread: one that hangs would hold the window. Should the app end before, the mark left
        // in the folder has the next start remove it. The user asked for this recording not to be
        // kept: its audio goes even when the store could not remove its row. The session is let
        // go once its live loop, maybe in a transcription, has ended.
        const std::string id = meeting.id;
        // Made fresh: a link at its name (a synced folder, another program) is replaced, never
        // written through.
        if (const auto folder = Paths::meetingFolderInside(Paths::support() / "meetings", id))
            (void)platform::replaceFile(*folder / Paths::discardedMark, "");
        if (!s_.store->deleteMeeting(id, true, true)) refusedDeletes_.push_back(id);
        ++*discardsClosing_;
        session->discardSoon([store = s_.store, id, recordingLock, closing = discardsClosing_]() mutable {
            store->removeFolder(id);
            recordingLock.reset();
            --*closing;
        });
        recordingLock.reset();
        reload();
        post("Gravação apagada", noticeTitle(meeting.title));
        retire(std::move(session));
        return;
    }

    // The recording ends now, however busy the workers are; only the drain and the processing
    // wait for a worker. The captures let go of the sound server off the main thread: one that
    // hangs would hold the window and the tray for as long as its requests may wait.
    // Closing puts back the tracks of a folder deleted meanwhile: the lock comes back too.
    session->endCapturesSoon([recordingLock] {
        if (recordingLock) recordingLock->keepInPlace();
    });
    // The drain may wait long for the engine (an earlier meeting in processing). Until it ends the
    // stored row is what a process ended meanwhile (a logout) leaves to the next launch, and what
    // the list shows: it keeps the typed notes and the end now. What the user edits there meanwhile
    // is kept, and a meeting they delete stays deleted.
    Meeting kept = session->meeting();
    kept.endedAt = session->endedAt().value_or(now());
    if (!s_.store->save(kept, s_.settings->ownerName(), true))
        refusedRows_.push_back({kept, recordingStored_, false, std::nullopt});
    reload();
    auto finished = std::make_shared<std::optional<Meeting>>();
    auto stored = std::make_shared<bool>(false);
    std::optional<Meeting> before = s_.store->meeting(meeting.id);
    if (!drainer_) drainer_ = std::make_unique<platform::WorkQueue>();
    draining_.insert(meeting.id);
    background(
        [session, finished, stored, before = std::move(before), store = s_.store, owner = s_.settings->ownerName(),
         saver = saver_.get()] {
            Meeting result = session->stop();
            // The edits the user made meanwhile are in the row read below, and so in the result.
            saver->waitUntilIdle();
            if (before) {
                // The edits are read from the row inside the write: one stored in between is kept.
                *stored = store->update(result.id, [&](Meeting& current) {
                    layOverRow(*before, current, result);
                    return true;
                });
                if (!*stored && !store->meeting(result.id)) return;
            } else {
                *stored = store->save(result, owner, true);
                if (*stored) markUnstoredRow(result.id, nullptr);
            }
            *finished = std::move(result);
        },
        // The session is let go here, on the main thread, where it was made.
        [this, id = meeting.id, session, finished, stored, recordingLock]() mutable {
            session.reset();
            draining_.erase(id);
            // Deleted by the user while its tracks were still being closed: the closing put them
            // back into the folder the delete had removed, audio no meeting lists any more.
            if (deletedWhileDraining_.erase(id) && !*finished) s_.store->removeFolder(id);
            if (*finished) runProcess(**finished, true, true, {}, std::move(recordingLock), *stored);
        },
        drainer_.get());
}

void AppState::retire(std::shared_ptr<RecordingSession> session) {
    if (session->idle()) return;
    retired_.push_back(std::move(session));
    if (retired_.size() == 1) QTimer::singleShot(100, this, [this] { reapRetired(); });
}

void AppState::reapRetired() {
    std::erase_if(retired_, [](const std::shared_ptr<RecordingSession>& s) { return s->idle(); });
    if (!retired_.empty()) QTimer::singleShot(100, this, [this] { reapRetired(); });
}

void AppState::stopAndDiscard(const std::string& meetingID) {
    if (!session_ || session_->meeting().id != meetingID) return;
    stop(true);
}

// ---------------------------------------------------------------------------------------------
// Watchdog, recovery, next event

void AppState::watchdog() {
    if (!s_.agenda) return;
    const Date t = now();
    auto events = std::make_shared<std::vector<CalendarEvent>>();
    background(
        [agenda = s_.agenda, events, t] {
            agenda->askAgainIfRefused();
            *events = agenda->events(addSeconds(t, -10'800), t);
        },
        [this, events, t] { judgeMissed(*events, t); });
}

void AppState::judgeMissed(const std::vector<CalendarEvent>& events, Date t) {
    for (const CalendarEvent& event : events) {
        if (event.end >= t) continue;
        if (event.start <= installedAt_) continue;
        if (!Agenda::hasVideo(event)) continue;
        if (!event.attendees || event.attendees->size() < 2) continue;
        if (secondsBetween(event.end, event.start) < 600) continue;
        const std::string key = alertKey(event);
        if (s_.store->alreadyAlerted(key)) continue;

        bool recorded = false;
        for (const Meeting& m : s_.store->overlapping(event.start, event.end)) {
            const Date end = m.endedAt ? *m.endedAt : t;
            if (secondsBetween(end, m.startedAt) > 120) {
                recorded = true;
                break;
            }
        }
        if (!recorded) {
            const std::string title = event.title ? *event.title : "Reunião";
            Alerts::failure("Reunião sem gravação",
                            isolated(noticeTitle(title)) + " (" + shortTime(event.start) +
                                ") terminou e o Sonavel não gravou. Se você participou, algo falhou.");
        }
        (void)s_.store->markAlerted(key);
    }
}

bool AppState::processedHere(const std::string& id) const { return MeetingLock::leftHere(id); }

void AppState::markLeftAtQuit(const std::string& id, bool left) {
    const auto folder = Paths::meetingFolderInside(Paths::support() / "meetings", id);
    if (!folder) return;
    std::error_code ec;
    const fs::path mark = *folder / Paths::leftAtQuitMark;
    if (!left) {
        fs::remove(mark, ec);
        return;
    }
    // Only in a folder already there: one the next start would not look at needs no mark. Not
    // written, the next start tells the run as cut off, as before.
    if (!fs::is_directory(fs::symlink_status(*folder, ec))) return;
    (void)platform::replaceFile(mark, "");
}

bool AppState::leftAtQuit(const std::string& id) {
    const auto folder = Paths::meetingFolderInside(Paths::support() / "meetings", id);
    if (!folder) return false;
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(*folder / Paths::leftAtQuitMark, ec));
}

void AppState::removeDiscarded() {
    for (const std::string& id : foldersMarked(Paths::support() / "meetings", Paths::discardedMark))
        if (!removeDiscarded(id)) discardedHeld_.insert(id);
}

bool AppState::removeDiscarded(const std::string& id) {
    const fs::path root = Paths::support() / "meetings";
    const auto folder = Paths::meetingFolderInside(root, id);
    std::error_code ec;
    // Gone meanwhile (the process that held it removed it), or no longer discarded.
    if (!folder || !fs::exists(fs::symlink_status(*folder / Paths::discardedMark, ec))) return true;
    // Its tracks still being closed by another instance of the app, which removes it.
    auto recording = MeetingLock::tryAcquireRecording(id);
    if (!recording) return false;
    recording->release();
    if (!s_.store->deleteMeeting(id, true, true)) refusedDeletes_.push_back(id);
    s_.store->removeFolder(id);
    return true;
}

void AppState::markUnstoredRow(const std::string& id, const Meeting* m) {
    const auto folder = Paths::meetingFolderInside(Paths::support() / "meetings", id);
    if (!folder) return;
    const fs::path mark = *folder / Paths::unstoredRowMark;
    std::error_code ec;
    if (!m) {
        fs::remove(mark, ec);
        return;
    }
    // The notes typed and the end come with the row once the store takes it; until then this is
    // what the start knew. A disk too full even for this leaves the recording as before.
    platform::FileReplacing options;
    options.mode = 0600;
    if (const auto failure = platform::replaceFile(mark, m->toJSON(), options))
        appLog().error("não consegui guardar a reunião " + id + " ao lado das faixas: " +
                       std::strerror(failure->code));
}

void AppState::adoptUnstoredRows() {
    for (const std::string& id : foldersMarked(Paths::support() / "meetings", Paths::unstoredRowMark))
        if (!adoptUnstoredRow(id)) unstoredHeld_.insert(id);
}

bool AppState::adoptUnstoredRow(const std::string& id) {
    const fs::path root = Paths::support() / "meetings";
    const auto folder = Paths::meetingFolderInside(root, id);
    if (!folder) return true;
    std::error_code ec;
    const fs::path mark = *folder / Paths::unstoredRowMark;
    // Discarded, or its folder gone since.
    if (fs::exists(fs::symlink_status(*folder / Paths::discardedMark, ec)) || !fs::is_directory(*folder, ec))
        return true;
    // Still recording in another process (one ending as this one starts): it may store the row yet.
    auto recording = MeetingLock::tryAcquireRecording(id);
    if (!recording) return false;
    if (s_.store->meeting(id)) {
        fs::remove(mark, ec);
        return true;
    }
    const std::optional<std::string> text = platform::readRegularFile(mark, 1 << 20);
    if (!text) return true;
    Meeting m;
    try {
        m = Meeting::fromJSON(*text);
    } catch (const std::exception& e) {
        appLog().error("a reunião guardada ao lado das faixas de " + id + " não se lê: " + e.what());
        return true;
    }
    // Only what this folder's recording wrote: another meeting's row is never made from it.
    if (m.id != id || m.status != MeetingStatus::recording) return true;
    if (!s_.store->save(m, s_.settings->ownerName(), true)) return true;
    fs::remove(mark, ec);
    return true;
}

void AppState::recoverInterrupted() {
    // A discarded recording is no interrupted one.
    removeDiscarded();
    adoptUnstoredRows();
    const Date t = now();
    // However old: a run the user asked for on an older meeting ("Reprocessar tudo" from a search)
    // and cut off stores "processing" like any other, and nothing else would ever end it. Those of
    // other machines are left alone by `recover`.
    for (const Meeting& m : s_.store->interrupted()) {
        if (recover(m, t) == Recovery::held) heldAtStart_.insert(m.id);
    }
}

void AppState::recoverLetGo() {
    // A process that was closing a discarded recording's tracks at the start may have ended
    // before it removed them: the audio the user asked to be thrown away goes now, not at the
    // next launch.
    std::erase_if(discardedHeld_, [this](const std::string& id) { return removeDiscarded(id); });
    // Stored now, the row is an interrupted meeting like any other, taken up below.
    std::erase_if(unstoredHeld_, [this](const std::string& id) {
        if (!adoptUnstoredRow(id)) return false;
        heldAtStart_.insert(id);
        return true;
    });
    if (heldAtStart_.empty()) return;
    const Date t = now();
    std::erase_if(heldAtStart_, [&](const std::string& id) {
        if (runs_.count(id)) return true;  // taken up here meanwhile
        const std::optional<Meeting> m = s_.store->meeting(id);
        // Finished by the process that held it, or deleted.
        if (!m || !isInterrupted(m->status)) return true;
        return recover(*m, t) != Recovery::held;
    });
}

AppState::Recovery AppState::recover(const Meeting& m, Date t) {
    // Only a meeting recorded here has its tracks here. One pulled from another machine in
    // the middle of its processing is that machine's to finish: processing it here would fail
    // and, as the newer copy, replace the finished meeting everywhere. A meeting without
    // tracks that was recorded or processed here (notes made again after its audio went)
    // left its lock file in its folder: it is finished here, or it stays "processing" for ever.
    // A pulled copy carries the pull's mark that its tracks are not here (`audioDeleted`); one
    // without that mark had its tracks here when it was stored, so its whole folder was removed
    // since (by hand, after a kill mid-run): taken up, it ends with the reason rather than
    // "processing" for ever.
    const bool tracksHere = s_.store->hasTracks(m.id);
    if (!tracksHere && !processedHere(m.id) && m.audioDeleted) return Recovery::leftAlone;
    // The command line may be processing this meeting right now: leave it to that process.
    // Still being recorded, by this process or another (a second start of the app): its
    // tracks are being written.
    auto recording = MeetingLock::tryAcquireRecording(m.id);
    if (!recording) return Recovery::held;
    auto lock = MeetingLock::tryAcquire(m.id);
    if (!lock) return Recovery::held;
    // Read again under the locks: a run of another process (the app quitting, the command line)
    // may have ended between the reading of the list and now, and finished the meeting.
    const std::optional<Meeting> current = s_.store->meeting(m.id);
    if (!current || !isInterrupted(current->status)) return Recovery::leftAlone;
    recording->release();
    Meeting copy = *current;
    const std::optional<Date> trackEnd = Processor::completeCutTracks(copy);
    if (!copy.endedAt) copy.endedAt = trackEnd.value_or(t);
    // A run the user's quit left for now is no interruption: nothing was cut that was not meant to
    // be, and with many queued the alerts would be one per meeting.
    if (!leftAtQuit(m.id))
        Alerts::failure("Gravação interrompida: " + m.title, "O app fechou no meio. Vou transcrever o que ficou salvo.");
    auto held = std::make_shared<MeetingLock>(std::move(*lock));
    beginRun(copy.id);
    reload();
    // Without tracks there is nothing to transcribe again: the transcript it has is kept.
    const bool retranscribe = tracksHere || copy.segments.empty();
    auto refused = std::make_shared<std::optional<RefusedRow>>();
    ++runJobs_;
    background(
        [held, copy, retranscribe, refused, finish = s_.finish, store = s_.store, quit = quit_] {
            // Not begun before the quit: the row still shows it cut off, for the next start.
            if (*quit) return;
            // The run may have waited its turn behind others (many meetings cut off at once): one
            // the user deleted meanwhile stays deleted, and what they typed into one is kept.
            std::optional<Meeting> input = store->meeting(copy.id);
            if (!input) return;
            if (!input->endedAt) input->endedAt = copy.endedAt;
            Processor::takingUpCutRun(copy.id);
            *refused = refusedResult(*store, finish(*input, retranscribe, true));
        },
        [this, id = copy.id, held, refused]() mutable {
            --runJobs_;
            held.reset();
            if (*refused) refusedRows_.push_back(std::move(**refused));
            endRun(id);
            reload();
        },
        runners_.get());
    return Recovery::started;
}

namespace {

std::optional<NextEvent> nextEventOf(Agenda& agenda, Date t) {
    const Date from = addSeconds(t, -300);
    std::optional<CalendarEvent> best;
    for (const CalendarEvent& event : agenda.events(from, addSeconds(t, 43'200))) {
        if (!(event.start > from) || !Agenda::hasVideo(event)) continue;
        if (!best || event.start < best->start) best = event;
    }
    if (!best) return std::nullopt;
    return NextEvent{best->title ? *best->title : "Reunião", best->start};
}

}  // namespace

std::optional<NextEvent> AppState::nextEvent() {
    if (!s_.agenda) return std::nullopt;
    return nextEventOf(*s_.agenda, now());
}

void AppState::refreshNextEvent() {
    if (!s_.agenda || readingNextEvent_) return;
    // The panel asks at each of its refreshes; the line it shows needs no fresher answer, unless
    // the wall clock moved on meanwhile: the machine slept (the awake clock stood still), and the
    // call read before it may have begun and ended since.
    const ClockReading reading{awake(), now()};
    if (lastNextEventRead_ && reading.awake - lastNextEventRead_->awake < std::chrono::seconds(20) &&
        std::chrono::abs(reading.wall - lastNextEventRead_->wall) < std::chrono::seconds(20))
        return;
    lastNextEventRead_ = reading;
    readingNextEvent_ = true;
    auto found = std::make_shared<std::optional<NextEvent>>();
    auto answered = std::make_shared<bool>(false);
    auto failed = std::make_shared<bool>(false);
    background(
        [agenda = s_.agenda, found, answered, failed, t = now()] {
            agenda->askAgainIfRefused();
            try {
                *found = nextEventOf(*agenda, t);
                *answered = true;
            } catch (const platform::CalendarStore::Unanswered&) {
                *failed = true;
            }
        },
        [this, found, answered, failed] {
            readingNextEvent_ = false;
            // A read with no answer (the quit cut it short, or the calendar service failed it)
            // says nothing of the calendar: the line shown stays. One cut short is asked again at
            // the next refresh; a failed one, like an answer, not before its 20 s are out: the
            // panel refreshes at every step of a model download.
            if (!*answered) {
                if (!*failed) lastNextEventRead_.reset();
                return;
            }
            const bool changed = found->has_value() != upcoming_.has_value() ||
                                 (*found && (*found)->title != upcoming_->title) ||
                                 (*found && (*found)->start != upcoming_->start);
            upcoming_ = *found;
            if (changed) emit nextEventChanged();
        });
}

// ---------------------------------------------------------------------------------------------
// Meeting actions

void AppState::process(const Meeting& meeting, bool retranscribe, bool summarize, std::function<void()> done) {
    runProcess(meeting, retranscribe, summarize, std::move(done), nullptr, false);
}

void AppState::retry(const Meeting& meeting) {
    // Tracks removed by hand fail a new transcription the same way at every try, while the
    // transcript the meeting has is still there for its notes.
    process(meeting, !Processor::missingAudio(meeting, *s_.store), true);
}

void AppState::runProcess(const Meeting& meeting, bool retranscribe, bool summarize, std::function<void()> done,
                          std::shared_ptr<MeetingLock> recording, bool stored) {
    beginRun(meeting.id);
    // The edits asked for before the run ("Salvar e refazer as notas") are in the row it reads.
    waitForSaves();
    reload();
    // The row the copy was taken from: what the copy differs in from it is the user's edit.
    std::optional<Meeting> before = s_.store->meeting(meeting.id);
    if (stored && !before) {
        // Deleted since its row was stored (the user, between a recording's drain and this): it
        // stays deleted, and no lock makes its folder again.
        endRun(meeting.id);
        reload();
        if (done) done();
        return;
    }
    auto run = [this, meeting, before = std::move(before), retranscribe, summarize, done = std::move(done),
                recording] {
        // Taken now when free: while the run waits for a worker, its row reads "processing", and a
        // command line started meanwhile would take the unlocked meeting for one cut off and
        // process it a second time. Not for a meeting deleted while the run waited: taking its
        // lock would make its folder again.
        const bool deleted = before && !s_.store->meeting(meeting.id);
        // The lock the run before this one kept for it: no other process finds the meeting free
        // between the two, takes the first's result for all that was asked, and leaves this one
        // to an app about to quit.
        std::shared_ptr<MeetingLock> handed;
        if (auto kept = handedLocks_.find(meeting.id); kept != handedLocks_.end()) {
            handed = std::move(kept->second);
            handedLocks_.erase(kept);
        }
        auto early = std::make_shared<std::optional<MeetingLock>>(
            deleted  ? std::nullopt
            : handed ? std::optional<MeetingLock>(std::move(*handed))
                     : MeetingLock::tryAcquire(meeting.id));
        handed.reset();
        // Once the lock is taken: its file marks the meeting as processed here, so that the next
        // start takes up a run cut off before it began also on a meeting of another machine
        // (no tracks here; "Refazer as notas" on a meeting pulled from the cloud).
        noteRunWaiting(meeting.id);
        auto kept = std::make_shared<std::shared_ptr<MeetingLock>>();
        std::shared_ptr<std::atomic<int>> asked = runsAsked_[meeting.id];
        auto refused = std::make_shared<std::optional<RefusedRow>>();
        ++runJobs_;
        background(
            [meeting, before, retranscribe, summarize, refused, finish = s_.finish, store = s_.store, recording,
             early, kept, asked, quit = quit_] {
                // Not begun before the quit: its mark leaves the row "processing" for the next start.
                if (*quit) return;
                // Deleted meanwhile: nothing to take, and no folder to make for its lock.
                if (before && !*early && !store->meeting(meeting.id)) return;
                // Else waits while another process (the command line) works on the same meeting.
                MeetingLock lock = *early ? std::move(**early) : MeetingLock::acquire(meeting.id);
                early->reset();
                if (recording) recording->release();
                // A run that ended since the copy was taken stored a newer transcript and speakers:
                // this one starts from the stored row, with the edits the copy carries. A meeting
                // deleted meanwhile is left deleted.
                Meeting input = meeting;
                if (before) {
                    const std::optional<Meeting> stored = store->meeting(meeting.id);
                    if (!stored) return;
                    input = *stored;
                    keepEditsSince(*before, meeting, input);
                    // A title the copy holds and the row did not is one the user typed in the pane
                    // (not yet submitted): it is their name for the meeting, as a submitted one is,
                    // and the notes of this run or a later one do not retitle it.
                    if (meeting.title != before->title && !input.eventID) input.eventID = renamedByUser;
                }
                // What an earlier run left half-way is not this one's to take up.
                Processor::startsOver(meeting.id, *asked <= 1);
                *refused = refusedResult(*store, finish(input, retranscribe, summarize));
                *kept = std::make_shared<MeetingLock>(std::move(lock));
                // A run asked for after this one begins no more once the app quits: its mark,
                // which this result has just written over, goes back for the next start.
                if (*quit && *asked > 1) markRunWaiting(*store, meeting.id);
                // Processing leaves its buffers freed in the arenas of the threads that ran it;
                // handing those pages back keeps the process near its idle size however many
                // meetings it processes.
                platform::releaseFreedMemory();
            },
            [this, id = meeting.id, done, refused, kept] {
                --runJobs_;
                // Held on for the next run of the meeting, if one waits.
                if (*kept && waitingRuns_.count(id) && waitingRuns_[id].size() > 1)
                    handedLocks_[id] = std::move(*kept);
                kept->reset();
                if (*refused) refusedRows_.push_back(std::move(**refused));
                endRun(id);
                reload();
                // Sent with the run's result, whose failed steps are still to be told.
                if (!runs_.count(id) && exportAfterRuns_.erase(id)) {
                    if (std::optional<Meeting> current = s_.store->meeting(id)) exportToMnemar(*current, false);
                }
                if (done) done();
                startNextRun(id);
            },
            runners_.get());
    };
    // The runs of one meeting go one after the other, in the order asked: a later answer is never
    // written over by an earlier one, and waiting runs hold no worker.
    std::shared_ptr<std::atomic<int>>& asked = runsAsked_[meeting.id];
    if (!asked) asked = std::make_shared<std::atomic<int>>(0);
    ++*asked;
    std::deque<std::function<void()>>& waiting = waitingRuns_[meeting.id];
    waiting.push_back(std::move(run));
    if (waiting.size() == 1) {
        waiting.front()();
    } else {
        // The one under way, cut off, is done again whole for this one, never taken up half-way.
        Processor::noteRunQueued(meeting.id);
    }
}

void AppState::noteRunWaiting(const std::string& id) {
    // A run waits for a free worker or for the command line before it stores "processing" itself;
    // a kill meanwhile left the row as finished, and the next start never redid what the user
    // asked for. Only where the next start takes the meeting up: a meeting of another machine
    // (no tracks, never processed here) would show "processing" for ever. Not touched: the mark
    // is this machine's, for no other to see.
    if (!s_.store->hasTracks(id) && !processedHere(id)) return;
    markRunWaiting(*s_.store, id);
}

void AppState::markRunWaiting(Store& store, const std::string& id) {
    (void)store.update(
        id,
        [](Meeting& row) {
            if (isInterrupted(row.status)) return false;
            row.status = MeetingStatus::processing;
            return true;
        },
        false);
}

void AppState::startNextRun(const std::string& id) {
    auto waiting = waitingRuns_.find(id);
    if (waiting == waitingRuns_.end()) return;
    waiting->second.pop_front();
    if (auto asked = runsAsked_.find(id); asked != runsAsked_.end() && --*asked->second <= 0) runsAsked_.erase(asked);
    if (waiting->second.empty()) {
        waitingRuns_.erase(waiting);
        return;
    }
    const std::function<void()> next = waiting->second.front();
    next();
}

void AppState::beginRun(const std::string& id) {
    // Asked for during the quit (a stopping recording's drain ended), it is left for the next start
    // too; asked for while the app goes on, a kill would cut it, and the next start says so.
    markLeftAtQuit(id, quitting_);
    if (++runs_[id] == 1) s_.store->noteRunAskedFor(id, true);
    processing_.insert(id);
    emit processingChanged();
}

void AppState::endRun(const std::string& id) {
    // The id stays in `processing` while another run for the meeting is still under way.
    if (auto run = runs_.find(id); run != runs_.end() && --run->second <= 0) {
        runs_.erase(run);
        processing_.erase(id);
        s_.store->noteRunAskedFor(id, false);
    }
    emit processingChanged();
}

struct AppState::UnsavedEdit {
    Meeting meeting;
    std::optional<Meeting> from;
};

void AppState::saveEdited(const Meeting& meeting, const std::optional<Meeting>& from, std::function<void()> then) {
    auto edit = std::make_shared<const UnsavedEdit>(UnsavedEdit{meeting, from});
    // Until it is stored, the list shows the edit as asked: a pane opened meanwhile (another
    // window, the window opened again) starts from it, and a list read before the write lands (a
    // pull, a search) does not take it back, nor give a pane an older copy to save over it.
    unsaved_.push_back(edit);
    for (Meeting& listed : meetings_)
        if (listed.id == meeting.id) layEdits(listed, meeting, from);
    auto refused = std::make_shared<bool>(false);
    auto saved = std::make_shared<bool>(false);
    auto gone = std::make_shared<bool>(false);
    background(
        [store = s_.store, edit, refused, saved, gone] {
            // Edits are to a stored meeting: one no longer stored was deleted meanwhile (a pane
            // leaving after its meeting was deleted stores what was being typed), and stays deleted.
            // Laid over the row as it is inside the write: what another process (the command line)
            // or a run here stored since the copy was read is kept.
            *saved = store->update(edit->meeting.id, [&](Meeting& row) {
                layEdits(row, edit->meeting, edit->from);
                return true;
            });
            if (!*saved) {
                // Only a row surely gone was deleted: a read that fails too (the file held past the
                // wait) is a write refused, not a meeting deleted elsewhere.
                *gone = store->holdsMeeting(edit->meeting.id) == false;
                *refused = !*gone;
            }
        },
        [this, edit, refused, saved, gone, then = std::move(then)] {
            unsaved_.erase(std::find(unsaved_.begin(), unsaved_.end(), edit));
            // A write refused (the file busy with another process past the wait, a full disk) loses
            // the edit: the user hears of it rather than find the old text back later.
            if (*refused)
                Alerts::failure("Problema ao salvar " + edit->meeting.title,
                                "não consegui salvar a reunião no banco de dados (disco cheio ou sem permissão?)");
            if (*gone && !deletedHere_.count(edit->meeting.id)) keepTypingOfDeleted(edit->meeting, edit->from);
            reload();
            // What follows a stored edit (a named voice learned) does not follow one that is not.
            if (then && *saved) then();
        },
        saver_.get());
}

void AppState::keepTypingOfDeleted(const Meeting& edited, const std::optional<Meeting>& from) {
    // What the user typed into the meeting and had not stored: its title and its notes.
    std::vector<std::string> typed;
    if (from ? edited.title != from->title : false) typed.push_back(edited.title);
    if (from ? edited.notes != from->notes : !edited.notes.empty()) typed.push_back(edited.notes);
    std::string text;
    for (const std::string& piece : typed) {
        if (piece.empty()) continue;
        if (!text.empty()) text += "\n\n";
        text += piece;
    }
    if (text.empty()) return;
    // Deleted on another machine (a pull) or by another program while the user typed in it: the
    // typing has no meeting to go into. It goes to the clipboard, and the user is told, rather
    // than lost without a word.
    const bool copied = s_.copyText && s_.copyText(text);
    const std::string title = from ? from->title : edited.title;
    Alerts::failure("Não guardei o que você digitou em " + title,
                    copied ? "a reunião foi apagada enquanto você digitava (em outro computador ou por outro programa); "
                             "o que você digitou está na área de transferência"
                           : "a reunião foi apagada enquanto você digitava (em outro computador ou por outro programa)");
}

void AppState::showUnsaved(std::vector<Meeting>& listed) const {
    for (const auto& edit : unsaved_)
        for (Meeting& m : listed)
            if (m.id == edit->meeting.id) layEdits(m, edit->meeting, edit->from);
}

void AppState::waitForSaves() { saver_->waitUntilIdle(); }

void AppState::exportToMnemar(const Meeting& meeting, bool clearsError) {
    auto exported = std::make_shared<bool>(false);
    auto kept = std::make_shared<bool>(true);
    auto gone = std::make_shared<bool>(false);
    auto message = std::make_shared<std::string>();
    auto title = std::make_shared<std::string>(meeting.title);
    // The row the copy was taken from: what the copy differs in from it is the user's edit.
    std::optional<Meeting> before = s_.store->meeting(meeting.id);
    auto begin = [this, meeting, before = std::move(before), clearsError, exported, kept, gone, message, title] {
        background(
            [meeting, before, clearsError, exported, kept, gone, message, title, store = s_.store,
             exportMeeting = s_.exportMeeting, owner = s_.settings->ownerName(), email = s_.settings->ownerEmail(),
             clock = s_.now, saver = saver_.get()] {
                // The export may have waited long for its turn (a day's meetings being processed, an
                // export of it still running): one deleted meanwhile goes into no knowledge base, and
                // one edited meanwhile goes as it is now, with the copy's own edits, those still
                // being written included.
                Meeting sent = meeting;
                if (before) {
                    saver->waitUntilIdle();
                    const std::optional<Meeting> current = store->meeting(meeting.id);
                    if (!current) {
                        *gone = true;
                        appLog().appendEntry("a reunião " + meeting.id +
                                             " foi apagada antes de ir para o mnemar");
                        return;
                    }
                    sent = *current;
                    keepEditsSince(*before, meeting, sent);
                    *title = sent.title;
                }
                try {
                    const std::int64_t docID = exportMeeting(sent, owner, email);
                    // Onto the row as stored when it is written: an edit or processing since the
                    // export began is kept, and a meeting deleted meanwhile stays deleted.
                    const Date at = clock ? clock() : sonavel::now();
                    *kept = store->update(meeting.id, [&](Meeting& copy) {
                        copy.mnemarDocID = docID;
                        copy.mnemarExportedAt = at;
                        // The error the meeting was sent with goes; one stored since (a run's
                        // failed step) is newer than this export, and stays with its retry.
                        if (clearsError && copy.error == sent.error) copy.error.reset();
                        return true;
                    }) || !store->meeting(meeting.id);
                    *exported = true;
                } catch (const std::exception& e) {
                    // Deleted while the export got ready: the user threw it away, and hears nothing.
                    *gone = before && !store->meeting(meeting.id);
                    if (!*gone) *message = describeFailure(e);
                }
            },
            [this, id = meeting.id, title, exported, kept, gone, message] {
                // One notice for the meeting's export: a retry that went through takes the place
                // of the failure it mends.
                const std::string notice = "mnemar-" + id;
                if (*exported) {
                    post("Enviado para o mnemar", noticeTitle(*title), notice);
                    // The document went, but the meeting does not know it: the user hears of it
                    // rather than find the export missing from the meeting later.
                    if (!*kept)
                        Alerts::failure(
                            "Problema ao salvar " + *title,
                            "não consegui salvar a reunião no banco de dados (disco cheio ou sem permissão?)");
                } else if (!*gone) {
                    Alerts::failure("Mnemar não recebeu " + *title, *message, notice);
                }
                reload();
                exportEnded(id);
            });
    };
    std::deque<std::function<void()>>& waiting = waitingExports_[meeting.id];
    waiting.push_back(std::move(begin));
    if (waiting.size() == 1) waiting.front()();
}

void AppState::exportEnded(const std::string& id) {
    auto waiting = waitingExports_.find(id);
    if (waiting == waitingExports_.end()) return;
    waiting->second.pop_front();
    if (waiting->second.empty()) {
        waitingExports_.erase(waiting);
        return;
    }
    const std::function<void()> next = waiting->second.front();
    next();
}

bool AppState::confirmSpeaker(const Meeting& meeting, int cluster, const std::string& name,
                              const std::optional<Meeting>& from) {
    Meeting copy = meeting;
    auto it = std::find_if(copy.speakers.begin(), copy.speakers.end(),
                           [&](const SpeakerLabel& l) { return l.cluster == cluster; });
    if (it == copy.speakers.end()) return false;
    const std::string clean = trimHorizontal(name);
    if (clean.empty()) return false;

    auto attendee = std::find_if(copy.attendees.begin(), copy.attendees.end(),
                                 [&](const Attendee& a) { return a.name == clean; });
    if (attendee != copy.attendees.end() && attendee->email) {
        it->email = attendee->email;
    } else if (clean != it->name) {
        it->email.reset();
    }
    it->name = clean;
    it->confirmed = true;
    it->source = "manual";
    const SpeakerLabel label = *it;
    // With `from`, the copy's other edits are those it differs in from it: a pane that has not yet
    // heard of a run's result stored a moment ago must not put its older title back over it.
    // The voice is learned, and the meeting exported, once the name is stored.
    saveEdited(copy, from, [this, label, id = copy.id, exportOn = copy.mnemarDocID.has_value()] {
        auto reexport = std::make_shared<bool>(false);
        background(
            [label, reexport, learn = s_.learnVoice, push = s_.pushVoices,
             exportOn = exportOn || s_.settings->exportToMnemar()] {
                if (learn) {
                    if (auto profile = learn(label); profile && push) push({*profile});
                }
                *reexport = exportOn;
            },
            [this, reexport, id] {
                // The stored meeting as it is now; one deleted meanwhile goes into no knowledge base.
                if (!*reexport) return;
                // One being processed here goes once its runs are over: sent now, it would carry the
                // run's middle (the live transcript, no notes) and could land after the run's export.
                if (runs_.count(id)) {
                    exportAfterRuns_.insert(id);
                    return;
                }
                if (std::optional<Meeting> current = s_.store->meeting(id)) exportToMnemar(*current);
            });
    });
    return true;
}

void AppState::deleted(const std::string& id) {
    deletedHere_.insert(id);
    if (draining_.count(id)) deletedWhileDraining_.insert(id);
    if (std::erase_if(meetings_, [&](const Meeting& m) { return m.id == id; }) > 0) emit meetingsChanged();
    reload();
}

bool AppState::copyNotice() { return s_.copyText && s_.copyText(s_.settings->noticeText()); }

void AppState::handleNotificationAction(const std::string& notificationIdentifier,
                                        const std::string& actionIdentifier) {
    if (actionIdentifier == copyNoticeAction) {
        (void)copyNotice();
    } else if (actionIdentifier == stopDiscardAction) {
        // Only the recording the notice was about: a notice left from an earlier recording must
        // not delete the one running now.
        const std::string prefix = recordingPrefix;
        if (notificationIdentifier.rfind(prefix, 0) == 0) stopAndDiscard(notificationIdentifier.substr(prefix.size()));
    }
}

// ---------------------------------------------------------------------------------------------
// Audio retention

bool AppState::clockSet() const { return !s_.clockSynchronized || s_.clockSynchronized(); }

void AppState::noteClock(const std::string& id) {
    if (clockSet()) {
        s_.store->clockSet(now());
    } else {
        s_.store->noteUnsetClock(id);
    }
}

void AppState::retention() {
    const Date t = now();
    const double days = static_cast<double>(s_.settings->audioRetentionDays());
    Date cutoff = addSeconds(t, days * -86'400.0);
    if (clockSet()) {
        // Meetings recorded while the clock was unset (a first start years behind, before the
        // network came up) would look years old now that it is right: they count from now.
        s_.store->clockSet(t);
    } else {
        // No time server has set the clock yet (a boot before it answered): it may be far ahead,
        // and every recent recording would look old. The newest meeting's start is a moment that
        // has surely passed (its end may be one a recovery took from that same clock); what is
        // that much older than it is old by any clock.
        const std::vector<Meeting> newest = s_.store->list("", 1);
        if (newest.empty()) return;
        cutoff = std::min(cutoff, addSeconds(newest[0].startedAt, days * -86'400.0));
    }
    const fs::path root = Paths::support() / "meetings";
    for (const Meeting& m : s_.store->expiredAudio(cutoff, retentionBatch)) {
        // A run asked for and not yet begun (waiting for its turn, or for the command line to let
        // the meeting go) still shows the meeting finished, and needs its tracks.
        if (runs_.count(m.id)) continue;
        // Only the meeting's own folder is touched; an id or link leading elsewhere is left alone.
        const auto folder = Paths::meetingFolderInside(root, m.id);
        if (!folder) continue;
        bool gone = true;
        for (const char* track : {"eu.caf", "outros.caf"}) {
            std::error_code ec;
            const fs::path file = *folder / track;
            fs::remove(file, ec);
            if (fs::exists(fs::symlink_status(file, ec))) gone = false;
        }
        // A track that could not be removed is tried again at the next run.
        if (!gone) continue;
        // Only the mark is written, onto the meeting as stored now: an edit saved since the list
        // was read (here, by a pull or by another process) stays, and a meeting deleted meanwhile
        // is not made again.
        (void)s_.store->update(m.id, [](Meeting& stored) {
            if (stored.audioDeleted) return false;
            stored.audioDeleted = true;
            return true;
        });
    }
}

}  // namespace sonavel
