#pragma once

#include <QTextDocument>
#include <QVariant>

namespace sonavel {

// A text document that loads no resource: an image or background named in text that came from
// outside (a meeting's notes, a title) is never read from disk or anywhere else.
class InertTextDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

}  // namespace sonavel
