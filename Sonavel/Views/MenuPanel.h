#pragma once

#include <QWidget>

#include "Sonavel/Views/MenuPanelModel.h"

class QAbstractButton;
class QTimer;
class QVBoxLayout;

namespace sonavel {

class BirdMark;
class CapsuleButton;
class Chip;
class Divider;
class PanelRow;
class ProgressLine;
class Spinner;
class SwitchRow;
class SymbolView;
class TextLabel;

// The account row: the synced account's e-mail and sync status, or the sign-in button.
class AccountLine : public QWidget {
    Q_OBJECT
public:
    explicit AccountLine(QWidget* parent = nullptr);
    void render(const AccountContent& content);
    QAbstractButton* signInButton() const;
    TextLabel* noticeLabel() const { return notice_; }

signals:
    void signInRequested();

private:
    QWidget* signedIn_;
    SymbolView* symbol_;
    TextLabel* email_;
    TextLabel* status_;
    QAbstractButton* signIn_;
    TextLabel* notice_;
};

// The panel that opens from the tray icon, 320 pixels wide. It draws what panelContent() and
// accountContent() worked out and reports the user's actions as signals; the recording card is
// handed in by whoever owns the running session.
class MenuPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int panelWidth = 320;

    explicit MenuPanel(QWidget* parent = nullptr);

    void render(const PanelContent& content, const AccountContent& account, bool autoRecord);
    // Takes the card (or none) shown in the recording block while a recording runs.
    void setRecordingCard(QWidget* card);
    QWidget* recordingCard() const { return card_; }

    AccountLine* accountLine() const { return account_; }
    CapsuleButton* startButton() const { return start_; }
    PanelRow* finishSetupRow() const { return finishSetup_; }
    PanelRow* openRow() const { return open_; }
    SwitchRow* autoRecordSwitch() const { return autoRecord_; }
    PanelRow* settingsRow() const { return settings_; }
    PanelRow* quitRow() const { return quit_; }
    ProgressLine* progressBar() const { return progress_; }
    Chip* chip() const { return chip_; }
    // The height the content needs at the panel's width.
    int contentHeight() const;

signals:
    void startRequested();
    void finishSetupRequested();
    void openMainRequested();
    void autoRecordChanged(bool on);
    void settingsRequested();
    void quitRequested();
    void signInRequested();
    // The panel's height may have changed: its window should fit it again.
    void contentChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void fitHeight();
    void holdClicks();
    void placeCardInTabOrder();

    QVBoxLayout* column_;
    Chip* chip_;
    AccountLine* account_;
    QWidget* card_ = nullptr;
    QWidget* startGroup_;
    CapsuleButton* start_;
    PanelRow* finishSetup_;
    QWidget* nextCall_;
    TextLabel* nextCallHeading_;
    TextLabel* nextCallTitle_;
    QWidget* processing_;
    Spinner* spinner_;
    PanelRow* open_;
    SwitchRow* autoRecord_;
    PanelRow* settings_;
    PanelRow* quit_;
    ProgressLine* progress_;
    TextLabel* modelStatus_;
    QTimer* holdTimer_;
};

}  // namespace sonavel
