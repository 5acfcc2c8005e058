#pragma once

#include <QByteArray>
#include <QColor>
#include <functional>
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
    // Puts the window just under the topmost window of another client that is out of the window
    // manager's hands, above every managed window, and covers the whole screen the window is on,
    // while another client holds the pointer (a screen locker), when there is one; otherwise leaves
    // it where it is. For a
    // window of our own that is out of the window manager's hands too and was just raised or
    // mapped: that puts it over every other, the lock included.
    static void keepUnderScreenCovers(QWindow* window);
    // The foreground an XEmbed tray host asks its icons to use (_NET_SYSTEM_TRAY_COLORS on the
    // manager's window: red, green, blue of the foreground first, 16 bits each); none without a
    // tray host that states one.
    static std::optional<QColor> trayForeground();

    // Whether the toolkit's connection to the X server has broken (the server ended: a logout, a
    // crash of the display). The toolkit cannot go on without it and ends the process with exit()
    // at its next look, tearing down the process's objects under the threads still using them.
    static bool displayLost();
    // Has `lost` run on the main thread, once, when the toolkit reports the broken connection,
    // just before it would end the process. `lost` is meant not to return (it ends the process
    // itself); it must not run the event loop, which would meet the broken connection again.
    // Installed once the toolkit's application object is made; a later call replaces `lost`.
    static void whenDisplayLost(std::function<void()> lost);
};

}  // namespace platform
