#pragma once

class QDBusConnection;
#include <filesystem>
#include <functional>

namespace platform {

// Shows a file or folder selected in the desktop's file manager: the freedesktop FileManager1
// ShowItems call on the session bus, and when no file manager answers it, xdg-open on the folder.
// Returns at once; the outcome is not reported.
class FileManager {
public:
    // How the fallback opens a folder (xdg-open, detached, unless replaced).
    using Opener = std::function<void(const std::filesystem::path& folder)>;

    static void reveal(const std::filesystem::path& item);
    static void reveal(const std::filesystem::path& item, QDBusConnection bus, Opener fallback);
    static void openWithDesktop(const std::filesystem::path& folder);
};

}  // namespace platform
