#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class CalendarStore;
class NotificationCenter;
}  // namespace platform

namespace sonavel {

class Agenda;

// What the app needs of the desktop, as the permissions step shows it. The desktop asks no one for
// these: each is in place when its service answers.
enum class Permission { microphone, systemAudio, calendar, notifications, secrets };

struct PermissionResult {
    bool granted = false;
    // When not granted: what to install or start, for the row to say.
    std::string hint;
};

// One row of the step: its symbol, title, reason and the label it shows once in place.
struct PermissionRowSpec {
    Permission permission;
    std::string icon, title, text, grantedText;
};
const std::vector<PermissionRowSpec>& permissionRows();

// The checks behind the rows. The blocking ones run off the main thread; notifications answer on
// the main thread. `live()` checks the real desktop.
struct PermissionChecks {
    std::function<PermissionResult()> microphone;
    std::function<PermissionResult()> systemAudio;
    std::function<PermissionResult()> calendar;
    std::function<PermissionResult()> secrets;
    std::function<void(std::function<void(PermissionResult)>)> notifications;
    // The answer of the calendar row's request, on the main thread: the calendar reader reads
    // events only once it is granted.
    std::function<void(bool granted)> calendarAnswered;

    // Over the process's notification center and calendar reader; the checks hold both, as a
    // check may still run when the view that asked for it is gone.
    static PermissionChecks live(std::shared_ptr<platform::NotificationCenter> notifications,
                                 std::shared_ptr<Agenda> agenda);
    // Checks that touch nothing and answer with these results (a permission left out is missing
    // with no hint): for drawing the step without opening a device or calling a service.
    static PermissionChecks given(std::vector<std::pair<Permission, PermissionResult>> results);

    // The sound server answers, has an input that records the voice, and that input delivers
    // `listen` of audio, the first of it within `wake`.
    static PermissionResult checkMicrophone(std::chrono::milliseconds listen = std::chrono::seconds(1),
                                            std::chrono::milliseconds wake = std::chrono::seconds(10));
    // The trial capture of what the machine plays starts.
    static PermissionResult checkSystemAudio();
    static PermissionResult checkCalendar(platform::CalendarStore& store);
    static PermissionResult checkSecrets();
    static void checkNotifications(platform::NotificationCenter& center, std::function<void(PermissionResult)> answer);

    // The rows' texts for what is missing.
    static constexpr const char* noSoundServer =
        "O servidor de som não respondeu. Instale e inicie o PipeWire ou o PulseAudio.";
    static constexpr const char* noMicrophone = "Nenhum microfone encontrado. Conecte um e tente de novo.";
    static constexpr const char* silentMicrophone =
        "O microfone não mandou áudio. Confira nas configurações de som se ele está ligado.";
    static constexpr const char* noSystemAudio =
        "Não deu para ouvir o áudio do sistema. Confira se o PipeWire ou o PulseAudio está rodando.";
    static constexpr const char* noCalendar = "A agenda não respondeu. Instale e inicie o evolution-data-server.";
    static constexpr const char* noNotifications =
        "Nenhum serviço de notificações respondeu. Inicie o do seu desktop (como o dunst ou o mako).";
    static constexpr const char* noSecrets =
        "O chaveiro não abriu. Instale e desbloqueie o gnome-keyring (ou outro Secret Service).";
};

}  // namespace sonavel
