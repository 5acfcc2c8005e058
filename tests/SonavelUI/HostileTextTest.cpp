// Meeting texts come from outside (the notes model's reply, a calendar invite, a pull, --title):
// the views must neither load what they name nor freeze on their size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QPainter>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QTest>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolTip>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "MeetingWorld.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Theme/Avatar.h"
#include "Sonavel/Theme/Chip.h"
#include "Sonavel/Theme/PastedText.h"
#include "Sonavel/Theme/SelectableText.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/ErrorBanner.h"
#include "Sonavel/Views/MeetingDetail.h"
#include "Sonavel/Views/MeetingHeader.h"
#include "Sonavel/Views/LiveView.h"
#include "Sonavel/Views/NotesTab.h"
#include "Sonavel/Views/RecordingCard.h"
#include "Sonavel/Pill/PillView.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Views/Sidebar.h"
#include "Sonavel/Views/SummaryTab.h"
#include "Sonavel/Views/TranscriptTab.h"
#include "Sonavel/Views/Turns.h"
#include "UITest.h"
#include "tests/support/Bidi.h"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// A named pipe that tells whether anything opened it. A reader that opens it would wait for a
// writer for good (the app frozen); the watcher plays that writer, notes it, and lets it go.
class PipeWatch {
public:
    explicit PipeWatch(fs::path path) : path_(std::move(path)) {
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
        thread_ = std::thread([this] {
            while (!stop_) {
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    opened_ = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~PipeWatch() {
        stop_ = true;
        thread_.join();
    }
    bool opened() const { return opened_; }
    std::string path() const { return path_.string(); }

private:
    fs::path path_;
    std::atomic<bool> stop_{false}, opened_{false};
    std::thread thread_;
};

// Shows a text as the toolkit's labels and tooltips do (rich text when it looks like markup) in a
// document that records every resource asked of it.
class RecordingDocument : public QTextDocument {
public:
    std::vector<QUrl> asked;

protected:
    QVariant loadResource(int, const QUrl& name) override {
        asked.push_back(name);
        return {};
    }
};

TEST(HostileText, NotesFromOutsideLoadNoResource) {
    test::ensureApplication();
    test::TempDir dir;
    PipeWatch pipe(dir / "pipe");
    const std::string p = pipe.path();
    const std::vector<std::string> hostile = {
        "<table background=\"" + p + "\"><tr><td>tabela</td></tr></table>",
        "<img src=\"" + p + "\">",
        "texto com <img src=\"file://" + p + "\"> no meio",
        "- item <span style=\"background-image: url(" + p + ")\">com fundo</span>",
        "![imagem](" + p + ")",
        "## <img src=\"" + p + "\"> título",
        "<div style=\"background-image:url('" + p + "')\">bloco</div>",
    };
    std::string markdown;
    for (const auto& line : hostile) markdown += line + "\n";
    NotesDocument doc(markdown, "");
    doc.resize(600, 400);
    test::showOffscreen(&doc);
    doc.grab();
    EXPECT_FALSE(pipe.opened());
    // Raw HTML stays text the reader can see.
    const QString shown = doc.document()->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("<img src=\"") + QString::fromStdString(p))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("<table background="))) << shown.toStdString();
    // The document itself answers no resource, whatever names it.
    EXPECT_TRUE(doc.document()->resource(QTextDocument::ImageResource, QUrl::fromLocalFile(QString::fromStdString(p))).isNull());
    EXPECT_FALSE(pipe.opened());
}

// An image the notes name is never loaded; the reader sees its description where it stood, not
// an empty object box.
TEST(HostileText, AnImageOfTheNotesIsShownByItsDescriptionAndNotLoaded) {
    test::ensureApplication();
    test::TempDir dir;
    PipeWatch pipe(dir / "pipe");
    const std::string p = pipe.path();
    const std::vector<std::pair<std::string, QString>> cases = {
        {"veja ![diagrama](https://rastreio.example/px.png) aqui", QStringLiteral("veja diagrama aqui")},
        {"![chave](" + p + ")", QStringLiteral("chave")},
        {"- ![a *b*](file://" + p + ") fim", QStringLiteral("a b fim")},
        {"![x](data:image/png;base64,iVBORw0KGgo=) ![x](data:image/png;base64,iVBORw0KGgo=)", QStringLiteral("x x")},
        {"[![logo](" + p + ")](https://example.com/)", QStringLiteral("logo")},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        NotesDocument doc(line, "");
        doc.resize(600, 200);
        test::showOffscreen(&doc);
        doc.grab();
        QString shown = doc.document()->toPlainText();
        shown.remove(QChar(0x25CF)).remove(0, shown.startsWith(QLatin1Char(' ')) ? 1 : 0);
        EXPECT_EQ(shown.trimmed().toStdString(), expected.toStdString());
        EXPECT_FALSE(shown.contains(QChar::ObjectReplacementCharacter));
    }
    EXPECT_FALSE(pipe.opened());
}

// Catches every address the desktop would be asked to open.
class OpenedURLs : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
    OpenedURLs() {
        for (const char* scheme : {"file", "javascript", "sonavel", "data", "https", "http", "mailto", "ftp"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~OpenedURLs() override {
        for (const char* scheme : {"file", "javascript", "sonavel", "data", "https", "http", "mailto", "ftp"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

TEST(HostileText, ClickingALinkOfTheNotesOpensNothing) {
    test::ensureApplication();
    OpenedURLs opened;
    const std::vector<std::string> links = {"[abrir](file:///etc/passwd)", "[rodar](javascript:alert(1))",
                                            "[entrar](sonavel://auth?code=x)", "[dados](data:text/html,oi)",
                                            "[site](https://example.com/)", "<file:///etc/shadow>"};
    for (const std::string& line : links) {
        SCOPED_TRACE(line);
        NotesDocument doc(line, "");
        doc.resize(600, 200);
        test::showOffscreen(&doc);
        auto* edit = doc.findChild<QTextEdit*>();
        ASSERT_NE(edit, nullptr);
        QTextCursor c(edit->document());
        c.movePosition(QTextCursor::NextCharacter);
        const QPoint point = edit->cursorRect(c).center();
        EXPECT_FALSE(edit->anchorAt(point).isEmpty()) << "no link under the click";
        QTest::mouseClick(edit->viewport(), Qt::LeftButton, {}, point);
        QCoreApplication::processEvents();
    }
    for (const QUrl& u : opened.urls) ADD_FAILURE() << u.toString().toStdString();
}

TEST(HostileText, AnAttendeesNameIsPlainTextInItsTooltip) {
    test::ensureApplication();
    test::TempDir dir;
    PipeWatch pipe(dir / "pipe");
    const std::vector<std::string> names = {"<img src=\"" + pipe.path() + "\">Ana", "<b>Bia</b> & <i>Caio</i>",
                                            "<table background=\"" + pipe.path() + "\"><tr><td>x</td></tr></table>",
                                            "Ana <ana@example.com>"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Avatar avatar(name, 26);
        const QString tip = avatar.toolTip();
        RecordingDocument shown;
        if (Qt::mightBeRichText(tip)) shown.setHtml(tip);
        else shown.setPlainText(tip);
        shown.setTextWidth(300);
        (void)shown.size();
        EXPECT_TRUE(shown.asked.empty());
        EXPECT_EQ(shown.toPlainText().toStdString(), name);

        // And as the tooltip itself shows it on hover.
        test::showOffscreen(&avatar);
        QToolTip::showText(avatar.mapToGlobal(QPoint(5, 5)), tip, &avatar);
        QCoreApplication::processEvents();
        QToolTip::hideText();
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(pipe.opened());
}

TEST(HostileText, AHugeNotesValueIsShownInPartAndLaidOutOncePerWidth) {
    test::ensureApplication();
    // 20,000 bullet lines, one of them of 50,000 characters.
    std::string markdown;
    for (int i = 0; i < 20000; ++i) markdown += "- item " + std::to_string(i) + "\n";
    markdown.insert(0, "- " + std::string(50000, 'x') + "\n");
    NotesDocument doc(markdown, "- item 3");
    ASSERT_TRUE(test::waitUntil([&] { return doc.isSettled(); }, 60000));
    QTextDocument* text = doc.document();
    EXPECT_EQ(std::size_t(text->blockCount()), notesShownLines + 1);
    EXPECT_EQ(text->lastBlock().text(), QStringLiteral("\u2026 mais %1 linhas").arg(20002 - notesShownLines));
    const QString first = text->firstBlock().text();
    EXPECT_LE(std::size_t(first.size()), lineShownCharacters + 3);  // the dot, the gap and the ellipsis
    EXPECT_TRUE(first.endsWith(QStringLiteral("x\u2026")));
    EXPECT_TRUE(doc.marked()[4]) << "the user's line among the ones shown is still marked";

    const int before = doc.measurements();
    const int height = doc.heightForWidth(700);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(doc.heightForWidth(700), height);
    EXPECT_EQ(doc.measurements(), before + 1);
    (void)doc.heightForWidth(500);
    EXPECT_EQ(doc.measurements(), before + 2);
}

TEST(HostileText, LargeNotesArePreparedOffTheMainThread) {
    test::ensureApplication();
    std::string markdown;
    for (int i = 0; i < 20000; ++i) markdown += "- item " + std::to_string(i) + " com **destaque**\n";
    auto doc = std::make_unique<NotesDocument>("- notas anteriores", "");
    ASSERT_TRUE(doc->isSettled()) << "notes of ordinary size are shown at once";
    doc->resize(700, doc->heightForWidth(700));

    // The call returns before the text is written: the old notes go at once, the new ones come
    // when ready.
    doc->set(markdown, "");
    EXPECT_FALSE(doc->isSettled());
    EXPECT_TRUE(doc->document()->isEmpty());
    ASSERT_TRUE(test::waitUntil([&] { return doc->isSettled(); }, 60000));
    EXPECT_EQ(doc->document()->firstBlock().text(), QStringLiteral("\u25CF item 0 com destaque"));
    EXPECT_EQ(doc->marked().size(), notesShownLines);
    EXPECT_EQ(doc->height(), doc->heightForWidth(700));
    EXPECT_GT(doc->height(), 1000);

    // A change of the user's lines keeps the text shown until the new marks are ready, and only
    // the last of quick changes is shown.
    doc->set(markdown, "- item 1 com **destaque**");
    doc->set(markdown, "- item 2 com **destaque**");
    EXPECT_EQ(doc->document()->firstBlock().text(), QStringLiteral("\u25CF item 0 com destaque"));
    ASSERT_TRUE(test::waitUntil([&] { return doc->isSettled(); }, 60000));
    EXPECT_FALSE(doc->marked()[1]);
    EXPECT_TRUE(doc->marked()[2]);

    // Going while a preparation is under way.
    doc->set(markdown + "- mais uma\n", "");
    doc.reset();
    QCoreApplication::processEvents();
}

// Notes small in size but dense in emphasis markers: the toolkit's reader of a line takes a time
// that grows with the square of the markers in it, and four lines of 2,000 held the window for over
// half a second when shown and at each key typed in the notes. They are prepared off the main
// thread, as large notes are; ordinary notes with some emphasis are still written at once.
TEST(HostileText, NotesDenseInEmphasisArePreparedOffTheMainThread) {
    test::ensureApplication();
    std::string dense;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 2000; ++j) dense += "*a";
        dense += "\n";
    }
    ASSERT_LT(dense.size(), 16u * 1024);
    std::string ordinary;
    for (int i = 0; i < 100; ++i) ordinary += "- item " + std::to_string(i) + " com **destaque** e `código`\n";
    auto doc = std::make_unique<NotesDocument>(ordinary, "");
    EXPECT_TRUE(doc->isSettled()) << "notes of ordinary size are shown at once";
    doc->resize(700, doc->heightForWidth(700));
    doc->set(dense, "");
    EXPECT_FALSE(doc->isSettled());
    ASSERT_TRUE(test::waitUntil([&] { return doc->isSettled(); }, 60000));
    EXPECT_EQ(doc->marked().size(), 5u);
    EXPECT_TRUE(doc->document()->firstBlock().text().startsWith(QStringLiteral("aaaa")))
        << doc->document()->firstBlock().text().left(40).toStdString();
}

TEST(HostileText, TheTitleFieldLaysOutOncePerTextAndWidth) {
    test::ensureApplication();
    TitleField field;
    field.setPlainText(QString(5000, u'a'));
    const int height = field.heightForWidth(700);
    const int before = field.measurements();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(field.heightForWidth(700), height);
    EXPECT_EQ(field.measurements(), before);
    (void)field.heightForWidth(600);
    EXPECT_EQ(field.measurements(), before + 1);
    field.setPlainText(QStringLiteral("Curto"));
    EXPECT_LT(field.heightForWidth(600), height);
    EXPECT_EQ(field.measurements(), before + 2);
}

// Attendees' names come from invites anyone may send, and speakers' names from the notes model: a
// name of unclosed parentheses, or of blanks before one, once held the window for minutes while
// its initials and colour were worked out (each one went back over the rest of the name).
TEST(HostileText, NamesOfUnclosedParenthesesAndBlanksGetTheirInitialsAndColourAtOnce) {
    test::ensureApplication();
    const std::string openings(300'000, '(');
    const std::string blanks = std::string(300'000, ' ') + "(Ana";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Avatar::initials(openings), "(");
    EXPECT_EQ(Avatar::initials(blanks + " Souza"), "(S");
    EXPECT_EQ(Theme::speakerIndex(openings + ")"), Theme::speakerIndex(""));
    EXPECT_EQ(Theme::speakerIndex(blanks + ")"), Theme::speakerIndex(""));
    EXPECT_LT(Theme::speakerIndex(openings), Theme::speakerPalette.size());
    EXPECT_LT(Theme::speakerIndex(blanks), Theme::speakerPalette.size());
    Avatar avatar(openings, 28);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// The list lays out each row's texts whole at every repaint (a hover, a scroll, a second of the
// spinner): rows of titles, invitees' names or apps of 200,000 characters took half a second each
// time, and a resize seconds. A row shows as much as the meeting's header does.
TEST(HostileText, AListRowShowsAtMostWhatTheHeaderShows) {
    const std::string huge(200'000, 'W');
    Meeting m;
    m.id = "huge";
    m.title = huge;
    m.startedAt = sonavel::now() - std::chrono::hours(1);
    m.endedAt = m.startedAt + std::chrono::minutes(30);
    m.app = huge;
    m.attendees = {{"Eu", "eu@example.com", true}, {huge, "outro@example.com", std::nullopt}};
    m.status = MeetingStatus::done;
    MeetingListModel model;
    model.setMeetings({m}, std::nullopt, {}, "eu@example.com", sonavel::now());
    ASSERT_EQ(model.rowCount(), 2);
    const QModelIndex row = model.index(1);
    const QString title = row.data().toString();
    EXPECT_EQ(title.size(), qsizetype(titleShownCharacters + 1));
    EXPECT_TRUE(title.endsWith(QChar(0x2026)));
    const QString subtitle = row.data(MeetingListModel::subtitleRole).toString();
    EXPECT_TRUE(subtitle.startsWith(QStringLiteral("30 min \u00B7 WWW"))) << subtitle.left(40).toStdString();
    EXPECT_LE(subtitle.size(), qsizetype(titleShownCharacters + 1));
    // Ordinary texts are shown whole.
    m.title = "Planejamento";
    m.app = "Google Meet";
    m.attendees[1].name = "Bruno Souza";
    model.setMeetings({m}, std::nullopt, {}, "eu@example.com", sonavel::now());
    EXPECT_EQ(model.index(1).data().toString(), QStringLiteral("Planejamento"));
    EXPECT_EQ(model.index(1).data(MeetingListModel::subtitleRole).toString(),
              QStringLiteral("30 min \u00B7 Bruno \u00B7 Google Meet"));
}

// Invites' titles, names and a reply's details may hold line breaks. Drawn as they stood, a
// one-line text (the pill's title, the panel's next call) showed the halves of two lines in the
// height of one, and a wrapped text drew its lines over each other.
TEST(HostileText, ALineBreakInATextFromOutsideNeverDrawsOverAnotherLine) {
    test::ensureApplication();
    auto image = [](const QString& text, int lines, int width) {
        TextLabel label(text);
        label.setMaxLines(lines);
        label.resize(width, label.heightForWidth(width) > 0 ? label.heightForWidth(width) : label.sizeHint().height());
        return std::make_pair(label.grab().toImage(), label.isTruncated());
    };
    const QFontMetrics fm(Theme::font(13));
    const QString first = QStringLiteral("Reunião semanal"), second = QStringLiteral("Diretoria");
    // Wide enough for the two words on one line; narrow enough that they wrap onto two lines.
    const int wide = fm.horizontalAdvance(first + u' ' + second) + 20;
    const int narrow = std::max(fm.horizontalAdvance(first), fm.horizontalAdvance(second)) + 4;
    const auto oneLine = image(first + u' ' + second, 1, wide);
    const auto wrapped = image(first + u' ' + second, 0, narrow);
    ASSERT_EQ(wrapped.first.height(), 2 * fm.lineSpacing() - fm.leading());
    QImage wrappedInWide(wide, wrapped.first.height(), wrapped.first.format());
    wrappedInWide.fill(Qt::transparent);
    QPainter(&wrappedInWide).drawImage(0, 0, wrapped.first);
    for (const QString& breaks : {QStringLiteral("\n"), QStringLiteral("\r\n"), QStringLiteral("\r"), QStringLiteral("\n\n"),
                                 QStringLiteral("\v"), QString(QChar(0x85)), QString(QChar(0x2028)), QString(QChar(0x2029))}) {
        SCOPED_TRACE(::testing::PrintToString(breaks.toStdString()));
        const QString text = first + breaks + second;
        // On one line: as if the break were a space.
        const auto shownOnOneLine = image(text, 1, wide);
        EXPECT_TRUE(shownOnOneLine.first == oneLine.first);
        EXPECT_FALSE(shownOnOneLine.second);
        // Wrapped, with room for both words on one line: one line before the break and one after
        // it, as a wrap at the space lays them out.
        for (const int lines : {0, 2}) {
            if (lines == 0 && breaks == QStringLiteral("\n\n")) continue;  // an empty line between
            EXPECT_TRUE(image(text, lines, wide).first == wrappedInWide) << lines << " lines";
        }
    }
    // The label keeps the text as given.
    TextLabel label(first + u'\n' + second);
    EXPECT_EQ(label.text(), first + u'\n' + second);
}

// A meeting's row has one line for its title and one for its people and app. A name from an
// invite holding a direction override turned the rest of the subtitle around ("aiB · mooZ"), and a
// line break in a title or name pushed it over the next line.
TEST(HostileText, AListRowKeepsItsOwnWordsInOrderAndEachTextOnItsLine) {
    Meeting m;
    m.id = "hostil";
    m.startedAt = sonavel::now() - std::chrono::hours(1);
    m.endedAt = m.startedAt + std::chrono::minutes(30);
    m.app = "Google Meet";
    m.status = MeetingStatus::done;
    const std::vector<std::string> names = {"\u202EBruno", "Bruno\u202B", "\u2067\u05E9\u05E8\u05D4", "\u2069\u202EBia"};
    for (const std::string& name : names) {
        SCOPED_TRACE(::testing::PrintToString(name));
        m.attendees = {{"Eu", "eu@example.com", true}, {name, "outro@example.com", std::nullopt}};
        MeetingListModel model;
        model.setMeetings({m}, std::nullopt, {}, "eu@example.com", sonavel::now());
        const std::string subtitle = model.index(1).data(MeetingListModel::subtitleRole).toString().toStdString();
        EXPECT_TRUE(test::readsLeftToRight(subtitle, " \u00B7 Google Meet")) << subtitle;
    }
    m.title = "Reunião\nsemanal\r\n";
    m.attendees = {{"Eu", "eu@example.com", true}, {"Bia\nDiretoria", "outro@example.com", std::nullopt}};
    m.app = "Zoom\n";
    MeetingListModel model;
    model.setMeetings({m}, std::nullopt, {}, "eu@example.com", sonavel::now());
    EXPECT_EQ(model.index(1).data().toString(), QStringLiteral("Reunião semanal"));
    EXPECT_EQ(model.index(1).data(MeetingListModel::subtitleRole).toString(),
              QStringLiteral("30 min \u00B7 Bia Diretoria \u00B7 Zoom"));
}

// A letter under ten thousand combining marks (a pulled meeting's title, a segment's words) held the
// window for seconds at each layout, the turn of the transcript the longest, and the pile drew over
// the lines above. The header, the list and the turn show it with 30 marks; the header's field,
// showing the title in part, is not edited over the whole one.
TEST(HostileText, ALetterUnderThousandsOfMarksIsShownWithAFew) {
    test::ensureApplication();
    std::string marks, thirty;
    for (int i = 0; i < 10'000; ++i) marks += "\u0301";
    for (int i = 0; i < 30; ++i) thirty += "\u0301";
    const std::string piled = "R" + marks + "euni\u00E3o", shown = "R" + thirty + "euni\u00E3o";
    const QString expected = QString::fromStdString(shown);

    TitleField field;
    field.showTitle(piled);
    EXPECT_EQ(field.toPlainText(), expected);
    EXPECT_TRUE(field.isCut());
    EXPECT_TRUE(field.isReadOnly());

    Meeting m;
    m.id = "marcas";
    m.title = piled;
    m.startedAt = sonavel::now() - std::chrono::hours(1);
    m.endedAt = m.startedAt + std::chrono::minutes(30);
    m.status = MeetingStatus::done;
    MeetingListModel model;
    model.setMeetings({m}, std::nullopt, {}, "eu@example.com", sonavel::now());
    EXPECT_EQ(model.index(1).data().toString(), expected);

    TurnView turn(Turn{UUID(), "Bia", false, 3.0, piled + " " + piled});
    EXPECT_EQ(turn.body()->text(), expected + u' ' + expected);
}

// Control characters in a segment (a pulled meeting's) draw nothing, and laying out a turn full of
// them took the window about two seconds: each run of them is a space there, as in the list, with
// the turn's line breaks and tabs kept; the live view's turns, shown by their end, alike.
TEST(HostileText, ControlCharactersOfATurnAreShownAsOneSpace) {
    test::ensureApplication();
    const std::string said = "fala\x07\x1B[1m ok\r\nsegunda\tlinha\x7F\u0085!";
    const QString shown = QStringLiteral("fala [1m ok\nsegunda\tlinha !");
    for (const bool end : {false, true}) {
        TurnView turn(Turn{UUID(), "Bia", false, 3.0, said}, nullptr, end);
        EXPECT_EQ(turn.body()->text(), shown) << end;
        turn.setText(said + "\x1B fim");
        EXPECT_EQ(turn.body()->text(), shown + QStringLiteral(" fim")) << end;
    }
}

// An "&" in an invite's title made the running recording's card take the keyboard shortcut of the
// letter after it (Alt+D for "P&D semanal").
TEST(HostileText, ATitleWithAnAmpersandGivesTheRecordingCardNoShortcut) {
    test::ensureApplication();
    LiveSidebarCard card(QStringLiteral("P&D semanal"), sonavel::now());
    EXPECT_TRUE(card.shortcut().isEmpty()) << card.shortcut().toString().toStdString();
    EXPECT_EQ(card.title()->text(), QStringLiteral("P&D semanal"));
    card.setTitle(QStringLiteral("Q&A & planos"));
    EXPECT_TRUE(card.shortcut().isEmpty()) << card.shortcut().toString().toStdString();
    EXPECT_EQ(card.title()->text(), QStringLiteral("Q&A & planos"));
}

// A recording takes its title from the invite. Showing a title of 200,000 characters in the live
// view, the pill, the panel's card and the sidebar's card took minutes (each laid out what its
// ellipsis hides); they show what the header would.
TEST(HostileText, AHugeRecordingTitleIsShownAtOnceWhereverTheRecordingShows) {
    test::ensureApplication();
    test::MeetingWorld world;
    Meeting m = world.stored("recording").value_or(test::meetingsOfEveryKind(sonavel::now()).at(1));
    m.title = std::string(200'000, 'W');
    const QString title = QString::fromStdString(m.title);
    const auto started = std::chrono::steady_clock::now();
    test::QuietRecording recording(m);
    LiveView live(world.state(), recording);
    live.resize(1000, 520);
    PillView pill(title, sonavel::now());
    RecordingCard card(title, sonavel::now());
    LiveSidebarCard side(title, sonavel::now());
    TextLabel twoLines(title);
    twoLines.setMaxLines(2);
    twoLines.resize(300, 40);
    const std::vector<QWidget*> shown = {&live, &pill, &card, &side, &twoLines};
    for (QWidget* w : shown) test::showOffscreen(w);
    QCoreApplication::processEvents();
    for (QWidget* w : shown) {
        w->resize(w->width() + 40, w->height());
        QCoreApplication::processEvents();
        w->repaint();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    // The labels still hold the whole title, shown cut.
    for (TextLabel* label : {pill.titleLabel(), card.titleLabel(), side.title(), &twoLines}) {
        EXPECT_EQ(label->text().size(), title.size());
        EXPECT_TRUE(label->isTruncated());
    }
    qsizetype longest = 0;
    for (const TextLabel* label : live.findChildren<TextLabel*>()) longest = std::max(longest, label->text().size());
    EXPECT_EQ(longest, qsizetype(titleShownCharacters + 1));
}

using HostileMeetingTest = test::StoredMeetingsTest;

// The pane shown offscreen at a width, on a tab, with its layout done.
void showOnTab(MeetingDetail& pane, int width, int tab) {
    pane.resize(width, 700);
    pane.setTab(tab);
    test::showOffscreen(&pane);
    QCoreApplication::processEvents();
}

TEST_F(HostileMeetingTest, AHugeTitleIsShownInPartAndStoredWhole) {
    for (const std::size_t length : {std::size_t(10000), std::size_t(100000)}) {
        SCOPED_TRACE(length);
        Meeting huge = meeting("done");
        huge.title = std::string(length / 2, 'T') + std::string(length / 2, 't');
        world.state().saveEdited(huge);
        world.state().waitForBackgroundWork();
        MeetingDetail pane(world.state(), meeting("done"));
        pane.resize(900, 700);
        test::showOffscreen(&pane);
        TitleField* field = pane.header()->title();
        EXPECT_TRUE(field->isCut());
        EXPECT_TRUE(field->isReadOnly()) << "an edit would store the cut text over the whole title";
        EXPECT_EQ(std::size_t(field->toPlainText().size()), titleShownCharacters + 1);
        EXPECT_EQ(pane.meeting().title.size(), length);
        // Storing the pane's copy (the notes' button does) keeps the whole title.
        pane.save();
        world.state().waitForBackgroundWork();
        EXPECT_EQ(meeting("done").title.size(), length);
    }
    // A title of ordinary length is editable again in the same pane.
    Meeting plain = meeting("done");
    plain.title = "Planejamento";
    MeetingDetail pane(world.state(), meeting("done"));
    world.state().saveEdited(plain);
    world.state().waitForBackgroundWork();
    EXPECT_FALSE(pane.header()->title()->isCut());
    EXPECT_FALSE(pane.header()->title()->isReadOnly());
    EXPECT_EQ(pane.header()->title()->toPlainText(), QStringLiteral("Planejamento"));
}

// A pulled meeting may hold texts of any size. A summary, decision, next step, error or segment
// of megabytes took each tab minutes to show; each is shown in part, and the meeting keeps it whole.
TEST_F(HostileMeetingTest, HugeTextsOfAMeetingAreShownInPartOnEveryTab) {
    std::string words;
    while (words.size() < 100'000) words += "palavra ";
    Meeting huge = meeting("done");
    ASSERT_FALSE(huge.segments.empty());
    huge.summary = words;
    huge.error = words;
    huge.decisions = {words};
    huge.actionItems = {{words, words, words}};
    huge.segments[0].text = words;
    world.add({huge});
    for (int tab = 0; tab < 3; ++tab) {
        SCOPED_TRACE(tab);
        MeetingDetail pane(world.state(), meeting("done"));
        pane.resize(900, 700);
        pane.setTab(tab);
        test::showOffscreen(&pane);
        std::vector<QString> texts;
        for (const QLabel* l : pane.findChildren<QLabel*>())
            if (l->isVisibleTo(&pane)) texts.push_back(l->text());
        for (const TextLabel* l : pane.findChildren<TextLabel*>())
            if (l->isVisibleTo(&pane)) texts.push_back(l->text());
        std::size_t partial = 0;
        for (const QString& text : texts) {
            EXPECT_LE(std::size_t(text.size()), notesShownCharacters + 1) << text.left(40).toStdString();
            if (text.startsWith(QStringLiteral("palavra palavra")) && text.endsWith(QChar(0x2026))) ++partial;
        }
        // The banner, and the long turn or the summary tab's five texts, each shown in part.
        EXPECT_EQ(partial, tab == 1 ? 2u : tab == 2 ? 6u : 1u);
        EXPECT_EQ(pane.meeting().summary, words);
        EXPECT_EQ(pane.meeting().segments[0].text, words);
    }
}

// A pulled meeting or a model's answer may bring any number of decisions and next steps. One row
// each, all made at once, took the window away for seconds a thousand (minutes for 100,000); the
// rows come as the user scrolls to them, every one in stored order, the next steps under the last
// decision.
TEST_F(HostileMeetingTest, ManyDecisionsAndNextStepsComeAsTheUserScrollsToThem) {
    constexpr std::size_t count = 400;
    Meeting many = meeting("done");
    many.decisions.clear();
    many.actionItems.clear();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; ++i) many.decisions.push_back("decisão " + std::to_string(i));
    for (std::size_t i = 0; i < count; ++i) many.actionItems.push_back({"passo " + std::to_string(i), "Ana", "detalhe"});
    for (const std::string& d : many.decisions) expected.push_back(d);
    for (const ActionItem& a : many.actionItems) expected.push_back(a.title);
    world.add({many});
    MeetingDetail pane(world.state(), meeting("done"));
    showOnTab(pane, 900, 2);
    ASSERT_NE(pane.findChild<SummaryTab*>(), nullptr);
    // The rows' texts top to bottom.
    auto rows = [&] {
        std::vector<std::pair<int, std::string>> placed;
        for (const SelectableText* t : pane.widget()->findChildren<SelectableText*>()) {
            const std::string text = t->text().toStdString();
            if (text.starts_with("decisão ") || text.starts_with("passo "))
                placed.emplace_back(t->mapTo(pane.widget(), QPoint(0, 0)).y(), text);
        }
        std::stable_sort(placed.begin(), placed.end());
        std::vector<std::string> out;
        for (auto& p : placed) out.push_back(std::move(p.second));
        return out;
    };
    const std::vector<std::string> atOpen = rows();
    EXPECT_GE(atOpen.size(), 10u);  // what the view shows, and more
    EXPECT_LT(atOpen.size(), count / 2);
    // No next step shows while decisions are still to come above it.
    EXPECT_TRUE(std::none_of(atOpen.begin(), atOpen.end(), [](const std::string& t) { return t.starts_with("passo "); }));
    QScrollBar* bar = pane.verticalScrollBar();
    for (int i = 0; i < 1000 && rows().size() < expected.size(); ++i) {
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
    }
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    const std::vector<std::string> shown = rows();
    ASSERT_EQ(shown.size(), expected.size());
    const auto differ = std::mismatch(shown.begin(), shown.end(), expected.begin());
    EXPECT_EQ(differ.first, shown.end()) << "row " << (differ.first - shown.begin()) << ": " << *differ.first;
    // Every refresh of the list sets the working copy again: the rows made stay, and the user stays
    // where they scrolled to. Notes made again make as many rows again.
    auto* tab = pane.findChild<SummaryTab*>();
    bar->setValue(bar->maximum() / 2);
    QCoreApplication::processEvents();
    const int at = bar->value();
    tab->setMeeting(meeting("done"));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(bar->value(), at);
    Meeting again = meeting("done");
    again.decisions.back() += " (revista)";
    tab->setMeeting(again);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_GE(rows().size(), count);
}

// One next step may name any number of owners. A chip each, all in the step's one row, took the
// window away for seconds ten thousand (and a gigabyte for a megabyte of names), while the row
// shows no more than its width holds: the first names get their chips, in order, and the meeting
// keeps the names whole.
TEST_F(HostileMeetingTest, AStepOfThousandsOfOwnersMakesNoMoreChipsThanARowShows) {
    constexpr int count = 20000;
    Meeting many = meeting("done");
    std::string owners;
    for (int i = 0; i < count; ++i) owners += (i ? ", " : "") + std::string("Pessoa ") + std::to_string(i);
    many.actionItems = {{"passo largo", owners, std::nullopt}, {"passo curto", "Ana, Bruno", std::nullopt}};
    world.add({many});
    MeetingDetail pane(world.state(), meeting("done"));
    showOnTab(pane, 900, 2);
    auto* tab = pane.findChild<SummaryTab*>();
    ASSERT_NE(tab, nullptr);
    std::vector<std::string> chips;
    for (const Chip* chip : tab->findChildren<Chip*>())
        if (chip->icon() == "person") chips.push_back(chip->text().toStdString());
    ASSERT_EQ(chips.size(), ownerChipsMade + 2);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < ownerChipsMade; ++i) expected.push_back("Pessoa " + std::to_string(i));
    expected.insert(expected.end(), {"Ana", "Bruno"});
    std::sort(chips.begin(), chips.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(chips, expected);
    EXPECT_EQ(pane.meeting().actionItems[0].owners, owners);
}

// Names of the owners are the model's: a step naming a few people, or one of a long name, asked
// for more width than the window had, and the whole tab was laid out wider and cut off at the
// right, every line of the summary losing its end. The tab keeps the window's width, and so does
// the row of chips.
TEST_F(HostileMeetingTest, ManyOrLongOwnerNamesKeepTheTabWithinTheWindow) {
    const std::string words = [] {
        std::string w;
        for (int i = 0; i < 200; ++i) w += "palavra ";
        return w + "fim";
    }();
    const std::vector<std::string> ownerLists = {
        "Ana Beatriz Souza, Bruno Carvalho Lima, Carla Mendes Rocha, Daniel Oliveira Alves, Eduarda Martins",
        "Maria " + std::string(300, 'M'),
    };
    for (const std::string& owners : ownerLists) {
        SCOPED_TRACE(owners.substr(0, 20));
        Meeting m = meeting("done");
        m.summary = words;
        m.actionItems = {{"passo", owners, "detalhe"}};
        world.add({m});
        MeetingDetail pane(world.state(), meeting("done"));
        showOnTab(pane, 520, 2);
        const int viewport = pane.viewport()->width();
        EXPECT_LE(pane.widget()->width(), viewport);
        auto* tab = pane.findChild<SummaryTab*>();
        ASSERT_NE(tab, nullptr);
        for (const SelectableText* text : tab->findChildren<SelectableText*>())
            EXPECT_LE(text->mapTo(pane.viewport(), QPoint(text->width(), 0)).x(), viewport)
                << text->text().left(20).toStdString();
        std::size_t chips = 0;
        for (const Chip* chip : tab->findChildren<Chip*>()) chips += chip->icon() == "person" ? 1 : 0;
        EXPECT_EQ(chips, ownerNames(owners).size());
    }
}

// A long word the view cannot break (a path quoted by an error, a pulled meeting's app name)
// asked for more width than the window had, and every tab was laid out wider and cut off at the
// right. Each tab keeps the window's width, and so do the error and the header's chips.
TEST_F(HostileMeetingTest, AnUnbrokenWordInAnErrorOrAnAppNameKeepsEveryTabWithinTheWindow) {
    const Meeting original = meeting("done");
    const std::string path = "/home/ana/" + std::string(150, 'p') + "/.sistema/atas/bin/ingest-sonavel";
    struct Case {
        const char* what;
        std::function<void(Meeting&)> change;
    };
    const std::vector<Case> cases = {
        {"error", [&](Meeting& m) { m.error = "mnemar: script do mnemar não encontrado em " + path; }},
        {"app", [](Meeting& m) { m.app = "Aplicativo" + std::string(200, 'P'); }},
    };
    // How wide each tab is laid out for the meeting as it came.
    std::map<int, int> plain;
    for (int tab : {0, 1, 2}) {
        MeetingDetail pane(world.state(), original);
        showOnTab(pane, 560, tab);
        plain[tab] = std::max(pane.widget()->width(), pane.viewport()->width());
    }
    for (const Case& c : cases) {
        Meeting m = original;
        c.change(m);
        world.add({m});
        for (int tab : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.what) + " on tab " + std::to_string(tab));
            MeetingDetail pane(world.state(), meeting("done"));
            showOnTab(pane, 560, tab);
            const int room = std::max(pane.viewport()->width(), plain[tab]);
            EXPECT_LE(pane.widget()->width(), room);
            EXPECT_LE(pane.header()->width(), room);
            if (m.error) {
                QLabel* message = pane.banner()->message();
                EXPECT_LE(message->mapTo(pane.viewport(), QPoint(message->width(), 0)).x(), room);
                EXPECT_GE(message->height(), message->heightForWidth(message->width()));
            }
        }
    }
}

// A pulled meeting may hold thousands of speaker labels. A row each, with its field and button,
// all made at once, took the transcript tab seconds a thousand; the rows come as the user scrolls
// to them, every one in stored order, and the conversation stands under the last.
TEST_F(HostileMeetingTest, ManySpeakerLabelsComeAsTheUserScrollsToThem) {
    constexpr int count = 400;
    Meeting many = meeting("done");
    ASSERT_FALSE(many.segments.empty());
    many.speakers.clear();
    for (int i = 0; i < count; ++i)
        many.speakers.push_back({1000 + i, "Falante " + std::to_string(i + 1), std::nullopt, "desconhecido", false, std::nullopt});
    world.add({many});
    MeetingDetail pane(world.state(), meeting("done"));
    showOnTab(pane, 900, 1);
    auto* tab = pane.findChild<TranscriptTab*>();
    ASSERT_NE(tab, nullptr);
    // The clusters of the rows made, top to bottom.
    auto rows = [&] {
        std::vector<std::pair<int, int>> placed;
        for (int i = 0; i < count; ++i)
            if (QLineEdit* field = tab->nameField(1000 + i)) placed.emplace_back(field->mapTo(pane.widget(), QPoint(0, 0)).y(), 1000 + i);
        std::stable_sort(placed.begin(), placed.end());
        std::vector<int> out;
        for (const auto& p : placed) out.push_back(p.second);
        return out;
    };
    const std::size_t atOpen = rows().size();
    EXPECT_GE(atOpen, 10u);
    EXPECT_LT(atOpen, std::size_t(count / 2));
    // Nothing of the conversation shows while labels are still to come above it.
    EXPECT_FALSE(tab->conversation()->isVisibleTo(&pane));
    QScrollBar* bar = pane.verticalScrollBar();
    for (int i = 0; i < 1000 && rows().size() < std::size_t(count); ++i) {
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
    }
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    std::vector<int> expected;
    for (int i = 0; i < count; ++i) expected.push_back(1000 + i);
    EXPECT_EQ(rows(), expected);
    ASSERT_TRUE(tab->conversation()->isVisibleTo(&pane));
    EXPECT_GT(tab->conversation()->mapTo(pane.widget(), QPoint(0, 0)).y(),
              tab->nameField(1000 + count - 1)->mapTo(pane.widget(), QPoint(0, 0)).y());
    // A refresh of the list keeps the rows made and the place scrolled to; a label renamed
    // elsewhere makes as many rows again.
    bar->setValue(bar->maximum() / 3);
    QCoreApplication::processEvents();
    const int at = bar->value();
    tab->setMeeting(meeting("done"));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(bar->value(), at);
    Meeting renamed = meeting("done");
    renamed.speakers.back().name = "Bia";
    tab->setMeeting(renamed);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(bar->value(), at);
}

// A pulled or hand-edited meeting may list one speaker number twice, both names confirmed. The
// transcript names the first; the notes typed or a speaker named in the pane must leave both as
// they are, not write the second name over the first.
TEST_F(HostileMeetingTest, ASpeakerNumberListedTwiceKeepsBothNamesThroughTheUsersEdits) {
    Meeting twice = meeting("done");
    twice.speakers = {{0, "Ana", std::nullopt, "manual", true, std::nullopt},
                      {0, "Bia", std::nullopt, "manual", true, std::nullopt},
                      {1, "Caio", std::nullopt, "desconhecido", false, std::nullopt}};
    for (Segment& s : twice.segments)
        if (s.channel == Channel::others) s.cluster = 0;
    world.add({twice});
    auto names = [&] {
        std::vector<std::string> out;
        for (const SpeakerLabel& l : meeting("done").speakers) out.push_back(l.name);
        return out;
    };
    const std::vector<std::string> stored = {"Ana", "Bia", "Caio"};
    {
        MeetingDetail pane(world.state(), meeting("done"));
        showOnTab(pane, 900, 0);
        pane.editNotes("anotações novas");
        pane.save();
        world.state().waitForBackgroundWork();
        EXPECT_EQ(meeting("done").notes, "anotações novas");
        EXPECT_EQ(names(), stored);
    }
    {
        MeetingDetail pane(world.state(), meeting("done"));
        showOnTab(pane, 900, 1);
        auto* tab = pane.findChild<TranscriptTab*>();
        ASSERT_NE(tab, nullptr);
        QLineEdit* field = tab->nameField(1);
        ASSERT_NE(field, nullptr);
        field->setText(QStringLiteral("Davi"));
        Q_EMIT field->textEdited(field->text());
        tab->confirm(1);
        world.state().waitForBackgroundWork();
        EXPECT_EQ(names(), (std::vector<std::string>{"Ana", "Bia", "Davi"}));
    }
    const Meeting now = meeting("done");
    for (const Segment& s : now.segments) {
        if (s.channel != Channel::others) continue;
        EXPECT_EQ(now.speakerName(s, "Eu"), "Ana");
    }
}

// A speaker's name from outside (a pulled meeting) of a megabyte, or a letter under ten thousand
// marks, was set whole in the speaker's field, which laid it out at each paint and keystroke
// (seconds each). The field shows what the turns show, and one shown in part is not edited; "É
// essa pessoa" still keeps the whole name, and an ordinary name is edited as before.
TEST_F(HostileMeetingTest, AHugeSpeakerNameIsShownInPartInItsFieldAndKeptWhole) {
    std::string words, marks = "a";
    while (words.size() < 1'000'000) words += "palavra ";
    words.pop_back();
    for (int i = 0; i < 10'000; ++i) marks += "\u0301";
    Meeting named = meeting("done");
    named.speakers = {{0, words, std::nullopt, "claude", false, std::nullopt},
                      {1, marks, std::nullopt, "desconhecido", false, std::nullopt},
                      {2, "Caio", std::nullopt, "desconhecido", false, std::nullopt}};
    world.add({named});
    MeetingDetail pane(world.state(), meeting("done"));
    showOnTab(pane, 900, 1);
    auto* tab = pane.findChild<TranscriptTab*>();
    ASSERT_NE(tab, nullptr);
    struct Case {
        int cluster;
        QString shown;
        bool readOnly;
    };
    const Case cases[] = {
        {0, QString::fromStdString(shownPart(words, titleShownCharacters)), true},
        {1, QString::fromStdString(shownPart(marks, titleShownCharacters)), true},
        {2, QStringLiteral("Caio"), false},
    };
    for (const Case& c : cases) {
        QLineEdit* field = tab->nameField(c.cluster);
        ASSERT_NE(field, nullptr) << c.cluster;
        EXPECT_LE(field->text().size(), qsizetype(titleShownCharacters + 1)) << c.cluster;
        EXPECT_EQ(field->text(), c.shown) << c.cluster;
        EXPECT_EQ(field->isReadOnly(), c.readOnly) << c.cluster;
    }
    tab->confirm(0);
    world.state().waitForBackgroundWork();
    EXPECT_EQ(meeting("done").speakers.at(0).name, words);
}

// Text no one types, pasted. Ten megabytes in the typed notes of a finished meeting or of a call
// took the window away at every key after it: three seconds a key as one line (the toolkit lays
// the whole line out again), a fifth of a second as lines (the notes converted whole at each key)
// and half a second at each tick of the call (stored whole), and a million empty lines took four
// seconds to go in; and a title pasted past what the views show was read-only from the next
// opening of the meeting on, so it could never be shortened. Such a paste is now refused with a
// word beside the cursor and changes nothing; what fits goes in and is stored whole.
TEST_F(HostileMeetingTest, TextNoOneTypesIsRefusedWhenPastedAndWhatFitsIsStoredWhole) {
    const PasteBounds& notes = notesPasteBounds();
    const PasteBounds& title = titlePasteBounds();
    const auto lines = [](qsizetype characters) {
        QString out;
        while (out.size() < characters) out += QStringLiteral("prazo \u00e9 sexta\n");
        return out.left(characters);
    };
    const QString longLine(50'000, u'x');
    struct Case {
        const char* what;
        QString present;  // the editor's text
        enum { atEnd, atStart, overAll } cursor;
        QString pasted;
        QString refusal;  // empty: it goes in
    };
    const std::vector<Case> notesCases = {
        {"a text past the notes' bound, in lines", QStringLiteral("pauta\n"), Case::atEnd, lines(notes.characters), notes.refusal},
        {"more lines than the notes' bound", QStringLiteral("pauta\n"), Case::atEnd, QString(notes.lines, u'\n'),
         notes.linesRefusal},
        {"one line past the line's bound", {}, Case::atEnd, QString(notes.lineCharacters + 1, u'y'), notes.lineRefusal},
        {"a line that joins a long one past the bound", longLine, Case::atEnd, QString(60'000, u'y') + u'\n',
         notes.lineRefusal},
        {"a last line that a long one follows past the bound", longLine, Case::atStart,
         QStringLiteral("a\n") + QString(60'000, u'y'), notes.lineRefusal},
        {"a long line on a line of its own", longLine, Case::atEnd, QStringLiteral("\n") + QString(90'000, u'y'), {}},
        {"lines up to the bound over the whole text", longLine, Case::overAll, lines(notes.characters), {}},
    };
    const std::vector<Case> titleCases = {
        {"a title past what the views show", {}, Case::atEnd, QString(title.characters + 1, u't'), title.refusal},
        {"a paste that takes the title past it", QStringLiteral("Planejamento "), Case::atEnd, QString(990, u't'), title.refusal},
        {"a long title that fits", QStringLiteral("Planejamento "), Case::atEnd, QString(900, u't'), {}},
    };
    const auto paste = [](QPlainTextEdit* editor, const Case& c) {
        QToolTip::hideText();
        EXPECT_TRUE(test::waitUntil([] { return !QToolTip::isVisible(); }));
        editor->setPlainText(c.present);
        editor->setFocus();
        if (c.cursor == Case::overAll) editor->selectAll();
        else editor->moveCursor(c.cursor == Case::atStart ? QTextCursor::Start : QTextCursor::End);
        QApplication::clipboard()->setText(c.pasted);
        editor->paste();
        QCoreApplication::processEvents();
        const QString expected = !c.refusal.isEmpty()           ? c.present
                                 : c.cursor == Case::overAll ? c.pasted
                                 : c.cursor == Case::atStart ? c.pasted + c.present
                                                             : c.present + c.pasted;
        EXPECT_TRUE(editor->toPlainText() == expected) << "the editor holds " << editor->toPlainText().size()
                                                       << " characters where " << expected.size() << " were expected";
        if (c.refusal.isEmpty()) {
            EXPECT_FALSE(QToolTip::isVisible() && !QToolTip::text().isEmpty()) << QToolTip::text().toStdString();
        } else {
            EXPECT_TRUE(QToolTip::isVisible());
            EXPECT_EQ(QToolTip::text(), c.refusal);
            EXPECT_EQ(QApplication::clipboard()->text(), c.pasted) << "the clipboard kept the text";
        }
        return expected;
    };

    for (const Case& c : notesCases) {
        SCOPED_TRACE(c.what);
        {
            MeetingDetail pane(world.state(), meeting("done"));
            showOnTab(pane, 900, 0);
            pane.setNotesOpen(true);
            QCoreApplication::processEvents();
            const QString expected = paste(pane.notesTab()->editor(), c);
            // What the editor holds is the meeting's, whole.
            pane.save();
            world.state().waitForSaves();
            EXPECT_TRUE(meeting("done").notes == expected.toStdString());
        }
        test::QuietRecording recording(meeting("recording"));
        LiveView live(world.state(), recording);
        live.resize(1000, 520);
        test::showOffscreen(&live);
        {
            SCOPED_TRACE("the call's notes");
            (void)paste(live.notesEditor(), c);
        }
    }
    for (const Case& c : titleCases) {
        SCOPED_TRACE(c.what);
        MeetingDetail pane(world.state(), meeting("done"));
        showOnTab(pane, 900, 0);
        TitleField* field = pane.header()->title();
        const QString expected = paste(field, c);
        QTest::keyClick(field, Qt::Key_Return);
        world.state().waitForSaves();
        QCoreApplication::processEvents();
        EXPECT_EQ(QString::fromStdString(meeting("done").title), expected);
        // Opened again, the title is still one the user can edit.
        MeetingDetail again(world.state(), meeting("done"));
        showOnTab(again, 900, 0);
        EXPECT_FALSE(again.header()->title()->isReadOnly());
        EXPECT_EQ(again.header()->title()->toPlainText(), expected);
    }
}

}  // namespace
}  // namespace sonavel

#include "HostileTextTest.moc"
