#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QEvent>
#include <QObject>
#include <QStringList>
#include <filesystem>
#include <optional>

#include "Platform/Desktop/FileManager.h"
#include "UITest.h"
#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

// The file manager's ShowItems, recording what it was asked to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
    QString startupId;

public slots:
    void ShowItems(const QStringList& uris, const QString& startup) {
        shown = uris;
        startupId = startup;
    }
};

TEST(FileManager, AsksTheFileManagerToShowTheFolderElseOpensIt) {
    SONAVEL_IN_OWN_PROCESS();
    test::ensureApplication();
    test::BusDaemon bus;
    ASSERT_TRUE(bus.ok());
    const std::filesystem::path folder = "/tmp/reunião com espaço/meetings/abc-123";

    // No file manager on the bus: the folder is opened instead.
    QDBusConnection client = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "fm-client");
    ASSERT_TRUE(client.isConnected());
    std::optional<std::filesystem::path> opened;
    platform::FileManager::reveal(folder, client, [&](const std::filesystem::path& p) { opened = p; });
    ASSERT_TRUE(test::waitUntil([&] { return opened.has_value(); }));
    EXPECT_EQ(*opened, folder);

    // With one: the folder's URL, percent-encoded, and nothing opened.
    QDBusConnection server = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "fm-server");
    FakeFileManager manager;
    ASSERT_TRUE(server.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server.registerService("org.freedesktop.FileManager1"));
    opened.reset();
    platform::FileManager::reveal(folder, client, [&](const std::filesystem::path& p) { opened = p; });
    ASSERT_TRUE(test::waitUntil([&] { return !manager.shown.isEmpty(); }));
    EXPECT_EQ(manager.shown, QStringList{"file:///tmp/reuni%C3%A3o%20com%20espa%C3%A7o/meetings/abc-123"});
    // The call's reply is still on its way when the manager has shown the folder. A later call to the
    // same peer is answered after it, so once that answer is in, the pending reveal has finished and
    // its watcher is gone: none outlives the connection (or the test's stack) below.
    QDBusPendingCall later = client.asyncCall(QDBusMessage::createMethodCall(
        "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.DBus.Introspectable",
        "Introspect"));
    ASSERT_TRUE(test::waitUntil([&] { return later.isFinished(); }));
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(opened.has_value());

    // No bus at all: opened straight away.
    platform::FileManager::reveal(folder, QDBusConnection(QStringLiteral("no-bus")),
                        [&](const std::filesystem::path& p) { opened = p; });
    EXPECT_EQ(opened, folder);
    QDBusConnection::disconnectFromBus("fm-client");
    QDBusConnection::disconnectFromBus("fm-server");
}

}  // namespace
}  // namespace sonavel

#include "FileManagerTest.moc"
