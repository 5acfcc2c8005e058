#include "Sonavel/Pill/RecordingPill.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "Sonavel/Pill/PillView.h"

namespace sonavel {

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t value = reply->atom;
    free(reply);
    return value;
}

}  // namespace

RecordingPill& RecordingPill::shared() {
    static RecordingPill* pill = new RecordingPill;  // one for the process, as its window is
    return *pill;
}

RecordingPill::RecordingPill(QObject* parent) : QObject(parent) {}

QPoint RecordingPill::initialPosition(const QRect& available, int width) {
    return {available.x() + available.width() / 2 - width / 2, available.y() + 10};
}

bool RecordingPill::visible() const { return window_ && window_->isVisible(); }

PillView* RecordingPill::show(const QString& title, Date origin) {
    bool created = false;
    if (!window_) {
        window_ = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
        window_->setObjectName(QStringLiteral("RecordingPill"));
        window_->setWindowTitle(QStringLiteral("Sonavel — gravando"));
        window_->setAttribute(Qt::WA_ShowWithoutActivating);
        window_->setAttribute(Qt::WA_TranslucentBackground);
        window_->setFocusPolicy(Qt::NoFocus);
        auto* layout = new QVBoxLayout(window_);
        layout->setContentsMargins(0, 0, 0, 0);
        window_->setFixedSize(PillView::pillWidth, PillView::pillHeight);
        created = true;
    }
    if (view_) view_->deleteLater();
    view_ = new PillView(title, origin, window_);
    window_->layout()->addWidget(view_);
    connect(view_, &PillView::openNotesRequested, this, &RecordingPill::openNotesRequested);
    connect(view_, &PillView::stopRequested, this, &RecordingPill::stopRequested);
    if (created) {
        QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (screen) window_->move(initialPosition(screen->availableGeometry(), PillView::pillWidth));
    }
    window_->show();
    window_->raise();
    makeSticky();
    nameWindow();
    return view_;
}

void RecordingPill::hide() {
    if (window_) window_->hide();
}

// The toolkit appends the application's name to every window title it writes; the pill's title
// already starts with it, so it is written again as it stands once the window exists.
void RecordingPill::nameWindow() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !window_) return;
    xcb_connection_t* connection = x11->connection();
    if (!connection) return;
    const xcb_window_t id = xcb_window_t(window_->winId());
    const QByteArray name = window_->windowTitle().toUtf8();
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_NAME"),
                        atom(connection, "UTF8_STRING"), 8, uint32_t(name.size()), name.constData());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, atom(connection, "UTF8_STRING"), 8,
                        uint32_t(name.size()), name.constData());
    xcb_flush(connection);
}

// On every workspace: the window manager is asked to make the mapped window sticky (Qt has no
// setting for it, and writing the state before mapping would be overwritten by Qt's own).
void RecordingPill::makeSticky() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !window_) return;
    xcb_connection_t* connection = x11->connection();
    if (!connection) return;
    const xcb_window_t id = xcb_window_t(window_->winId());
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen) return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = atom(connection, "_NET_WM_STATE");
    message.data.data32[0] = 1;  // add
    message.data.data32[1] = atom(connection, "_NET_WM_STATE_STICKY");
    message.data.data32[2] = atom(connection, "_NET_WM_STATE_ABOVE");
    message.data.data32[3] = 1;  // from an application
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_client_message_event_t desktop = message;
    desktop.type = atom(connection, "_NET_WM_DESKTOP");
    desktop.data.data32[0] = 0xFFFFFFFF;  // all desktops
    desktop.data.data32[1] = 1;
    desktop.data.data32[2] = 0;
    desktop.data.data32[3] = 0;
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&desktop));
    xcb_flush(connection);
}

}  // namespace sonavel
