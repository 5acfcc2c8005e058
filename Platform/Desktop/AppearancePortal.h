#pragma once

#include <QObject>

class QDBusMessage;

namespace platform {

// The desktop's light or dark preference as the freedesktop portal states it: the
// org.freedesktop.appearance color-scheme setting (0 no preference, 1 dark, 2 light), read once and
// watched for changes on the session bus. Every value read or announced comes as colorScheme();
// where no portal answers, nothing comes.
class AppearancePortal : public QObject {
    Q_OBJECT
public:
    explicit AppearancePortal(QObject* parent = nullptr);

    // Subscribes to the portal's changes and asks for the current value; the answer arrives later
    // on the event loop. Without a session bus it does nothing.
    void start();

signals:
    void colorScheme(unsigned value);

private slots:
    void settingChanged(const QDBusMessage& message);
};

}  // namespace platform
