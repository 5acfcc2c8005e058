#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <optional>

namespace sonavel {

// The app's mark: the installed application icon from 28 pixels up, when it can be read, and the
// drawn bird glyph below that or without an icon.
class BirdMark : public QWidget {
    Q_OBJECT
public:
    explicit BirdMark(double size, QWidget* parent = nullptr);

    // The installed icon ("sonavel" in the hicolor theme, beside the desktop entry), loaded once.
    static const std::optional<QImage>& appIcon();
    // Reads an icon file (SVG or a raster image); none when it is missing or unreadable.
    static std::optional<QImage> loadIcon(const QString& path);
    // Whether a mark of this size shows the icon.
    static bool showsIcon(double size, bool haveIcon) { return size >= 28 && haveIcon; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double size_;
};

}  // namespace sonavel
