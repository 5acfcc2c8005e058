#pragma once

#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Sonavel/Onboarding/OnboardingFlow.h"
#include "Sonavel/Session/Permissions.h"
#include "Sonavel/Views/MenuPanelModel.h"

class QLineEdit;
class QStackedLayout;
class QVariantAnimation;

namespace sonavel {

class AppState;
class CapsuleButton;
class Cloud;
class PermissionRow;
class Placeholder;
class ProgressLine;
class Settings;
class Spinner;
class SwitchRow;
class TextLabel;
class AccountLine;

// What the onboarding reads and does outside itself. `live()` binds the application model, the
// settings, the cloud account, the secret store and the desktop's services.
struct OnboardingServices {
    std::function<bool()> signedIn;
    std::function<void()> signIn;
    // Why nobody can sign in, when so (the cloud project's settings are missing).
    std::function<std::optional<std::string>()> setupNotice;
    std::function<std::optional<std::string>()> email;
    std::function<std::string()> ownerName;
    std::function<AccountContent()> account;
    // Stores the notes model's API key; false with the reason when the secret store refuses.
    std::function<bool(const std::string& key, std::string* error)> storeKey;
    std::function<std::optional<std::string>()> claudePath;
    std::function<std::optional<double>()> modelProgress;
    std::function<std::string()> engineStatus;
    std::function<bool()> autoRecord;
    std::function<void(bool)> setAutoRecord;
    std::function<void()> markOnboarded;
    std::function<void()> permissionsDone;
    std::function<void()> showMain;
    std::function<void(const std::string& title, const std::string& body)> notify;
    // Whether the app shows its icon in the tray (else its main window carries the panel).
    std::function<bool()> trayShown;
    PermissionChecks checks;

    static OnboardingServices live(AppState& state, Settings& settings, Cloud& cloud);
};

// The first-run window's content, 600 x 560: welcome, account, permissions, the notes key and the
// closing page, with the step indicator above and the navigation bar below.
class OnboardingView : public QWidget {
    Q_OBJECT
public:
    OnboardingView(OnboardingServices services, std::function<void()> onFinish = {}, int step = 0,
                   QWidget* parent = nullptr);
    ~OnboardingView() override;

    // The view over the process's model, settings and account, following their changes.
    static OnboardingView* live(std::function<void()> onFinish, int step = 0);
    // Whether a permission check is still queued or running (a keyring waiting on a password prompt
    // nobody answers may never end).
    static bool checksUnderWay();

    const OnboardingFlow& flow() const { return flow_; }
    OnboardingFlow::Step step() const { return flow_.step(); }

    // The account's e-mail changed (the cloud account announces it).
    void emailChanged();
    // Something the steps show changed: the account, the settings, the model status.
    void refreshContent();
    // Checks the permissions again (the view does it once when first shown).
    void refreshPermissions();
    // The row's request ("Permitir").
    void request(Permission permission);

    CapsuleButton* primaryButton() const { return primary_; }
    CapsuleButton* backButton() const { return back_; }
    CapsuleButton* signInButton() const { return signIn_; }
    TextLabel* setupNoticeLabel() const { return setupNotice_; }
    QLineEdit* keyField() const { return keyField_; }
    PermissionRow* row(Permission permission) const;
    SwitchRow* autoRecordSwitch() const { return autoRecord_; }
    ProgressLine* modelBar() const { return progress_; }
    Spinner* modelSpinner() const { return spinner_; }
    QWidget* stepWidget(OnboardingFlow::Step step) const { return steps_[step]; }
    QWidget* indicatorWidget() const { return indicator_; }
    // The primary button's action, as a press or Return runs it.
    void primaryAction();
    void backAction();

    QSize sizeHint() const override { return {600, 560}; }

signals:
    void stepChanged(int step);
    void finished();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeWelcome();
    QWidget* makeAccount();
    QWidget* makePermissions();
    QWidget* makeNotesKey();
    QWidget* makeReady();
    void render();
    void setStep(const OnboardingFlow& flow);
    void finish();
    void applyResult(Permission permission, const PermissionResult& result);
    void runCheck(Permission permission, bool request);
    // The keyring's answer to the key typed on the notes step: moves on when it was stored.
    void keyStored(bool ok, const std::string& error, bool late);

    OnboardingServices s_;
    std::function<void()> onFinish_;
    OnboardingFlow flow_;
    std::array<QWidget*, OnboardingFlow::stepCount> steps_{};
    QStackedLayout* stack_ = nullptr;
    QWidget* indicator_ = nullptr;
    CapsuleButton* back_ = nullptr;
    CapsuleButton* primary_ = nullptr;
    // Account.
    QWidget* signedInBlock_ = nullptr;
    QWidget* signedOutBlock_ = nullptr;
    QWidget* waitingRow_ = nullptr;
    CapsuleButton* signIn_ = nullptr;
    TextLabel* setupNotice_ = nullptr;
    QWidget* avatarSlot_ = nullptr;
    TextLabel* ownerName_ = nullptr;
    TextLabel* email_ = nullptr;
    std::string avatarName_;
    // Permissions.
    std::map<Permission, PermissionRow*> rows_;
    bool permissionsChecked_ = false;
    // Notes key.
    Placeholder* claudeFound_ = nullptr;
    QLineEdit* keyField_ = nullptr;
    TextLabel* keyError_ = nullptr;
    bool keyPending_ = false;  // a key given to the keyring, whose answer has not come
    // Ready.
    ProgressLine* progress_ = nullptr;
    Spinner* spinner_ = nullptr;
    TextLabel* modelLine_ = nullptr;
    AccountLine* accountLine_ = nullptr;
    SwitchRow* autoRecord_ = nullptr;
};

}  // namespace sonavel
