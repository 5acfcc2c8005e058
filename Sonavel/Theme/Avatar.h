#pragma once

#include <QWidget>
#include <string>

namespace sonavel {

// A person's initials in white on their speaker colour, in a circle ringed with the paper colour.
class Avatar : public QWidget {
    Q_OBJECT
public:
    Avatar(std::string name, double size, QWidget* parent = nullptr);

    // Parenthesised parts removed; words split at spaces; words of one or two characters dropped
    // unless written in capitals; the first letter of the first word and of the last, when there are
    // two or more; "?" when none is left. Case is kept.
    static std::string initials(const std::string& name);

    const std::string& name() const { return name_; }
    // Another person's (a speaker named): initials, colour and tooltip follow.
    void setName(const std::string& name);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name_;
    double size_;
    QString shown_;
};

}  // namespace sonavel
