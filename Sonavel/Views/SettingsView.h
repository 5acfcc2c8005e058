#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Sonavel/Views/SettingsModel.h"

class QLineEdit;
class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;

namespace sonavel {

class CapsuleButton;
class Cloud;
class Settings;
class SwitchRow;
class TextLabel;

// The account section: the account and its sync with "Sincronizar agora" and "Sair", or the
// sign-in prompt.
class SettingsAccount : public QWidget {
    Q_OBJECT
public:
    explicit SettingsAccount(QWidget* parent = nullptr);
    void render(const SettingsAccountContent& content);

    CapsuleButton* syncButton() const { return sync_; }
    CapsuleButton* signOutButton() const { return signOut_; }
    CapsuleButton* signInButton() const { return signIn_; }

signals:
    void syncRequested();
    void signOutRequested();
    void signInRequested();

private:
    QWidget* signedIn_;
    QWidget* signedOut_;
    TextLabel* account_;
    TextLabel* sync_status_;
    CapsuleButton* sync_;
    CapsuleButton* signOut_;
    CapsuleButton* signIn_;
};

// What the settings window reaches beyond the settings: the API key's secret item and the account.
struct SettingsServices {
    std::function<std::optional<std::string>()> readKey;
    // Stores the key as typed; an empty (or blank) key removes it. False with the reason on failure.
    std::function<bool(const std::string&, std::string* error)> writeKey;
    std::function<SettingsAccountContent()> account;
    std::function<void()> syncNow;
    std::function<void()> signOut;
    std::function<void()> signIn;

    static SettingsServices live(Cloud& cloud);
};

// The settings window's content, 560 wide: every control writes its setting the moment it changes;
// only the API key waits for "Salvar chave no chaveiro" (or Return in its field).
class SettingsView : public QWidget {
    Q_OBJECT
public:
    SettingsView(Settings& settings, SettingsServices services, QWidget* parent = nullptr);
    ~SettingsView() override;

    // The view over the process's settings and account, following their changes.
    static SettingsView* live();

    // Reads the settings again (another process may have written them) and shows them.
    void reload();
    // Shows the settings' values in the controls (nothing is written).
    void load();
    void refreshAccount();
    void saveKey();

    // The height the whole form needs at the window's width.
    int contentHeight() const;
    QSize sizeHint() const override;

    SwitchRow* autoRecordSwitch() const { return autoRecord_; }
    TextLabel* stopAfterLabelWidget() const { return stopLabel_; }
    CapsuleButton* stopAfterButton(int direction) const { return direction < 0 ? stopMinus_ : stopPlus_; }
    TextLabel* retentionLabelWidget() const { return retentionLabel_; }
    CapsuleButton* retentionButton(int direction) const { return direction < 0 ? daysMinus_ : daysPlus_; }
    QPlainTextEdit* noticeField() const { return notice_; }
    QPlainTextEdit* noRecordField() const { return noRecord_; }
    QPlainTextEdit* noSummaryField() const { return noSummary_; }
    QLineEdit* keyField() const { return key_; }
    CapsuleButton* saveKeyButton() const { return saveKey_; }
    TextLabel* keyError() const { return keyError_; }
    QLineEdit* claudeModelField() const { return claudeModel_; }
    SwitchRow* exportSwitch() const { return export_; }
    QLineEdit* mnemarPathField() const { return mnemarPath_; }
    SwitchRow* telegramSwitch() const { return telegram_; }
    QLineEdit* ownerNameField() const { return ownerName_; }
    QLineEdit* ownerEmailField() const { return ownerEmail_; }
    QLineEdit* whisperModelField() const { return whisperModel_; }
    SettingsAccount* account() const { return account_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    QWidget* section(const QString& header, QVBoxLayout* column);
    QLineEdit* lineRow(QWidget* card, const QString& title);
    QPlainTextEdit* textRow(QWidget* card, const QString& title, int minLines, int maxLines);
    SwitchRow* switchRow(QWidget* card, const QString& title);
    // The keyring's answer to a save of the key.
    void keySaved(bool ok, const std::string& error);

    Settings& settings_;
    SettingsServices s_;
    int token_ = 0;
    QScrollArea* scroll_;
    QWidget* form_;
    SettingsAccount* account_;
    SwitchRow* autoRecord_;
    TextLabel* stopLabel_;
    CapsuleButton *stopMinus_, *stopPlus_;
    TextLabel* retentionLabel_;
    CapsuleButton *daysMinus_, *daysPlus_;
    QPlainTextEdit* notice_;
    QPlainTextEdit* noRecord_;
    QPlainTextEdit* noSummary_;
    QLineEdit* key_;
    CapsuleButton* saveKey_;
    TextLabel* keyError_;
    bool keyPending_ = false;  // a save given to the keyring, whose answer has not come
    bool keyUnread_ = false;   // the stored key's read, whose answer has not come
    QLineEdit* claudeModel_;
    SwitchRow* export_;
    QLineEdit* mnemarPath_;
    SwitchRow* telegram_;
    QLineEdit* ownerName_;
    QLineEdit* ownerEmail_;
    QLineEdit* whisperModel_;
};

}  // namespace sonavel
