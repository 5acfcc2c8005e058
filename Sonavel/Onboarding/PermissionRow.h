#pragma once

#include <QWidget>
#include <string>

namespace sonavel {

class CapsuleButton;
class TextLabel;
class SymbolView;

// One row of the permissions step: a symbol tile, the title and its reason (or, when the desktop
// lacks the service, what to install or start), then "Permitir" or the granted label, on a card.
class PermissionRow : public QWidget {
    Q_OBJECT
public:
    PermissionRow(const std::string& icon, const QString& title, const QString& text, const QString& grantedText,
                  QWidget* parent = nullptr);

    // Granted shows the label; otherwise the button, and the reason or the hint when one is given.
    void setState(bool granted, const QString& hint = {});
    bool granted() const { return granted_; }
    QString shownText() const;
    CapsuleButton* allowButton() const { return allow_; }
    QWidget* grantedLabel() const { return grantedLabel_; }

signals:
    void allowPressed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString reason_;
    bool granted_ = false;
    TextLabel* text_;
    CapsuleButton* allow_;
    QWidget* grantedLabel_;
};

}  // namespace sonavel
