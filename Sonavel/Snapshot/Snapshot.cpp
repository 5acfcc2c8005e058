#include "Sonavel/Snapshot/Snapshot.h"

#include <QApplication>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Onboarding/OnboardingView.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Theme/BirdGlyph.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/MainView.h"
#include "Sonavel/Views/MeetingDetail.h"
#include "Sonavel/Views/MenuPanel.h"
#include "Sonavel/Views/ShellController.h"
#include "Sonavel/Views/Sidebar.h"

namespace sonavel {

namespace {

// A view on the paper colour, the way the main window's panes sit.
class Paper : public QWidget {
public:
    explicit Paper(QWidget* content) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::paper.in(this));
    }
};

// The tray glyph of the idle state, scaled into 80 x 72 with 10 of padding, on white.
class GlyphView : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        const QImage glyph = BirdGlyph::templateImage(false, 4.0);
        const QRectF frame(10, 10, 80, 72);
        // Resizable: it fills the frame, keeping its proportions.
        QSizeF size = QSizeF(glyph.size()).scaled(frame.size(), Qt::KeepAspectRatio);
        const QRectF target(frame.center() - QPointF(size.width() / 2, size.height() / 2), size);
        painter.drawImage(target, glyph);
    }
};

MainView::Hooks accountHooks() {
    Cloud& cloud = Cloud::shared();
    MainView::Hooks hooks;
    hooks.signedIn = [&cloud] { return cloud.isSignedIn(); };
    hooks.signIn = [&cloud] { cloud.signIn(); };
    hooks.account = &cloud;
    return hooks;
}

}  // namespace

int Snapshot::main(int argc, char** argv, const std::string& folder) {
    // Drawn off screen: with no platform chosen, Qt's offscreen one, which needs no display.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    Theme::setAppearance(Appearance::light);
    return run(folder) ? 0 : 1;
}

bool Snapshot::run(const std::string& folder) {
    AppState& state = AppState::shared();
    // The list as the application loads it (the model is not booted: nothing runs behind it).
    state.setQuery(state.query());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::error_code isFolder;
    if (!std::filesystem::is_directory(folder, isFolder)) {
        // Nothing could be written there: said at once, rather than a list of images never made.
        const std::string reason = ec || isFolder ? " (" + (ec ? ec : isFolder).message() + ")"
                                                  : std::string(" (o caminho não é uma pasta)");
        std::fprintf(stderr, "erro: não consegui criar a pasta %s%s\n", folder.c_str(), reason.c_str());
        return false;
    }
    bool written = true;
    const auto draw = [&written](QWidget* view, QSize size, const std::string& file, bool dark) {
        written = Snapshot::render(view, size, file, dark) && written;
    };
    const auto path = [&](const std::string& name) { return folder + "/" + name + ".png"; };
    const std::vector<Meeting>& meetings = state.meetings();

    draw(new MainView(state, accountHooks()), {1280, 820}, path("principal"), false);
    draw(new MainView(state, accountHooks()), {1280, 820}, path("principal-escuro"), true);
    if (!meetings.empty()) {
        draw(new Paper(new MeetingDetail(state, meetings.front(), 1)), {900, 900}, path("transcricao"), false);
        draw(new Paper(new MeetingDetail(state, meetings.front(), 2)), {900, 900}, path("resumo"), false);
    }
    auto* sidebar = new Sidebar(state);
    if (!meetings.empty()) sidebar->setSelection(meetings.front().id);
    sidebar->setFixedWidth(290);
    draw(sidebar, {290, 700}, path("lateral"), false);
    draw(new GlyphView, {100, 92}, path("glyph"), false);
    for (int step = 0; step <= 4; ++step) {
        // The permissions step drawn from given results: a picture opens no microphone and asks
        // no calendar, notification service or keyring. Everything in place but the call audio,
        // which is asked for only when pressed.
        OnboardingServices services = OnboardingServices::live(state, Settings::shared(), Cloud::shared());
        services.checks = PermissionChecks::given({{Permission::microphone, {true, {}}},
                                                   {Permission::calendar, {true, {}}},
                                                   {Permission::notifications, {true, {}}},
                                                   {Permission::secrets, {true, {}}}});
        draw(new OnboardingView(std::move(services), {}, step), {600, 560}, path("boasvindas-" + std::to_string(step)),
               false);
    }
    {
        // The panel filled the way the running app fills it.
        Cloud& cloud = Cloud::shared();
        ShellController shell(state, Settings::shared(), &cloud, {[&cloud] { return cloud.isSignedIn(); }}, {});
        auto* panel = new MenuPanel;
        shell.attach(panel);
        draw(panel, {320, 330}, path("painel"), false);
    }
    draw(new Paper(new EmptyState(state)), {700, 500}, path("vazio"), false);
    return written;
}

bool Snapshot::render(QWidget* view, QSize size, const std::string& path, bool dark) {
    // A window of its own for every image, never mapped on a screen.
    auto* window = new QWidget;
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->setWindowFlag(Qt::FramelessWindowHint);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    Theme::setWindowAppearance(window, dark ? Appearance::dark : Appearance::light);
    window->setFixedSize(size);
    window->move(-4000, -4000);
    window->show();
    layout->activate();

    // A second for the views to lay themselves out and run what they start when shown.
    QEventLoop loop;
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    loop.exec();

    const QImage image = window->grab().toImage();
    window->hide();
    delete window;
    // Only a file really written is listed; one that could not be is said on the error output.
    if (image.isNull() || !image.save(QString::fromStdString(path), "PNG")) {
        std::fprintf(stderr, "erro: não consegui gravar a imagem %s\n", path.c_str());
        return false;
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    return true;
}

}  // namespace sonavel
