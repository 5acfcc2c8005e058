#pragma once

#include <QPlainTextEdit>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Sonavel/Views/MainViewModel.h"

class QAbstractButton;
class QHBoxLayout;
class QMenu;
class QTextDocument;

namespace sonavel {

class Chip;
class MeetingDetail;
class TextLabel;

// The editable title: plain, serif, as tall as its wrapped lines; Return submits.
class TitleField : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TitleField(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // Shows a title: a huge one only in part (a title is a line, not a document), and then not
    // editable, so an edit never stores the cut text over the whole one.
    void showTitle(const std::string& title);
    // Whether the title shown is cut.
    bool isCut() const { return cut_; }
    // Text layouts made to measure heights, for tests: one per change of the text or the width.
    int measurements() const { return measurements_; }

signals:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // A paste or a drop that would make the title longer than a view shows is refused and told.
    void insertFromMimeData(const QMimeData* source) override;
    void dropEvent(QDropEvent* event) override;

private:
    // The layouts ask for the height at the same width many times: the text is laid out once per
    // text and width.
    mutable std::unique_ptr<QTextDocument> measure_;
    mutable bool measureStale_ = true;
    mutable int measuredWidth_ = -1, measuredHeight_ = 0;
    mutable int measurements_ = 0;
    bool cut_ = false;
    bool ownDrop_ = false;
    std::string shownFor_;
};

// The top of the meeting pane: the date line and the actions menu, the title, and the row of
// avatars and chips. Acts through the pane's model and the store.
class MeetingHeader : public QWidget {
    Q_OBJECT
public:
    // How the header reaches the desktop (the file manager), replaceable in tests.
    static std::function<void(const std::filesystem::path&)>& revealFolder();

    explicit MeetingHeader(MeetingDetail& detail, QWidget* parent = nullptr);

    // Shows the pane's working copy again (after a refresh).
    void refresh();
    // Runs one menu action on the working copy as it is now.
    void perform(HeaderAction action);

    TextLabel* dateLine() const { return date_; }
    TitleField* title() const { return title_; }
    QMenu* menu() const { return menu_; }
    // Set on the menu's destructive action ("Apagar reunião"), drawn in red.
    static constexpr const char* destructiveProperty = "sonavelDestructive";
    QAbstractButton* menuButton() const { return menuButton_; }
    Chip* sourceChip() const { return source_; }
    Chip* statusChip() const { return status_; }
    Chip* audioChip() const { return audio_; }
    TextLabel* moreAttendees() const { return more_; }
    QWidget* avatars() const { return avatars_; }

private:
    void rebuildAvatars();
    void rebuildMenu();

    MeetingDetail& detail_;
    TextLabel* date_;
    QAbstractButton* menuButton_;
    QMenu* menu_;
    TitleField* title_;
    QHBoxLayout* meta_;
    QWidget* avatars_;
    TextLabel* more_;
    Chip* source_;
    Chip* status_;
    Chip* audio_;
    std::vector<std::string> shownAttendees_;
};

}  // namespace sonavel
