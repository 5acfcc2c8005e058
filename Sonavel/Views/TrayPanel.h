#pragma once

#include <functional>
#include <optional>

#include <QColor>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QRect>

class QDBusConnection;
class QScreen;
class QScrollArea;
class QSystemTrayIcon;
class QWidget;

namespace sonavel {

class MenuPanel;

// The tray icon (StatusNotifierItem, or XEmbed where only that is hosted) and the menu panel it
// opens as a frameless popup beside it. The icon is the bird glyph, with the recording dot while a
// recording runs, drawn in the tray's own ink: the foreground the tray host asks for, or one that
// stands out from the tray's background, never the app's appearance (a dark app on a light tray).
class TrayPanel : public QObject {
    Q_OBJECT
public:
    // `hostProbe` says whether a tray hosts icons now (by default available()).
    explicit TrayPanel(QObject* parent = nullptr, std::function<bool()> hostProbe = {});
    ~TrayPanel() override;

    // Whether the desktop hosts tray icons at all.
    static bool available();
    // Whether a status-notifier host is registered with the watcher on `bus`.
    static bool statusNotifierHost(const QDBusConnection& bus);
    // The same, answered later on `context`'s thread: the caller does not wait on a watcher that
    // hangs. `answer` is not called once `context` is gone.
    static void askStatusNotifierHost(const QDBusConnection& bus, QObject* context, std::function<void(bool)> answer,
                                      int timeoutMs = 1000);
    // Whether a tray hosted the icon at the last look; the tray is looked at all along, as its host
    // can go (the desktop's panel crashing or restarting) and come back.
    bool hosted() const { return hosted_; }
    // Looks at the tray now (a status-notifier host answers later); hostedChanged follows a change.
    void lookForTray();

    MenuPanel* panel() const { return panel_; }
    QWidget* popup() const { return popup_; }
    QSystemTrayIcon* icon() const { return icon_; }

    void setRecording(bool recording);
    bool recording() const { return recording_; }
    // Redraws the icon (after a change of appearance).
    void refreshIcon();

    void showPanel();
    void hidePanel();
    void togglePanel();

    // Where a popup of `size` goes: centred under an icon in the top half of the screen, above
    // one in the bottom half, kept inside the available area. Without an icon position, at the pointer.
    static QPoint popupPosition(const QRect& icon, const QSize& size, const QRect& available, const QPoint& pointer);
    // The popup's size for a panel of `panel`: the panel's own, or as high as the available area
    // and wider by the scroll bar where the panel is higher than that.
    static QSize popupSize(const QSize& panel, const QRect& available, int scrollBarWidth);
    // The icon's ink: the host's foreground when it names one; otherwise dark on a light tray
    // background and light on a dark one; without either, the desktop's window text.
    static QColor iconInk(const std::optional<QColor>& hostForeground, const std::optional<QColor>& trayBackground,
                          const QColor& fallback);
    QColor currentInk() const { return ink_; }

signals:
    // The panel is about to open: its content should be brought up to date.
    void aboutToShow();
    // A tray's host came, or went.
    void hostedChanged(bool hosted);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // How often the icon looks for a tray.
    static constexpr int trayWatchMilliseconds = 2000;
    // Draws the icon again once the tray has had time to place it.
    void refreshSoon();
    void settle(bool hosted);
    void fitPopup();
    // Sizes the popup to the panel, bounded by the screen's height, and places it beside the icon.
    void placePopup(QScreen* screen);

    QSystemTrayIcon* icon_;
    QPointer<QWidget> popup_;
    QScrollArea* scroll_;
    MenuPanel* panel_;
    bool recording_ = false;
    std::function<bool()> hostProbe_;
    // The watcher of a status-notifier tray is asked without waiting, one question at a time.
    bool asksWatcher_ = false;
    bool asking_ = false;
    bool hosted_ = false;
    QColor ink_;
    // When and where the panel was last opened.
    QElapsedTimer shownAt_;
    QPoint shownPointer_;
};

}  // namespace sonavel
