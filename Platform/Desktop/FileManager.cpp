/*
 * Asks a file manager over D-Bus to show an item, and opens it another way when that fails. The
 * one-argument reveal supplies the session bus and openWithDesktop to the three-argument one,
 * which sends the call without waiting. The fallback runs at once when the bus is not connected,
 * or later from the reply's handler, so that path needs a running Qt event loop.
 */
#include "Platform/Desktop/FileManager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUrl>

#include "Platform/Process/Subprocess.h"

namespace platform {

void FileManager::openWithDesktop(const std::filesystem::path& folder) {
    // The path is an argument, never shell text; the file manager it may start gets nothing of ours.
    Subprocess::startDetached("xdg-open", {folder.string()});
}

void FileManager::reveal(const std::filesystem::path& item) {
    reveal(item, QDBusConnection::sessionBus(), &FileManager::openWithDesktop);
}

void FileManager::reveal(const std::filesystem::path& item, QDBusConnection bus, Opener fallback) {
    // A path with a trailing slash has no filename: "/a/b/" becomes "/a/b", while "/a/b" stays as
    // it is.
    const std::filesystem::path target = item.has_filename() ? item : item.parent_path();
    if (!bus.isConnected()) {
        if (fallback) fallback(target);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // File managers take the items as percent-encoded URIs.
    call << QStringList{QUrl::fromLocalFile(QString::fromStdString(target.string())).toString(QUrl::FullyEncoded)}
         << QString();
    // The watcher has no parent, so the handler deletes it. No reply within 5000 ms counts as an
    // error and leads to the fallback too.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [target, fallback](QDBusPendingCallWatcher* w) {
        if (w->isError() && fallback) fallback(target);
        w->deleteLater();
    });
}

}  // namespace platform
