#include "Sonavel/Views/AppDelegate.h"

#include <QApplication>
#include <QByteArray>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "Platform/Defaults/UserDefaults.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/MainView.h"
#include "Sonavel/Views/TrayPanel.h"

namespace sonavel {

namespace {

QPointer<AppDelegate>& sharedDelegate() {
    static QPointer<AppDelegate> delegate;
    return delegate;
}

// The main window: paper behind whatever content it carries.
class MainWindow : public QWidget {
public:
    MainWindow() : QWidget(nullptr, Qt::Window) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::paper.in(this));
    }
};

// A window of the app, paper behind one content view, centred on the screen.
MainWindow* makeWindow(const QString& title, const QString& name, QWidget* content) {
    auto* window = new MainWindow;
    window->setWindowTitle(title);
    window->setObjectName(name);
    auto* row = new QHBoxLayout(window);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    if (content) row->addWidget(content, 1);
    return window;
}

void centre(QWidget* window) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), window->size());
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

constexpr QSize mainMinimum(MainView::minimumWidth, MainView::minimumHeight);

// A screen smaller than the main window's usual size (a small laptop, a display scale of 2) held
// its title bar and the call's buttons above the screen and its bottom below it: the window, frame
// included, is kept to what its screen shows. A window that fits is left where the user put it.
void fitToScreen(QWidget* window) {
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QRect frame = window->frameGeometry();
    const QSize margins = frame.size() - window->size();
    const QSize room = area.size() - margins;
    const QSize minimum = mainMinimum.boundedTo(room);
    if (window->minimumSize() != minimum) window->setMinimumSize(minimum);
    if (window->width() <= room.width() && window->height() <= room.height()) return;
    window->resize(window->size().boundedTo(room));
    // Made smaller, it comes in as far as it ran out, its title bar first.
    QRect moved(frame.topLeft(), window->size() + margins);
    if (moved.right() > area.right()) moved.moveRight(area.right());
    if (moved.bottom() > area.bottom()) moved.moveBottom(area.bottom());
    if (moved.left() < area.left()) moved.moveLeft(area.left());
    if (moved.top() < area.top()) moved.moveTop(area.top());
    if (moved.topLeft() != frame.topLeft()) window->move(moved.topLeft());
}

// The screen the window was on was unplugged (a second screen, the laptop taken off its desk): on
// X11 the window keeps its place, on no screen, and coming forward would show nothing. It comes
// back centred on the screen in front of the user; one that any screen shows is left where it is.
void bringIntoSight(QWidget* window) {
    const QRect frame = window->frameGeometry();
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty()) return;
    for (QScreen* screen : screens)
        if (screen->geometry().intersects(frame)) return;
    centre(window);
}

void bringForward(QWidget* window) {
    // A minimised window comes back as it was before (maximised stays maximised).
    if (window->isMinimized()) window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

AppDelegate::AppDelegate(Hooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {
    // The main window open on a screen that is unplugged (the notes being typed during a call).
    connect(qApp, &QGuiApplication::screenRemoved, this, [this] {
        if (mainWindow_ && mainWindow_->isVisible()) bringIntoSight(mainWindow_);
    }, Qt::QueuedConnection);
}

AppDelegate::~AppDelegate() {
    delete mainWindow_;
    delete onboardingWindow_;
    delete settingsWindow_;
}

AppDelegate* AppDelegate::shared() { return sharedDelegate().data(); }

void AppDelegate::setPolicy(ActivationPolicy policy) {
    if (policy == policy_) return;
    policy_ = policy;
    emit activationPolicyChanged(policy);
}

void AppDelegate::launch(bool launchedAtLogin) {
    sharedDelegate() = this;
    setPolicy(ActivationPolicy::accessory);
    // After the launch returns, as the model's start-up must not run inside the toolkit's own.
    QTimer::singleShot(0, this, [this, launchedAtLogin] {
        if (hooks_.boot) hooks_.boot();
        const bool onboarded = hooks_.onboarded && hooks_.onboarded();
        if (!onboarded) {
            showOnboarding();
        } else if (!launchedAtLogin || mainWindowCarriesPanel()) {
            // Without a tray the main window is the only way in, login launch or not.
            showMain();
        }
    });
}

void AppDelegate::reopen() {
    QTimer::singleShot(0, this, [this] {
        if (hooks_.onboarded && !hooks_.onboarded()) showOnboarding();
        else showMain();
    });
}

void AppDelegate::handleURL(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid() || url.scheme().isEmpty()) return;
    // The cloud account checks the callback itself and says when it is refused.
    QTimer::singleShot(0, this, [this, text] {
        if (hooks_.handleURL) hooks_.handleURL(text.toStdString());
    });
}

void AppDelegate::signInStarted() { signInWindow_ = QApplication::activeWindow(); }

void AppDelegate::signInCompleted() {
    QWidget* window = signInWindow_;
    signInWindow_ = nullptr;
    if (window && window->isVisible()) {
        bringForward(window);
    } else if (hooks_.onboarded && !hooks_.onboarded()) {
        showOnboarding();
    } else {
        showMain();
    }
}

void AppDelegate::showMain() {
    setPolicy(ActivationPolicy::regular);
    if (!mainWindow_) {
        auto* window = makeWindow(QStringLiteral("Sonavel"), QStringLiteral("SonavelMain"),
                                  mainFactory_ ? mainFactory_() : new QWidget);
        window->setMinimumSize(mainMinimum);
        window->resize(MainView::width, MainView::height);
        // Made even while a tray hosts the panel: the host may go while the window is open.
        if (QWidget* panel = panelFactory_ ? panelFactory_() : nullptr) {
            static_cast<QHBoxLayout*>(window->layout())->addWidget(panel, 0, Qt::AlignTop);
            panel->setVisible(!trayHosted_);
            windowPanel_ = panel;
        }
        bool restored = false;
        if (auto saved = platform::UserDefaults::standard().string(frameKey))
            restored = window->restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*saved)));
        fitToScreen(window);
        if (!restored) centre(window);
        frameTimer_ = new QTimer(this);
        frameTimer_->setSingleShot(true);
        frameTimer_->setInterval(500);
        connect(frameTimer_, &QTimer::timeout, this, &AppDelegate::saveFrame);
        window->installEventFilter(this);
        mainWindow_ = window;
    }
    bringIntoSight(mainWindow_);
    bringForward(mainWindow_);
}

void AppDelegate::setTrayHosted(bool hosted) {
    trayHosted_ = hosted;
    if (windowPanel_) windowPanel_->setVisible(!hosted);
}

void AppDelegate::followTray(TrayPanel* tray) {
    setTrayHosted(tray->hosted());
    connect(tray, &TrayPanel::hostedChanged, this, &AppDelegate::setTrayHosted);
}

void AppDelegate::showRecording() {
    showMain();
    if (auto* view = mainWindow_ ? mainWindow_->findChild<MainView*>() : nullptr) view->showRecording();
}

void AppDelegate::showOnboarding() {
    if (onboardingWindow_) {
        bringForward(onboardingWindow_);
        return;
    }
    QPointer<AppDelegate> self(this);
    auto finish = [self] {
        if (!self) return;
        if (self->onboardingWindow_) {
            self->onboardingWindow_->close();
            self->onboardingWindow_->deleteLater();
        }
        self->onboardingWindow_ = nullptr;
    };
    auto* window = makeWindow(QStringLiteral("Boas-vindas ao Sonavel"), QStringLiteral("SonavelOnboarding"),
                              onboardingFactory_ ? onboardingFactory_(finish) : nullptr);
    window->setFixedSize(600, 560);
    window->setWindowFlag(Qt::WindowMinimizeButtonHint, false);
    window->setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    centre(window);
    onboardingWindow_ = window;
    bringForward(window);
}

void AppDelegate::showSettings() {
    if (!settingsWindow_) {
        auto* window = makeWindow(QStringLiteral("Ajustes"), QStringLiteral("SonavelSettings"),
                                  settingsFactory_ ? settingsFactory_() : nullptr);
        window->setFixedWidth(560);
        window->adjustSize();
        centre(window);
        settingsWindow_ = window;
    }
    bringIntoSight(settingsWindow_);
    bringForward(settingsWindow_);
}

void AppDelegate::saveFrame() {
    if (!mainWindow_) return;
    platform::UserDefaults::standard().set(frameKey, mainWindow_->saveGeometry().toBase64().toStdString());
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mainWindow_) {
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::Move:
            case QEvent::Resize:
                // The frame's size is known once the window manager has framed the window, and the
                // screen changes when the window is moved to another one.
                if (mainWindow_->isVisible()) fitToScreen(mainWindow_);
                if (frameTimer_ && mainWindow_->isVisible() && event->type() != QEvent::Show) frameTimer_->start();
                break;
            case QEvent::Close:
                // Closing only orders the window out; it and its state stay for the next showMain().
                saveFrame();
                setPolicy(ActivationPolicy::accessory);
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace sonavel
