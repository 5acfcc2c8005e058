/*
 * Gives the permissions step its row texts and the checks that decide whether each row is in
 * place. A PermissionChecks is a set of callables: live binds them to the static check functions
 * below, given binds them to a fixed table of results. Four checks return their result directly,
 * while notifications pass theirs to a callback. Failed checks carry one of the fixed hint texts,
 * and some also log the underlying error.
 */
#include "Sonavel/Session/Permissions.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "Platform/Audio/SoundServer.h"
#include "Platform/Calendar/CalendarStore.h"
#include "Platform/Keychain/SecretStore.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Sonavel/Audio/InputDevice.h"
#include "Sonavel/Audio/SystemCapture.h"
#include "Sonavel/Services/Agenda.h"
#include "Sonavel/Support/AppLog.h"

namespace sonavel {

// Built on the first call and kept for the rest of the process, so callers may hold on to the
// reference.
const std::vector<PermissionRowSpec>& permissionRows() {
    static const std::vector<PermissionRowSpec> rows = {
        {Permission::microphone, "mic", "Microfone", "Para gravar a sua voz.", "Liberado"},
        {Permission::systemAudio, "speaker.wave.2", "Áudio do sistema", "Para ouvir as outras pessoas da call, sem robô.",
         "Pedido feito"},
        {Permission::calendar, "calendar", "Agenda", "Para dar nome às reuniões e saber quem participou.", "Liberado"},
        {Permission::notifications, "bell", "Notificações", "Para avisar quando começa a gravar e quando algo falha.",
         "Liberado"},
        {Permission::secrets, "key", "Chaveiro", "Para guardar o acesso à sua conta e a chave da API.", "Liberado"},
    };
    return rows;
}

PermissionChecks PermissionChecks::live(std::shared_ptr<platform::NotificationCenter> notifications,
                                        std::shared_ptr<Agenda> agenda) {
    PermissionChecks c;
    c.microphone = [] { return checkMicrophone(); };
    c.systemAudio = [] { return checkSystemAudio(); };
    // Without an agenda the row reads as missing with the calendar hint, and calendarAnswered
    // below does nothing.
    c.calendar = [agenda] { return agenda ? checkCalendar(agenda->store()) : PermissionResult{false, noCalendar}; };
    c.calendarAnswered = [agenda](bool granted) {
        if (agenda) agenda->setGranted(granted);
    };
    c.secrets = [] { return checkSecrets(); };
    c.notifications = [notifications](std::function<void(PermissionResult)> answer) {
        // With no center the answer is delivered at once, inside the call, so a caller must be
        // ready for its callback to run before notifications() returns.
        if (!notifications) return answer({false, noNotifications});
        checkNotifications(*notifications, std::move(answer));
    };
    return c;
}

PermissionChecks PermissionChecks::given(std::vector<std::pair<Permission, PermissionResult>> results) {
    // The callables below share this one constant table, so copying the checks does not copy the
    // results, and the table lives as long as the last of them. If a permission is listed twice,
    // the first entry wins.
    auto table = std::make_shared<const std::vector<std::pair<Permission, PermissionResult>>>(std::move(results));
    auto answer = [table](Permission p) {
        for (const auto& [permission, result] : *table)
            if (permission == p) return result;
        return PermissionResult{};
    };
    PermissionChecks c;
    c.microphone = [answer] { return answer(Permission::microphone); };
    c.systemAudio = [answer] { return answer(Permission::systemAudio); };
    c.calendar = [answer] { return answer(Permission::calendar); };
    c.secrets = [answer] { return answer(Permission::secrets); };
    c.notifications = [answer](std::function<void(PermissionResult)> deliver) {
        deliver(answer(Permission::notifications));
    };
    c.calendarAnswered = [](bool) {};
    return c;
}

// Goes from the server to the device to its audio, and each stage has its own hint: no answer from
// the server, no input to record from, or an input that fails to open or delivers too little. It
// blocks the calling thread, with the default times for up to about 13 seconds of waiting for
// audio.
PermissionResult PermissionChecks::checkMicrophone(std::chrono::milliseconds listen, std::chrono::milliseconds wake) {
    try {
        (void)platform::SoundServer::shared().info();
    } catch (const platform::SoundServerError& e) {
        appLog().error(std::string("microphone check: ") + e.what());
        return {false, noSoundServer};
    }
    const std::vector<InputDevice> inputs = InputDevice::candidates();
    if (inputs.empty()) return {false, noMicrophone};

    // A second of the input the recording would take, to know it really delivers. Its first audio
    // may come seconds late from a working input: one waking from suspend, a headset switching to
    // its microphone profile, a server output idling in long blocks. So the first audio has `wake`
    // to come, and the rest its own time after it.
    constexpr std::uint32_t rate = 16000;
    // Frames that make up `listen`: 1000 ms gives 16000 * 1000 / 1000 = 16000 frames, 250 ms gives
    // 4000. The product is taken in 64 bits before the division, so short times are not rounded
    // away.
    const std::uint64_t wanted = std::uint64_t(rate) * std::uint64_t(listen.count()) / 1000;
    using Clock = std::chrono::steady_clock;
    // Shared between the recording's callback and this thread, with `mutex` guarding frames and
    // first. The callback holds its own reference to it.
    struct Count {
        std::mutex mutex;
        std::condition_variable done;
        std::uint64_t frames = 0;
        Clock::time_point first;
    };
    auto count = std::make_shared<Count>();
    try {
        platform::SoundRecording::Options options;
        options.source = inputs.front().serverName;
        options.sampleRate = rate;
        options.channels = 1;
        options.name = "sonavel-microphone-check";
        options.follow = false;
        platform::SoundRecording recording(options, [count](const float*, std::uint32_t frames, std::uint64_t) {
            std::lock_guard lock(count->mutex);
            // Set once, by the first block that has frames; empty blocks do not start the clock
            // for the second wait.
            if (count->frames == 0 && frames > 0) count->first = Clock::now();
            count->frames += frames;
            count->done.notify_all();
        });
        // Audio may arrive before this lock is taken: the waits test the frame count first, so an
        // early notification is not lost. Declared after the recording, the lock is let go before
        // the recording is destroyed, so a callback waiting for the mutex can still finish.
        std::unique_lock lock(count->mutex);
        if (count->done.wait_for(lock, wake, [&] { return count->frames > 0; })) {
            // The deadline counts from the first audio, not from when this thread woke: with
            // `listen` at 1 second it falls 3 seconds after that first block. Both waits may time
            // out without a return here, as the frame count is judged after the recording ends.
            count->done.wait_until(lock, count->first + listen + std::chrono::seconds(2),
                                   [&] { return count->frames >= wanted; });
        }
    } catch (const platform::SoundServerError& e) {
        appLog().error(std::string("microphone check: ") + e.what());
        // The server answered and listed an input above, so a failure here is put down to the
        // microphone, not to the server.
        return {false, silentMicrophone};
    }
    std::lock_guard lock(count->mutex);
    if (count->frames < wanted) return {false, silentMicrophone};
    return {true, {}};
}

PermissionResult PermissionChecks::checkSystemAudio() {
    if (auto failure = SystemCapture::tryProbe()) return {false, noSystemAudio};
    return {true, {}};
}

PermissionResult PermissionChecks::checkCalendar(platform::CalendarStore& store) {
    if (store.requestFullAccessToEvents()) return {true, {}};
    return {false, noCalendar};
}

PermissionResult PermissionChecks::checkSecrets() {
    // A returned value is the failure's text: it goes to the log, and the row shows the fixed hint
    // instead.
    if (auto failure = platform::SecretStore::unlockDefaultCollection()) {
        appLog().error("secret store check: " + *failure);
        return {false, noSecrets};
    }
    return {true, {}};
}

void PermissionChecks::checkNotifications(platform::NotificationCenter& center,
                                          std::function<void(PermissionResult)> answer) {
    // The callback owns `answer` from here on, so the caller's function object need not outlive
    // this call.
    center.requestAuthorization([answer = std::move(answer)](bool granted) {
        answer(granted ? PermissionResult{true, {}} : PermissionResult{false, noNotifications});
    });
}

}  // namespace sonavel
