#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <vector>

namespace sonavel {

class AppState;
class Cloud;
class MenuPanel;
class Settings;
class TrayPanel;

// Binds the shell's views to the application model: fills each menu panel from AppState, Settings
// and the cloud account whenever one of them publishes, swaps the recording card in and out with
// the session, shows and hides the recording pill for the model, and turns the panels', cards'
// and pill's actions into the model's operations.
class ShellController : public QObject {
    Q_OBJECT
public:
    // What the panels read beyond the model's published state (the signed-in test reads the
    // secret store and the account id, which publish nothing).
    struct Reads {
        std::function<bool()> signedIn;
    };
    // What the actions do beyond the model (the windows, quitting, the settings window).
    struct Actions {
        std::function<void()> showMain;
        std::function<void()> showOnboarding;
        std::function<void()> showSettings;
        std::function<void()> quit;
        // The main window on the running recording (the pill's notes button).
        std::function<void()> showRecording;
    };

    ShellController(AppState& state, Settings& settings, Cloud* cloud, Reads reads, Actions actions,
                    QObject* parent = nullptr);
    ~ShellController() override;

    // Puts the model's pill and clipboard hooks in place (before boot).
    void installModelHooks();
    // Keeps a panel filled and wired; a tray's panel is also refreshed each time it opens.
    void attach(MenuPanel* panel);
    void attach(TrayPanel* tray);
    // Fills every attached panel again.
    void refresh();

private:
    void refreshPanel(MenuPanel* panel);
    void updateCard(MenuPanel* panel);
    void sessionChanged();

    AppState& state_;
    Settings& settings_;
    QPointer<Cloud> cloud_;
    Reads reads_;
    Actions actions_;
    std::vector<QPointer<MenuPanel>> panels_;
    QPointer<TrayPanel> tray_;
    int settingsToken_ = 0;
    bool refreshQueued_ = false;
};

}  // namespace sonavel
