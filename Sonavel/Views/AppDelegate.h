#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <string>

class QTimer;
class QWidget;

namespace sonavel {

class TrayPanel;

// The desktop application's delegate: runs the launch sequence, owns the main and onboarding
// windows, tracks whether the app shows in the task bar (only while the main window is open), and
// passes the sign-in callback URL on. Views reach it through AppDelegate::shared(); when no
// delegate runs, their calls do nothing.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    enum class ActivationPolicy { accessory, regular };

    // What the delegate calls of the application model.
    struct Hooks {
        std::function<void()> boot;                            // AppState::boot
        std::function<bool()> onboarded;                       // Settings::onboarded
        std::function<void(const std::string&)> handleURL;     // Cloud::handle
    };
    // Builds the main window's content, and the onboarding view with its finish callback.
    using MainViewFactory = std::function<QWidget*()>;
    using OnboardingViewFactory = std::function<QWidget*(std::function<void()> finish)>;

    explicit AppDelegate(Hooks hooks, QObject* parent = nullptr);
    ~AppDelegate() override;

    static AppDelegate* shared();

    void setMainViewFactory(MainViewFactory factory) { mainFactory_ = std::move(factory); }
    void setOnboardingViewFactory(OnboardingViewFactory factory) { onboardingFactory_ = std::move(factory); }
    void setSettingsViewFactory(MainViewFactory factory) { settingsFactory_ = std::move(factory); }
    // Where the desktop shows no tray, the main window carries the panel's rows (made by this).
    void setMainWindowPanel(std::function<QWidget*()> factory) { panelFactory_ = std::move(factory); }
    // Whether a tray hosts the app's icon now. While none does (none at launch, or its host went:
    // the desktop's panel crashed or restarts) the main window carries the panel, so that "Sair" and
    // the settings stay in reach; a tray that comes takes it back. Without a panel factory, nothing.
    void setTrayHosted(bool hosted);
    // setTrayHosted as the tray's host comes and goes.
    void followTray(TrayPanel* tray);
    bool mainWindowCarriesPanel() const { return panelFactory_ && !trayHosted_; }

    // The launch sequence: registers this delegate as shared, goes accessory, then (from the event
    // loop) boots the model and opens onboarding, or the main window unless this is a login launch.
    void launch(bool launchedAtLogin);
    // The application was opened again (a second start, or from the launcher).
    void reopen();
    // A callback URL the system handed over; anything that does not read as a URL is ignored.
    void handleURL(const QString& text);

    // A browser sign-in starts: the window it was started from is the one to come back to.
    void signInStarted();
    // The sign-in came back from the browser: that window (the main window, or onboarding before
    // it is done, when that one is gone) is raised and activated ahead of the browser.
    void signInCompleted();

    void showMain();
    // The main window on the running recording's notes (the pill's notes button).
    void showRecording();
    void showOnboarding();
    // The settings window, 560 pixels wide, made once.
    void showSettings();

    QWidget* mainWindow() const { return mainWindow_; }
    QWidget* onboardingWindow() const { return onboardingWindow_; }
    QWidget* settingsWindow() const { return settingsWindow_; }
    ActivationPolicy activationPolicy() const { return policy_; }

    // The name the main window's frame is kept under in the settings store.
    static constexpr const char* frameKey = "SonavelMain";

signals:
    void activationPolicyChanged(sonavel::AppDelegate::ActivationPolicy policy);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setPolicy(ActivationPolicy policy);
    void saveFrame();

    Hooks hooks_;
    MainViewFactory mainFactory_;
    OnboardingViewFactory onboardingFactory_;
    MainViewFactory settingsFactory_;
    std::function<QWidget*()> panelFactory_;
    bool trayHosted_ = false;
    // The panel the main window carries (hidden while a tray hosts it), made with the window.
    QPointer<QWidget> windowPanel_;
    QPointer<QWidget> mainWindow_;
    QPointer<QWidget> onboardingWindow_;
    QPointer<QWidget> settingsWindow_;
    QPointer<QWidget> signInWindow_;
    ActivationPolicy policy_ = ActivationPolicy::accessory;
    QTimer* frameTimer_ = nullptr;
};

}  // namespace sonavel
