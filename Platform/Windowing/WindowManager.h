#pragma once

#include <QByteArray>
#include <QColor>
#include <optional>

class QWindow;

namespace platform {

// What the toolkit leaves out of its talk with the X11 window manager (also XWayland's), asked
// directly of the display server. Each call does nothing on any other display, or for a window
// that has none yet.
class WindowManager {
public:
    // Writes the window's name (_NET_WM_NAME and WM_NAME, UTF-8) exactly as given, where the
    // toolkit would add the application's name to it.
    static void setExactName(QWindow* window, const QByteArray& name);
    // Asks the window manager to keep the mapped window above the others and on every workspace.
    // Before mapping, the toolkit's own state would overwrite it.
    static void keepOnEveryWorkspace(QWindow* window);
    // The foreground an XEmbed tray host asks its icons to use (_NET_SYSTEM_TRAY_COLORS on the
    // manager's window: red, green, blue of the foreground first, 16 bits each); none without a
    // tray host that states one.
    static std::optional<QColor> trayForeground();
};

}  // namespace platform
