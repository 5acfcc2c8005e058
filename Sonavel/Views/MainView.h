#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Sonavel/Views/MainViewModel.h"
#include "Sonavel/Views/MeetingDetail.h"

class QAbstractButton;
class QSplitter;
class QStackedLayout;
class QVBoxLayout;

namespace sonavel {

class AppState;
class CapsuleButton;
class Cloud;
class RecordingSession;
class Sidebar;
class Spinner;
class TextLabel;

// The full-window sign-in screen. Its button starts a browser sign-in (every press a new one) and
// shows the waiting line from then on; the gate goes away once the account is signed in.
class LoginGate : public QWidget {
    Q_OBJECT
public:
    explicit LoginGate(QWidget* parent = nullptr);

    bool waiting() const { return waiting_; }
    CapsuleButton* signInButton() const { return button_; }
    QWidget* waitingRow() const { return waitingRow_; }
    // Why nobody can sign in (the cloud project's settings are missing), shown under a button
    // that is then disabled; none shows the gate as usual.
    void setNotice(const std::optional<std::string>& notice);
    TextLabel* noticeLabel() const { return notice_; }

signals:
    void signInRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool waiting_ = false;
    CapsuleButton* button_;
    QWidget* waitingRow_;
    TextLabel* notice_;
};

// The greeting of the detail column when nothing is selected, with a record button.
class EmptyState : public QWidget {
    Q_OBJECT
public:
    explicit EmptyState(AppState& state, QWidget* parent = nullptr);
    CapsuleButton* recordButton() const { return button_; }

private:
    CapsuleButton* button_;
};

// The main window's content: the sign-in gate while signed out; otherwise the sidebar beside the
// detail column, which shows the selected meeting, the running recording's live view or the
// greeting. It owns the window's selection and the rule that moves it.
class MainView : public QWidget {
    Q_OBJECT
public:
    struct Hooks {
        // The signed-in test, made at every evaluation.
        std::function<bool()> signedIn;
        std::function<void()> signIn;
        // Why nobody can sign in, when so (Cloud::setupNotice).
        std::function<std::optional<std::string>()> setupNotice;
        // The account whose changes make the view evaluate the test again (may be null).
        Cloud* account = nullptr;
    };
    // What the app's main window uses: the process's account and the default tabs.
    static Hooks& defaultHooks();

    static constexpr int width = 1180, height = 760, minimumWidth = 980, minimumHeight = 640;

    explicit MainView(AppState& state, Hooks hooks = defaultHooks(), QWidget* parent = nullptr);
    ~MainView() override;

    const std::optional<std::string>& selection() const { return selection_; }
    void setSelection(const std::optional<std::string>& id);
    bool showsGate() const;
    DetailKind detailKind() const { return shownKind_; }

    LoginGate* gate() const { return gate_; }
    Sidebar* sidebar() const { return sidebar_; }
    QSplitter* split() const { return split_; }
    // What the detail column shows now (EmptyState, the live view or a MeetingDetail).
    QWidget* detail() const { return detail_; }
    MeetingDetail* meetingDetail() const;

    // Evaluates the signed-in test again (the account published a change).
    void accountChanged();
    // The pill's notes button: the running recording's live view, with the keys in its notes,
    // whatever meeting the window showed before. Without a recording nothing changes.
    void showRecording();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void appear();
    // The keyboard starts in the search field, never on a button a stray key could press.
    void focusSearch();
    void sessionChanged();
    void updateDetail();
    // The pane takes no click for the time a double click may take.
    static void holdClicks(QWidget* pane);

    AppState& state_;
    Hooks hooks_;
    QStackedLayout* screens_;
    QPointer<LoginGate> gate_;
    QSplitter* split_;
    Sidebar* sidebar_;
    QWidget* column_;
    QVBoxLayout* columnLayout_;
    QPointer<QWidget> detail_;
    DetailKind shownKind_ = DetailKind::empty;
    std::string shownID_;
    RecordingSession* shownSession_ = nullptr;
    std::optional<std::string> selection_;
    std::optional<std::string> liveID_;
    bool recordingChanging_ = false;  // the pane changes because a recording began or ended
};

}  // namespace sonavel
