#pragma once

#include <QImage>
#include <QString>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Sonavel/Support/Date.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestSupport.h"

class QWidget;

namespace sonavel::test {

// The instant of a wall-clock time given in UTC.
Date utcDate(int year, int month, int day, int hour = 0, int minute = 0);

// The application object of this test process (offscreen platform), made on first use.
void ensureApplication();

// Lays out and shows a top-level widget offscreen, and processes its pending events.
void showOffscreen(QWidget* window);

// Grabs a widget to PNG under the build tree's test artefacts (ui/<name>.png); returns the image.
QImage grabToArtefact(QWidget* widget, const std::string& name);

// Texts of every visible text-bearing widget under `root` that is cut, wraps inside a word or lies
// outside its parent's area: each as "text (why)". Empty when a person sees every text whole.
std::vector<std::string> clippedTexts(QWidget* root);

// Every visible text under `root`, in tree order.
std::vector<std::string> visibleTexts(QWidget* root);

std::filesystem::path artefactDir();

// A private session bus for one test (DBUS_SESSION_BUS_ADDRESS points at it), stopped at the end.
class BusDaemon {
public:
    BusDaemon();
    ~BusDaemon();
    BusDaemon(const BusDaemon&) = delete;
    BusDaemon& operator=(const BusDaemon&) = delete;
    bool ok() const { return daemon_.held() && !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    HeldProcess daemon_;
};

}  // namespace sonavel::test
