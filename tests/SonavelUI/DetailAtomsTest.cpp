/*
 * Checks the small widgets of the detail view by showing them offscreen, clicking them and reading
 * back both their state and their drawn pixels. The TabBar tests follow a selection from the click
 * through the signal, the title styles and the underline's slide, then try an index with no tab.
 * The last test stacks a placeholder, a card and an error banner in one window, once per
 * appearance, and looks for clipped text, a working retry button and the right card colour.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/Card.h"
#include "Sonavel/Views/ErrorBanner.h"
#include "Sonavel/Views/Placeholder.h"
#include "Sonavel/Views/TabBar.h"
#include "UITest.h"

namespace sonavel {
namespace {

// Three titles, so the valid selections are 0 to 2; the tests below count on that range.
const QStringList kTabs = {QStringLiteral("Notas"), QStringLiteral("Transcrição"), QStringLiteral("Resumo")};

TEST(TabBar, TapSelectsSlidesTheUnderlineAndRestyles) {
    test::ensureApplication();
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* bar = new TabBar(kTabs, 0, &window);
    column->addWidget(bar);
    window.resize(500, 60);
    test::showOffscreen(&window);
    QSignalSpy changed(bar, &TabBar::selectionChanged);

    // Copied before the click, as the starting place that the underline's final position is
    // compared with.
    const QRectF first = bar->underline();
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(bar->title(0)->textFont().weight(), QFont::DemiBold);
    EXPECT_EQ(bar->title(0)->color(), Theme::ink);
    EXPECT_EQ(bar->title(2)->color(), Theme::muted);

    // The click is handled before this call returns, so selection, signal and title styles are
    // checked at once; only the underline is still on its way.
    QTest::mouseClick(bar->button(2), Qt::LeftButton);
    EXPECT_EQ(bar->selection(), 2);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toInt(), 2);
    EXPECT_TRUE(bar->sliding());
    EXPECT_EQ(bar->title(2)->textFont().weight(), QFont::DemiBold);
    EXPECT_EQ(bar->title(0)->color(), Theme::muted);
    // Read earlier, the underline would be somewhere between the two titles and its width need not
    // match the new one.
    ASSERT_TRUE(test::waitUntil([&] { return !bar->sliding(); }, 2000));
    const QRectF last = bar->underline();
    EXPECT_GT(last.left(), first.right());
    // The underline spans the selected title.
    EXPECT_NEAR(last.width(), bar->title(2)->width(), 1.0);

    // A tap on the selected tab changes nothing; a set selection does not report itself.
    QTest::mouseClick(bar->button(2), Qt::LeftButton);
    bar->setSelection(1);
    EXPECT_EQ(changed.count(), 1);
    // Setting the selection from code moves the underline without a slide, unlike the tap above.
    EXPECT_FALSE(bar->sliding());
    test::grabToArtefact(&window, "tabbar");
}

TEST(TabBar, SelectionOutsideTheTabsShowsNoUnderline) {
    test::ensureApplication();
    // Index 7 is past the last of three tabs: it is accepted, and every title keeps the unselected
    // style.
    TabBar bar(kTabs, 7);
    test::showOffscreen(&bar);
    EXPECT_TRUE(bar.underline().isEmpty());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bar.title(i)->color(), Theme::muted) << i;
        EXPECT_EQ(bar.title(i)->textFont().weight(), QFont::Normal) << i;
    }
    // The yellow is nowhere in the drawing.
    const QImage image = bar.grab().toImage();
    // The comparison is exact and uses the light appearance's yellow. ASSERT_NE ends the test at
    // the first matching pixel, so a drawn underline gives one failure instead of one per pixel.
    const QColor yellow = Theme::yellow.resolve(Appearance::light);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ASSERT_NE(image.pixelColor(x, y), yellow) << x << "," << y;
}

TEST(DetailAtoms, RenderWholeInBothAppearances) {
    test::ensureApplication();
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        QWidget window;
        // Set on the window before its children are made, so each pass builds its widgets under
        // the appearance it checks.
        Theme::setWindowAppearance(&window, appearance);
        window.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&window);
        auto* placeholder = new Placeholder("sparkles", QStringLiteral("As notas aparecem aqui quando o processamento "
                                                                       "terminar. Um texto longo quebra em linhas."),
                                            &window);
        column->addWidget(placeholder);
        // Made without a parent and handed to the card, which must give back this same widget as
        // its content.
        auto* body = new TextLabel(QStringLiteral("Decidimos lançar em março 🚀"), Theme::font(13), Theme::ink);
        auto* card = new Card(QStringLiteral("Decisões"), body, &window);
        column->addWidget(card);
        auto* banner = new ErrorBanner(QStringLiteral("Transcrição falhou: o arquivo eu.caf não pôde ser lido."), &window);
        column->addWidget(banner);
        // The texts wrap, so the height they need depends on the width. The window is first shown
        // 420 wide at a token height, then given the height its size hint asks for, and the events
        // are run so that the layout is done before anything is measured.
        window.resize(420, 10);
        test::showOffscreen(&window);
        window.resize(420, window.sizeHint().height());
        QCoreApplication::processEvents();

        EXPECT_TRUE(test::clippedTexts(&window).empty()) << ::testing::PrintToString(test::clippedTexts(&window));
        EXPECT_EQ(placeholder->icon(), "sparkles");
        EXPECT_EQ(card->content(), body);
        // Masked to the one flag, so the message may allow other interactions as well.
        EXPECT_EQ(banner->message()->textInteractionFlags() & Qt::TextSelectableByMouse, Qt::TextSelectableByMouse);
        // The wrapped message is laid out at full height.
        EXPECT_GE(banner->message()->height(), banner->message()->heightForWidth(banner->message()->width()));
        QSignalSpy retried(banner, &ErrorBanner::retry);
        QTest::mouseClick(banner->retryButton(), Qt::LeftButton);
        EXPECT_EQ(retried.count(), 1);
        // The card's fill is the card colour of the appearance.
        const QImage image = test::grabToArtefact(&window, appearance == Appearance::light ? "detail-atoms-light"
                                                                                           : "detail-atoms-dark");
        // A point six pixels in from the card's right edge and halfway down, moved into window
        // coordinates because the image is of the whole window. In a card 380 wide and 80 high it
        // is (374, 40) before the move.
        const QPoint inside = card->mapTo(&window, QPoint(card->width() - 6, card->height() / 2));
        EXPECT_EQ(image.pixelColor(inside), Theme::card.resolve(appearance));
    }
}

}  // namespace
}  // namespace sonavel
