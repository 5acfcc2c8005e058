/*
 * Sets up a test process so Qt widgets run apart from the user's desktop and settings, and
 * inspects what those widgets show. Static objects set environment variables and register the
 * application's teardown before the first test, while the QApplication is made later, on the first
 * ensureApplication call, so it starts with those variables in place. The text checks walk the
 * TextLabel descendants of a root widget and return strings, so a failing expectation prints the
 * text concerned. A separate helper starts a session bus and points the process environment at it.
 */
#include "UITest.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QRegularExpression>
#include <QThread>
#include <QWidget>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <signal.h>
#include <unistd.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

#include "Sonavel/Theme/Chip.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"
#include "tests/support/TestSupport.h"

namespace sonavel::test {

namespace {

// The day logic is checked in a zone that is not UTC, and before ICU first reads it.
struct ProcessSettings {
    std::string root;
    ProcessSettings() {
        // Settings, frames and data of this process only, never the user's.
        char templ[] = "/tmp/sonavel-ui-home-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array. On
        // failure root stays empty, which tells the destructor that there is nothing to remove.
        if (char* made = mkdtemp(templ)) {
            root = made;
            setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        }
        setenv("TZ", "America/Sao_Paulo", 1);
        if (!std::getenv("SONAVEL_UI_KEEP_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // One scale for every test, but the one a display test asks its inner test to run at.
        const char* scale = std::getenv("SONAVEL_UI_SCALE");
        // Qt reads this when the application object is made, so it has to be set before ensure()
        // runs.
        setenv("QT_SCALE_FACTOR", scale ? scale : "1", 1);
    }
    ~ProcessSettings() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of a
        // destructor.
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
};
const ProcessSettings processSettings;

// QApplication takes argc by reference and keeps using argc and argv, so these must outlive it and
// cannot be locals of ensure().
int argcStore = 1;
char argv0[] = "sonavel_ui_tests";
char* argvStore[] = {argv0, nullptr};

// GoogleTest owns and deletes the registered environment, so the pointer kept below must not be
// deleted.
class AppEnvironment : public ::testing::Environment {
public:
    void TearDown() override { app_.reset(); }
    void ensure() {
        // Qt allows one application object per process. One made elsewhere is used as it is and
        // stays with its owner.
        if (!app_ && !QCoreApplication::instance()) app_ = std::make_unique<QApplication>(argcStore, argvStore);
        // As the app starts: Fusion with the theme's light palette, whatever an earlier test set.
        Theme::setAppearance(Appearance::light);
    }

private:
    std::unique_ptr<QApplication> app_;
};

// Registered before the tests run, so its TearDown ends the application before exit.
AppEnvironment* const registered =
    static_cast<AppEnvironment*>(::testing::AddGlobalTestEnvironment(new AppEnvironment));

AppEnvironment* environment() { return registered; }

bool isShown(const QWidget* w, const QWidget* root) {
    for (const QWidget* p = w; p; p = p->parentWidget()) {
        if (p->isHidden()) return false;
        // Root is tested before the walk stops, so a hidden root makes the widgets below it count
        // as hidden too.
        if (p == root) break;
    }
    return true;
}

}  // namespace

void ensureApplication() { environment()->ensure(); }

Date utcDate(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // timegm reads the fields as UTC, where mktime would apply the time zone set for this process.
    return dateFromEpochSeconds(double(timegm(&t)));
}

void showOffscreen(QWidget* window) {
    ensureApplication();
    window->show();
    window->adjustSize();
    QCoreApplication::processEvents();
    // Handling show and layout events can queue further events, which this second pass picks up.
    QCoreApplication::processEvents();
}

std::filesystem::path artefactDir() {
    std::filesystem::path dir = std::filesystem::path(SONAVEL_BINARY_DIR) / "test-artefacts" / "ui";
    std::filesystem::create_directories(dir);
    return dir;
}

QImage grabToArtefact(QWidget* widget, const std::string& name) {
    QImage image = widget->grab().toImage();
    image.save(QString::fromStdString((artefactDir() / (name + ".png")).string()));
    return image;
}

// The checks are independent, so one label can add several entries.
std::vector<std::string> clippedTexts(QWidget* root) {
    std::vector<std::string> out;
    for (TextLabel* label : root->findChildren<TextLabel*>()) {
        if (!isShown(label, root) || label->text().isEmpty()) continue;
        const std::string text = label->text().toStdString();
        if (label->isTruncated()) out.push_back(text + " (cut)");
        // One pixel of slack absorbs rounding: for a natural width of 100, a label 99 wide passes
        // and one 98 wide is reported. A truncated label already has its "(cut)" entry.
        if (label->maxLines() == 1 && label->width() + 1 < label->naturalWidth() && !label->isTruncated())
            out.push_back(text + " (narrower than its text)");
        const QFontMetrics fm(label->textFont());
        if (label->height() + 1 < fm.height()) out.push_back(text + " (lower than a line)");
        // A wrapped text narrower than one of its words breaks that word across lines.
        if (label->maxLines() != 1) {
            const QFontMetricsF words(label->textFont());
            for (const QString& word : label->text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
                // The word's width is fractional and the label's is whole: in a label 80 wide a
                // word of 80.4 fits and one of 80.6 does not.
                if (words.horizontalAdvance(word) <= label->width() + 0.5) continue;
                out.push_back(text + " (broken inside \"" + word.toStdString() + "\")");
                break;
            }
        }
        // Inside every ancestor up to the root.
        QRect area = label->rect();
        for (QWidget* w = label; w && w != root; w = w->parentWidget()) {
            // Each step moves the rectangle into the parent's coordinates before comparing. A
            // label 20 wide at x = 90 covers 90 to 109 and leaves a parent 100 wide. The walk ends
            // at root, so root's own parent is not consulted.
            area.translate(w->pos());
            const QRect parentArea = w->parentWidget()->rect();
            if (!parentArea.contains(area)) {
                out.push_back(text + " (outside its container)");
                break;
            }
        }
    }
    return out;
}

std::vector<std::string> visibleTexts(QWidget* root) {
    std::vector<std::string> out;
    for (TextLabel* label : root->findChildren<TextLabel*>())
        if (isShown(label, root) && !label->text().isEmpty()) out.push_back(label->text().toStdString());
    return out;
}

BusDaemon::BusDaemon() {
    requireOwnProcess();
    std::string out;
    // With --fork the command returns once the daemon runs in the background, having printed the
    // address on one line and the process id on the next. After a failure both members stay empty,
    // and ok() is false.
    if (runCommand("dbus-daemon --session --fork --print-address=1 --print-pid=1", &out) != 0) return;
    const auto newline = out.find('\n');
    address_ = out.substr(0, newline);
    daemon_ = HeldProcess(std::atoi(out.substr(newline + 1).c_str()), "dbus-daemon");
    // Clients look up this variable when they connect to the session bus, so it must be set before
    // the code under test does so.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

BusDaemon::~BusDaemon() {
    daemon_.signal(SIGTERM);
}

}  // namespace sonavel::test
