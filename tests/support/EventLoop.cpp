#include "tests/support/EventLoop.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

namespace sonavel::test {

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    if (done()) return true;
    // A running event loop, not bare processEvents: the session bus delivers signals only then.
    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || timer.elapsed() > timeoutMs) loop.quit();
    });
    poll.start(10);
    loop.exec();
    return done();
}

}  // namespace sonavel::test
