/*
 * Paints a square mark from either an icon file or the drawn glyph. The first call to appIcon()
 * walks the candidate paths in order, keeps the first image loadIcon() can read, and shares that
 * result with all marks. Each paint then asks showsIcon() which of the two forms to use.
 */
#include "Sonavel/Theme/BirdMark.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <cmath>

#include "Sonavel/Theme/BirdGlyph.h"

namespace sonavel {

namespace {

QStringList iconCandidates() {
    // The SVG precedes the PNG within each group of folders, but a PNG under the executable's
    // prefix still wins over an SVG from the data folders.
    const QStringList relative = {QStringLiteral("icons/hicolor/scalable/apps/sonavel.svg"),
                                  QStringLiteral("icons/hicolor/256x256/apps/sonavel.png")};
    QStringList out;
    // Beside the executable first (an installed prefix or an unpacked tree), then the data folders.
    const QString prefix = QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../share")).absolutePath();
    for (const QString& r : relative) out << prefix + QLatin1Char('/') + r;
    for (const QString& r : relative) out << QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, r);
    return out;
}

}  // namespace

std::optional<QImage> BirdMark::loadIcon(const QString& path) {
    if (!QFileInfo(path).isFile()) return std::nullopt;
    if (path.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
        QSvgRenderer renderer(path);
        if (!renderer.isValid()) return std::nullopt;
        // The vector icon is rasterised once at this size, and drawImage() scales it to the mark
        // when painting.
        QImage image(512, 512, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter, QRectF(0, 0, 512, 512));
        return image;
    }
    QImage image(path);
    if (image.isNull()) return std::nullopt;
    return image;
}

const std::optional<QImage>& BirdMark::appIcon() {
    // The first call settles the result for the whole process, even when it finds nothing, so it
    // must come after the application object is created.
    static const std::optional<QImage> icon = [] {
        if (!QCoreApplication::instance()) return std::optional<QImage>();
        for (const QString& path : iconCandidates())
            if (auto image = loadIcon(path)) return image;
        return std::optional<QImage>();
    }();
    return icon;
}

BirdMark::BirdMark(double size, QWidget* parent) : QWidget(parent), size_(size) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(sizeHint());
}

QSize BirdMark::sizeHint() const {
    const int side = int(std::lround(size_));
    return {side, side};
}

void BirdMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF box(0, 0, size_, size_);
    const auto& icon = appIcon();
    // The unrounded size decides: 27.6 makes a widget 28 pixels wide but still draws the glyph.
    if (showsIcon(size_, icon.has_value())) {
        painter.drawImage(box, *icon);
    } else {
        BirdGlyph::draw(painter, box, true);
    }
}

}  // namespace sonavel
