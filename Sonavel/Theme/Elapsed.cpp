/*
 * Keeps running-time labels current with a single shared one-second timer. A clock joins the
 * ticker when shown and leaves it when hidden or destroyed, and the timer runs only while at least
 * one clock is listed. Each tick calls refresh(), which rebuilds the text from the stored start.
 */
#include "Sonavel/Theme/Elapsed.h"

#include <QTimer>
#include <algorithm>
#include <vector>

#include "Sonavel/Support/Clock.h"

namespace sonavel {

namespace {

// The one timer behind every clock.
class SecondTicker {
public:
    static SecondTicker& shared() {
        static SecondTicker* ticker = new SecondTicker;  // lives as long as the application's event loop
        return *ticker;
    }
    void add(Elapsed* clock) {
        clocks_.push_back(clock);
        if (!timer_) {
            timer_ = new QTimer;
            timer_->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer_, &QTimer::timeout, [this] {
                // Loops over a copy, so that adding or removing a clock during a refresh cannot
                // invalidate the iteration.
                for (Elapsed* c : std::vector<Elapsed*>(clocks_)) c->refresh();
            });
        }
        if (!timer_->isActive()) timer_->start(1000);
    }
    void remove(Elapsed* clock) {
        clocks_.erase(std::remove(clocks_.begin(), clocks_.end(), clock), clocks_.end());
        if (clocks_.empty() && timer_) timer_->stop();
    }

private:
    std::vector<Elapsed*> clocks_;
    QTimer* timer_ = nullptr;
};

}  // namespace

Elapsed::Elapsed(RunningTime since, QFont font, ThemeColor color, QWidget* parent)
    : TextLabel({}, std::move(font), color, parent), since_(std::move(since)) {
    setFixedToContent(true);
    refresh();
}

Elapsed::~Elapsed() {
    // A clock destroyed while still listed would leave the ticker with a dangling pointer.
    if (subscribed_) SecondTicker::shared().remove(this);
}

QString Elapsed::clockText(Date since, Date now) {
    return QString::fromStdString(clock(epochSeconds(now) - epochSeconds(since)));
}

void Elapsed::setSince(RunningTime since) {
    since_ = std::move(since);
    refresh();
}

void Elapsed::refresh() { setText(QString::fromStdString(since_.text())); }

void Elapsed::showEvent(QShowEvent* event) {
    TextLabel::showEvent(event);
    // Brings the text up to date at once, as no ticks arrived while the clock was hidden.
    refresh();
    // The flag keeps a clock from being listed twice when show events repeat without a hide
    // between them.
    if (!subscribed_) SecondTicker::shared().add(this);
    subscribed_ = true;
}

void Elapsed::hideEvent(QHideEvent* event) {
    TextLabel::hideEvent(event);
    if (subscribed_) SecondTicker::shared().remove(this);
    subscribed_ = false;
}

}  // namespace sonavel
