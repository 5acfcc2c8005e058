#include "Platform/Windowing/WindowManager.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QThread>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace platform {

namespace {

xcb_connection_t* displayConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t value = reply->atom;
    free(reply);
    return value;
}

// The toolkit says why before it ends the process on a broken connection ("The X11 connection
// broke", from its event processing or from Xlib's I/O error handler, which then calls exit()):
// its messages are where it can be met in time. Any message while the connection is broken will
// do; the toolkit ends the process at its next look all the same.
std::mutex lostMutex;
std::function<void()> onLost;
std::atomic<bool> lostHandled{false};
std::atomic<QtMessageHandler> previousHandler{nullptr};

void watchMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (const QtMessageHandler previous = previousHandler.load()) previous(type, context, message);
    else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    if (!qGuiApp || QThread::currentThread() != qGuiApp->thread() || lostHandled.load()) return;
    if (!WindowManager::displayLost()) return;
    std::function<void()> lost;
    {
        std::lock_guard lock(lostMutex);
        lost = onLost;
    }
    if (!lost || lostHandled.exchange(true)) return;
    lost();
}

// A window the window manager manages, or its frame: it or a window in it carries WM_STATE.
bool managed(xcb_connection_t* connection, xcb_window_t window) {
    const xcb_atom_t state = atom(connection, "WM_STATE");
    if (state == XCB_ATOM_NONE) return false;
    auto carries = [&](xcb_window_t w) {
        xcb_get_property_reply_t* reply =
            xcb_get_property_reply(connection, xcb_get_property(connection, 0, w, state, state, 0, 1), nullptr);
        const bool has = reply && reply->type == state;
        free(reply);
        return has;
    };
    if (carries(window)) return true;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
    if (!tree) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    bool found = false;
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) found = carries(children[i]);
    free(tree);
    return found;
}

}  // namespace

bool WindowManager::displayLost() {
    xcb_connection_t* connection = displayConnection();
    return connection && xcb_connection_has_error(connection) != 0;
}

void WindowManager::whenDisplayLost(std::function<void()> lost) {
    std::lock_guard lock(lostMutex);
    const bool installed = bool(onLost);
    onLost = std::move(lost);
    if (!installed) previousHandler = qInstallMessageHandler(watchMessages);
}

void WindowManager::setExactName(QWindow* window, const QByteArray& name) {
    xcb_connection_t* connection = displayConnection();
    if (!connection || !window) return;
    const xcb_window_t id = xcb_window_t(window->winId());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_NAME"),
                        atom(connection, "UTF8_STRING"), 8, uint32_t(name.size()), name.constData());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, atom(connection, "UTF8_STRING"), 8,
                        uint32_t(name.size()), name.constData());
    xcb_flush(connection);
}

void WindowManager::keepOnEveryWorkspace(QWindow* window) {
    xcb_connection_t* connection = displayConnection();
    if (!connection || !window) return;
    const xcb_window_t id = xcb_window_t(window->winId());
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

void WindowManager::keepUnderScreenCovers(QWindow* window) {
    xcb_connection_t* connection = displayConnection();
    if (!connection || !window) return;
    const xcb_window_t id = xcb_window_t(window->winId());
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_t* root = xcb_setup_roots_iterator(setup).data;
    if (!root) return;
    // The screen under the window's centre, in the server's pixels: the toolkit keeps a scaled
    // screen's origin and divides its size.
    QScreen* screen = window->screen();
    if (!screen) return;
    const double ratio = screen->devicePixelRatio();
    const QRect logical = screen->geometry();
    const QRect area(logical.topLeft(), QSize(int(logical.width() * ratio), int(logical.height() * ratio)));
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root->root), nullptr);
    if (!tree) return;
    // The root's children from the bottom of the stack to its top.
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    xcb_window_t cover = XCB_WINDOW_NONE;
    for (int i = count - 1; i >= 0 && cover == XCB_WINDOW_NONE; --i) {
        const xcb_window_t other = children[i];
        // This client's own windows (the panel, a menu) are no lock.
        if ((other & ~setup->resource_id_mask) == setup->resource_id_base) continue;
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, other), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        const bool bypassing = attributes && attributes->override_redirect;
        free(attributes);
        if (!viewable) continue;
        // Under the managed windows (the call's, a full-screen one, in the frame the window manager
        // made for it, which may be out of its own hands) lies no lock: a live wallpaper of that
        // kind is below everything.
        if (!bypassing || managed(connection, other)) break;
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, other), nullptr);
        if (geometry && QRect(geometry->x, geometry->y, geometry->width, geometry->height).contains(area))
            cover = other;
        free(geometry);
    }
    free(tree);
    if (cover == XCB_WINDOW_NONE) return;
    // A locker holds the pointer (and the keyboard) for itself; a live wallpaper of that kind on a
    // desktop with no window open holds nothing. Asked only when such a window is there.
    xcb_grab_pointer_reply_t* grab = xcb_grab_pointer_reply(
        connection,
        xcb_grab_pointer(connection, 0, root->root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_WINDOW_NONE,
                         XCB_NONE, XCB_CURRENT_TIME),
        nullptr);
    const bool held = grab && (grab->status == XCB_GRAB_STATUS_ALREADY_GRABBED || grab->status == XCB_GRAB_STATUS_FROZEN);
    if (grab && grab->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
    free(grab);
    if (!held) {
        xcb_flush(connection);
        return;
    }
    const uint32_t values[2] = {cover, XCB_STACK_MODE_BELOW};
    xcb_configure_window(connection, id, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    xcb_flush(connection);
}

std::optional<QColor> WindowManager::trayForeground() {
    xcb_connection_t* connection = displayConnection();
    if (!connection) return std::nullopt;
    const xcb_atom_t selection = atom(connection, "_NET_SYSTEM_TRAY_S0");
    const xcb_atom_t colors = atom(connection, "_NET_SYSTEM_TRAY_COLORS");
    if (selection == XCB_ATOM_NONE || colors == XCB_ATOM_NONE) return std::nullopt;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (!owner) return std::nullopt;
    const xcb_window_t manager = owner->owner;
    free(owner);
    if (manager == XCB_WINDOW_NONE) return std::nullopt;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, manager, colors, XCB_ATOM_CARDINAL, 0, 12), nullptr);
    if (!reply) return std::nullopt;
    std::optional<QColor> out;
    if (reply->format == 32 && xcb_get_property_value_length(reply) >= int(3 * sizeof(uint32_t))) {
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        out = QColor::fromRgb(int(v[0] >> 8) & 0xff, int(v[1] >> 8) & 0xff, int(v[2] >> 8) & 0xff);
    }
    free(reply);
    return out;
}

}  // namespace platform
