#include "Sonavel/Snapshot/Snapshot.h"

#include <QApplication>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Support/Keychain.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Theme/BirdGlyph.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/MenuPanel.h"
#include "Sonavel/Views/MenuPanelModel.h"
#include "Sonavel/Views/NotesTab.h"
#include "Sonavel/Views/Placeholder.h"
#include "Sonavel/Views/SummaryTab.h"
#include "Sonavel/Views/TranscriptTab.h"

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

// The menu-bar glyph of the idle state, scaled into 80 x 72 with 10 of padding, on white.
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

bool signedIn() {
    const auto uid = Cloud::uid();
    if (!uid || uid->empty()) return false;
    return Keychain::read(Keychain::refreshTokenItem).has_value();
}

MenuPanel* menuPanel(AppState& state) {
    auto* panel = new MenuPanel;
    Settings& settings = Settings::shared();
    PanelInputs in;
    in.recording = state.recording();
    in.autoRecord = settings.autoRecord();
    in.signedIn = signedIn();
    in.onboarded = settings.onboarded();
    in.processing = !state.processing().empty();
    in.modelProgress = state.modelProgress();
    in.engineStatus = state.engineStatus().toStdString();
    if (!in.recording && in.signedIn)
        if (auto next = state.nextEvent()) in.nextCall = NextCall{next->title, next->start};
    AccountInputs account;
    account.signedIn = in.signedIn;
    Cloud& cloud = Cloud::shared();
    account.email = cloud.email();
    account.status = cloud.status();
    account.syncing = cloud.syncing();
    panel->render(panelContent(in), accountContent(account), in.autoRecord);
    return panel;
}

// A meeting's detail opened on one tab, in its scrolling column.
QWidget* detail(AppState& state, const Meeting& meeting, int tab) {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    content->setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(48, 44, 48, 60);
    column->setSpacing(18);
    if (tab == 0) {
        auto* notes = new NotesTab(state, content);
        notes->setMeeting(meeting);
        column->addWidget(notes);
    } else if (tab == 1) {
        auto* transcript = new TranscriptTab(state, content);
        transcript->setMeeting(meeting);
        column->addWidget(transcript);
    } else {
        auto* summary = new SummaryTab(content);
        summary->setMeeting(meeting);
        column->addWidget(summary);
    }
    column->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

QWidget* notYetHere(const QString& what) {
    return new Paper(new Placeholder("sparkles", what));
}

}  // namespace

int Snapshot::main(int argc, char** argv, const std::string& folder) {
    // Drawn off screen: with no platform chosen, Qt's offscreen one, which needs no display.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    Theme::setAppearance(Appearance::light);
    run(folder);
    return 0;
}

void Snapshot::run(const std::string& folder) {
    AppState& state = AppState::shared();
    // The list as the application loads it (the model is not booted: nothing runs behind it).
    state.setQuery(state.query());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto path = [&](const std::string& name) { return folder + "/" + name + ".png"; };
    const std::vector<Meeting>& meetings = state.meetings();

    render(notYetHere(QStringLiteral("Sonavel")), {1280, 820}, path("principal"), false);
    render(notYetHere(QStringLiteral("Sonavel")), {1280, 820}, path("principal-escuro"), true);
    if (!meetings.empty()) {
        render(new Paper(detail(state, meetings.front(), 1)), {900, 900}, path("transcricao"), false);
        render(new Paper(detail(state, meetings.front(), 2)), {900, 900}, path("resumo"), false);
    }
    render(notYetHere(QStringLiteral("Reuniões")), {290, 700}, path("lateral"), false);
    render(new GlyphView, {100, 92}, path("glyph"), false);
    for (int step = 0; step <= 4; ++step)
        render(notYetHere(QStringLiteral("Boas-vindas")), {600, 560}, path("boasvindas-" + std::to_string(step)), false);
    render(menuPanel(state), {320, 330}, path("painel"), false);
    render(notYetHere(QStringLiteral("Nenhuma reunião selecionada")), {700, 500}, path("vazio"), false);
}

void Snapshot::render(QWidget* view, QSize size, const std::string& path, bool dark) {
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
    if (!image.isNull()) {
        // A file that cannot be written is not reported: the printed line says the image was made.
        image.save(QString::fromStdString(path), "PNG");
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
    }
    delete window;
}

}  // namespace sonavel
