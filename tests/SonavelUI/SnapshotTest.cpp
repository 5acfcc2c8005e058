#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <memory>

#include "MeetingWorld.h"
#include "Sonavel/Store/Store.h"
#include "UITest.h"

namespace sonavel {
namespace {

// `sonavel --snapshot` in a fresh home, with no display and no platform chosen.
std::unique_ptr<QProcess> startSnapshot(const std::filesystem::path& home, const std::filesystem::path& out) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
        env.remove(name);
    env.insert("HOME", QString::fromStdString(home.string()));
    process->setProcessEnvironment(env);
    process->start(QString::fromStdString(std::string(SONAVEL_BINARY_DIR) + "/Sonavel/sonavel"),
                   {"--snapshot", QString::fromStdString(out.string())});
    return process;
}

TEST(SnapshotProcess, WritesEveryImageAtItsSizeFromTheUsersStore) {
    test::ensureApplication();
    test::TempDir filled, empty;
    {
        const auto support = filled.path() / ".local" / "share" / "sonavel";
        std::filesystem::create_directories(support / "meetings");
        Store store(support / "sonavel.sqlite", support / "meetings");
        for (const Meeting& m : test::meetingsOfEveryKind(now())) ASSERT_TRUE(store.save(m, "Ana Lima", false));
    }
    // Folders that do not exist yet, parents included; both runs at once.
    const auto outFilled = filled.path() / "saida" / "imagens";
    const auto outEmpty = empty.path() / "vazio" / "a";
    auto first = startSnapshot(filled.path(), outFilled);
    auto second = startSnapshot(empty.path(), outEmpty);
    for (QProcess* p : {first.get(), second.get()}) {
        ASSERT_TRUE(p->waitForFinished(120000));
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
    }

    struct Image {
        const char* name;
        int width, height;
        bool needsMeetings;
    } images[] = {
        {"principal", 1280, 820, false},  {"principal-escuro", 1280, 820, false}, {"transcricao", 900, 900, true},
        {"resumo", 900, 900, true},       {"lateral", 290, 700, false},           {"glyph", 100, 92, false},
        {"boasvindas-0", 600, 560, false}, {"boasvindas-1", 600, 560, false},     {"boasvindas-2", 600, 560, false},
        {"boasvindas-3", 600, 560, false}, {"boasvindas-4", 600, 560, false},     {"painel", 320, 330, false},
        {"vazio", 700, 500, false},
    };
    for (auto [process, out, withMeetings] : {std::tuple{first.get(), outFilled, true},
                                              std::tuple{second.get(), outEmpty, false}}) {
        QStringList expectedLines;
        for (const Image& image : images) {
            if (image.needsMeetings && !withMeetings) continue;
            const std::string path = (out / (std::string(image.name) + ".png")).string();
            expectedLines << QString::fromStdString(path);
            const QImage png(QString::fromStdString(path));
            ASSERT_FALSE(png.isNull()) << path;
            EXPECT_EQ(png.size(), QSize(image.width, image.height)) << path;
        }
        const QString printed = QString::fromUtf8(process->readAllStandardOutput());
        EXPECT_EQ(printed.split('\n', Qt::SkipEmptyParts), expectedLines);
        EXPECT_EQ(expectedLines.size(), withMeetings ? 13 : 11);
    }
    // The dark main view is the same view in the other appearance.
    const QImage light(QString::fromStdString((outFilled / "principal.png").string()));
    const QImage dark(QString::fromStdString((outFilled / "principal-escuro.png").string()));
    EXPECT_GT(light.pixelColor(5, 5).lightness(), dark.pixelColor(5, 5).lightness());
}

}  // namespace
}  // namespace sonavel
