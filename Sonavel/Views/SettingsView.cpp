/*
 * Builds the settings form and keeps it in step with a Settings object, the account and the
 * keyring. An edit goes from a control's signal straight to a setter; the settings then notify the
 * view, which queues a load that writes the stored values back into the controls with their
 * signals blocked, so the round trip ends there. The API key stays outside that loop: it is read
 * once during construction and written on request, and both calls may answer late. Account actions
 * pass through replaceable functions, so the form itself never touches the Cloud object except in
 * the live factory.
 */
#include "Sonavel/Views/SettingsView.h"

#include <QApplication>
#include <QDropEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>

#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Cloud/Sync.h"
#include "Sonavel/Support/Keychain.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Theme/BirdMark.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/PastedText.h"
#include "Sonavel/Theme/Spinner.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/AnswerOffTheWindow.h"
#include "Sonavel/Views/PanelRow.h"

namespace sonavel {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A group of the form: rows on a card with a hairline border.
class Card : public QWidget {
public:
    explicit Card(QWidget* parent) : QWidget(parent) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(12, 6, 12, 6);
        column->setSpacing(0);
    }
    // Puts a divider before a row unless it is the first one: three rows give two dividers. The
    // cast relies on the column layout that the constructor installs.
    void add(QWidget* row) {
        auto* column = static_cast<QVBoxLayout*>(layout());
        if (column->count() > 0) column->addWidget(new Divider(this));
        column->addWidget(row);
    }

protected:
    void paintEvent(QPaintEvent*) override { Theme::paintCard(this, 8); }
};

// Widgets already placed in the layout become children of the new row when setLayout runs, so
// callers may create them with the card as a temporary parent.
QWidget* rowWidget(QWidget* parent, QBoxLayout* layout) {
    auto* row = new QWidget(parent);
    row->setLayout(layout);
    layout->setContentsMargins(0, 7, 0, 7);
    return row;
}

CapsuleButton* button(const QString& text, QWidget* parent, ThemeColor foreground = Theme::ink,
                      bool destructive = false) {
    ButtonLook look = QuietButtonStyle{}.look();
    look.foreground = foreground;
    look.destructive = destructive;
    return new CapsuleButton(text, look, std::nullopt, parent);
}

// The form's text fields carry no frame of their own: the card draws the group.
void plain(QWidget* field) {
    field->setFont(Theme::font(13));
    if (auto* line = qobject_cast<QLineEdit*>(field)) line->setFrame(false);
    if (auto* text = qobject_cast<QPlainTextEdit*>(field)) {
        text->setFrameShape(QFrame::NoFrame);
        // Tab moves to the next control instead of typing a tab character, so the keyboard can
        // leave a multi-line field.
        text->setTabChangesFocus(true);
        text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
}

// A multi-line field that grows with its text between its line limits (no upper limit for 0);
// past the limit it scrolls.
class GrowingText : public QPlainTextEdit {
public:
    GrowingText(int minLines, int maxLines, QWidget* parent)
        : QPlainTextEdit(parent), minLines_(minLines), maxLines_(maxLines) {
        plain(this);
        setVerticalScrollBarPolicy(maxLines > 0 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        connect(this, &QPlainTextEdit::textChanged, this, &GrowingText::fit);
        // textChanged has not fired for a field that starts empty, so the first height is set by
        // hand.
        fit();
    }
    // Lays out a copy of each paragraph at the current text width, counts the wrapped lines, and
    // fixes the widget's height to that count within the limits. With limits 2 and 4, an empty
    // field is 2 lines high, 3 wrapped lines give 3, and 6 give 4 with a scroll bar.
    void fit() {
        const QFontMetrics fm(font());
        // Before the field has been given a real size the difference can be zero or negative; 1
        // keeps the line width valid.
        const int width = std::max(1, viewport()->width() - 2 * int(document()->documentMargin()));
        int lines = 0;
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
            QTextLayout layout(block.text(), font());
            layout.beginLayout();
            int count = 0;
            while (true) {
                QTextLine line = layout.createLine();
                if (!line.isValid()) break;
                line.setLineWidth(width);
                ++count;
            }
            layout.endLayout();
            // An empty paragraph still takes up a line, so blank lines typed between rules add to
            // the height.
            lines += std::max(1, count);
        }
        lines = std::max(lines, minLines_);
        // The upper limit is applied after the lower one, and 0 skips it, as the recording notice
        // does.
        if (maxLines_ > 0) lines = std::min(lines, maxLines_);
        const int frame = int(document()->documentMargin() * 2) + contentsMargins().top() + contentsMargins().bottom();
        const int height = lines * fm.lineSpacing() + frame;
        // Setting the height causes a resize event, which calls fit again. Comparing first ends
        // that recursion as soon as the height has settled.
        if (height != this->height()) setFixedHeight(height);
    }

protected:
    // A new width wraps the text differently, so the height has to be worked out again even though
    // the text is the same.
    void resizeEvent(QResizeEvent* event) override {
        QPlainTextEdit::resizeEvent(event);
        fit();
    }
    // A paste or a drop of text no one types is refused and told (see settingsPasteBounds).
    void insertFromMimeData(const QMimeData* source) override {
        // Returning early leaves the text as it was. Text dragged from this same field skips the
        // check, since it is being moved and not brought in.
        if (!ownDrop_ && source && source->hasText() && !mayPasteInto(this, source->text(), settingsPasteBounds()))
            return;
        QPlainTextEdit::insertFromMimeData(source);
    }
    void dropEvent(QDropEvent* event) override {
        // The base dropEvent calls insertFromMimeData before it returns, so the flag needs to be
        // up just for that call. Left up afterwards, it would let the next paste through
        // unchecked.
        ownDrop_ = dropsFromItself(this, event);
        QPlainTextEdit::dropEvent(event);
        ownDrop_ = false;
    }

private:
    int minLines_, maxLines_;
    bool ownDrop_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Account section

SettingsAccount::SettingsAccount(QWidget* parent) : QWidget(parent) {
    // The signed-in and signed-out halves are both built here, once. render then switches which of
    // them is visible, so the button pointers stay valid across sign-ins and sign-outs.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    signedIn_ = new QWidget(this);
    auto* in = new QVBoxLayout(signedIn_);
    in->setContentsMargins(0, 0, 0, 0);
    in->setSpacing(0);
    // Adds a title and value row with a divider below it, and stores the value label through the
    // reference. Both labels must exist before render runs at the end of the constructor, because
    // it writes to them in either state.
    auto labelled = [&](const QString& title, TextLabel*& value) {
        auto* line = new QHBoxLayout;
        line->setSpacing(12);
        line->addWidget(new TextLabel(title, Theme::font(13), Theme::ink, signedIn_));
        value = new TextLabel({}, Theme::font(13), Theme::muted, signedIn_);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        line->addWidget(value, 1);
        in->addWidget(rowWidget(signedIn_, line));
        in->addWidget(new Divider(signedIn_));
    };
    labelled(QStringLiteral("Conta"), account_);
    labelled(QStringLiteral("Sincronização"), sync_status_);
    auto* actions = new QHBoxLayout;
    sync_ = button(QStringLiteral("Sincronizar agora"), signedIn_);
    // Signing out asks nothing, and signed out no call is recorded: a space typed while the keys
    // were on it must not do it. Return still does.
    signOut_ = button(QStringLiteral("Sair"), signedIn_, Theme::red, true);
    actions->addWidget(sync_);
    actions->addStretch(1);
    actions->addWidget(signOut_);
    in->addWidget(rowWidget(signedIn_, actions));
    connect(sync_, &QAbstractButton::clicked, this, &SettingsAccount::syncRequested);
    connect(signOut_, &QAbstractButton::clicked, this, &SettingsAccount::signOutRequested);
    column->addWidget(signedIn_);

    signedOut_ = new QWidget(this);
    auto* out = new QVBoxLayout(signedOut_);
    out->setContentsMargins(0, 7, 0, 7);
    out->setSpacing(8);
    auto* prompt = new TextLabel(QStringLiteral("Entre para guardar as reuniões na sua conta e ter tudo de volta em outro "
                                                "computador. Áudio continua só neste computador."),
                                 Theme::font(12), Theme::muted, signedOut_);
    prompt->setMaxLines(0);
    out->addWidget(prompt);
    signIn_ = button(QStringLiteral("Entrar ou criar conta"), signedOut_);
    connect(signIn_, &QAbstractButton::clicked, this, &SettingsAccount::signInRequested);
    out->addWidget(signIn_, 0, Qt::AlignLeft);
    column->addWidget(signedOut_);
    // Default content has signedIn false, so the sign-in prompt shows until the owner supplies the
    // account's real state.
    render({});
}

// Texts are set even while their half is hidden. When signed out the content carries empty
// strings, so an earlier account's e-mail does not stay behind in the label.
void SettingsAccount::render(const SettingsAccountContent& content) {
    signedIn_->setVisible(content.signedIn);
    signedOut_->setVisible(!content.signedIn);
    account_->setText(q(content.account));
    sync_status_->setText(q(content.sync));
}

// ---------------------------------------------------------------------------------------------
// Services

SettingsServices SettingsServices::live(Cloud& cloud) {
    SettingsServices s;
    // The functions below can outlive the Cloud object. The QPointer turns null when it is
    // destroyed, after which the account reads as signed out and the actions do nothing.
    QPointer<Cloud> account(&cloud);
    s.readKey = [] { return Keychain::read(Keychain::apiKeyItem); };
    s.writeKey = [](const std::string& key, std::string* error) {
        return Keychain::write(Keychain::apiKeyItem, key, error);
    };
    s.account = [account] {
        if (!account) return SettingsAccountContent{};
        return settingsAccountContent(account->isSignedIn(), account->email(), account->status(), account->syncing());
    };
    s.syncNow = [account] {
        if (account) account->sync().full();
    };
    s.signOut = [account] {
        if (account) account->signOut();
    };
    s.signIn = [account] {
        if (account) account->signIn();
    };
    return s;
}

// The view is made without a parent, so whoever calls this must give it one or delete it.
SettingsView* SettingsView::live() {
    Cloud& cloud = Cloud::shared();
    auto* view = new SettingsView(Settings::shared(), SettingsServices::live(cloud));
    // The list compiles while the four signals share one signature; one with other arguments needs
    // its own connect. With the view as receiver, the connections end when it is destroyed.
    for (auto signal : {&Cloud::emailChanged, &Cloud::nameChanged, &Cloud::statusChanged, &Cloud::syncingChanged})
        connect(&cloud, signal, view, &SettingsView::refreshAccount);
    return view;
}

// ---------------------------------------------------------------------------------------------
// The form

SettingsView::SettingsView(Settings& settings, SettingsServices services, QWidget* parent)
    : QWidget(parent), settings_(settings), s_(std::move(services)) {
    setMinimumWidth(560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 18, 20, 0);
    header->setSpacing(10);
    header->addWidget(new BirdMark(28, this));
    auto* heading = new TextLabel(QStringLiteral("Ajustes"), Theme::serifFont(20, QFont::DemiBold), Theme::ink, this);
    heading->setFixedToContent(true);
    header->addWidget(heading);
    header->addStretch(1);
    column->addLayout(header);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The paper shows through the form.
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    form_ = new QWidget(scroll_);
    form_->setAutoFillBackground(false);
    auto* sections = new QVBoxLayout(form_);
    sections->setContentsMargins(20, 14, 20, 20);
    sections->setSpacing(6);
    scroll_->setWidget(form_);
    column->addWidget(scroll_, 1);

    // Conta
    QWidget* card = section(QStringLiteral("Conta"), sections);
    // The account widget fills the card as a single row and draws its own dividers, so the card
    // adds none here.
    account_ = new SettingsAccount(card);
    static_cast<Card*>(card)->add(account_);
    connect(account_, &SettingsAccount::syncRequested, this, [this] {
        if (s_.syncNow) s_.syncNow();
    });
    // The section is drawn again right after the call, so it also follows a sign-out when the
    // services were passed in by hand and no Cloud signal is connected to the view.
    connect(account_, &SettingsAccount::signOutRequested, this, [this] {
        if (s_.signOut) s_.signOut();
        refreshAccount();
    });
    connect(account_, &SettingsAccount::signInRequested, this, [this] {
        if (s_.signIn) s_.signIn();
    });

    // Gravação
    card = section(QStringLiteral("Gravação"), sections);
    autoRecord_ = switchRow(card, QStringLiteral("Gravar calls sozinho"));
    connect(autoRecord_, &QAbstractButton::toggled, this, [this](bool on) { settings_.setAutoRecord(on); });
    // Builds a label with minus and plus buttons and hands all three back through the references.
    // It captures `card` by reference and adds the row to whichever card that variable holds at
    // the call, so it must be called before `card` moves on to the next section.
    auto stepperRow = [&](TextLabel*& label, CapsuleButton*& minus, CapsuleButton*& plus) {
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        label = new TextLabel({}, Theme::font(13), Theme::ink, card);
        line->addWidget(label, 1);
        minus = button(QStringLiteral("−"), card);
        plus = button(QStringLiteral("+"), card);
        line->addWidget(minus);
        line->addWidget(plus);
        static_cast<Card*>(card)->add(rowWidget(card, line));
    };
    stepperRow(stopLabel_, stopMinus_, stopPlus_);
    for (int direction : {-1, 1}) {
        // The step starts from the stored setting, not from the label, whose text is truncated.
        // load is called directly so that the label changes within the click, without waiting for
        // the queued notification.
        connect(direction < 0 ? stopMinus_ : stopPlus_, &QAbstractButton::clicked, this, [this, direction] {
            const auto r = stopAfterRange;
            settings_.setStopAfterSeconds(stepped(settings_.stopAfterSeconds(), direction, r.step, r.min, r.max));
            load();
        });
    }
    stepperRow(retentionLabel_, daysMinus_, daysPlus_);
    for (int direction : {-1, 1}) {
        connect(direction < 0 ? daysMinus_ : daysPlus_, &QAbstractButton::clicked, this, [this, direction] {
            const auto r = retentionRange;
            // The value passes through double because the two steppers share `stepped`; whole days
            // from 1 to 365 are exact there, so the cast back loses nothing. Minus at 1 stays at
            // 1, and plus at 365 stays at 365.
            const double days = stepped(double(settings_.audioRetentionDays()), direction, r.step, r.min, r.max);
            settings_.setAudioRetentionDays(std::int64_t(days));
            load();
        });
    }
    // At least one line and no upper limit: the notice grows with its text, and the surrounding
    // form does the scrolling.
    notice_ = textRow(card, QStringLiteral("Aviso de gravação"), 1, 0);
    connect(notice_, &QPlainTextEdit::textChanged, this, [this] {
        // textChanged also reports text set by code, unlike a line edit's textEdited. The
        // document's modified flag, which load clears after filling the field, marks what the user
        // typed, so loaded text is not written back. The two rule fields work the same way.
        if (notice_->document()->isModified()) settings_.setNoticeText(notice_->toPlainText().toStdString());
    });

    // Regras
    card = section(QStringLiteral("Regras (uma por linha; vale título, nome ou e-mail de convidado)"), sections);
    noRecord_ = textRow(card, QStringLiteral("Não gravar"), 2, 4);
    connect(noRecord_, &QPlainTextEdit::textChanged, this, [this] {
        if (noRecord_->document()->isModified()) settings_.setNoRecordRules(noRecord_->toPlainText().toStdString());
    });
    noSummary_ = textRow(card, QStringLiteral("Não mandar para o Claude"), 2, 4);
    connect(noSummary_, &QPlainTextEdit::textChanged, this, [this] {
        if (noSummary_->document()->isModified())
            settings_.setNoSummaryRules(noSummary_->toPlainText().toStdString());
    });

    // Claude
    card = section(QStringLiteral("Claude"), sections);
    key_ = lineRow(card, QStringLiteral("Chave da API (vazio usa o claude CLI)"));
    key_->setEchoMode(QLineEdit::Password);
    key_->setDragEnabled(false);
    // Shown masked only; the stored key is read once, when the window is made.
    if (s_.readKey) {
        // A key the keyring answers for late (its password prompt is up) fills the field then,
        // unless the user typed there meanwhile.
        std::function<std::optional<std::string>()> read = s_.readKey;
        // Two optionals are nested here. The outer one is empty when the keyring has not answered
        // within 1500 ms; the inner one is empty when it answered that no key is stored, which
        // shows as an empty field.
        const auto stored = answerOffTheWindow<std::optional<std::string>>(
            std::chrono::milliseconds(1500), this, std::move(read), [this](const std::optional<std::string>& late) {
                // Cleared even when the late answer holds no key. Otherwise saveKey would go on
                // ignoring an untouched empty field.
                keyUnread_ = false;
                if (late && !key_->isModified() && key_->text().isEmpty()) key_->setText(q(*late));
            });
        // setText leaves the line edit's modified flag down, so isModified later tells a typed key
        // from a loaded one. saveKey and the late answer both depend on that.
        if (stored) key_->setText(q(stored->value_or("")));
        else keyUnread_ = true;
    }
    connect(key_, &QLineEdit::returnPressed, this, &SettingsView::saveKey);
    connect(key_, &QLineEdit::textEdited, this, [this] {
        // Typing clears an old failure, but not the waiting message, which stays true until the
        // keyring answers and keySaved runs.
        if (!keyPending_) keyError_->hide();
    });
    {
        auto* line = new QVBoxLayout;
        line->setSpacing(6);
        saveKey_ = button(QStringLiteral("Salvar chave no chaveiro"), card);
        connect(saveKey_, &QAbstractButton::clicked, this, &SettingsView::saveKey);
        line->addWidget(saveKey_, 0, Qt::AlignLeft);
        keyError_ = new TextLabel({}, Theme::font(11), Theme::red, card);
        keyError_->setMaxLines(0);
        keyError_->hide();
        line->addWidget(keyError_);
        static_cast<Card*>(card)->add(rowWidget(card, line));
    }
    claudeModel_ = lineRow(card, QStringLiteral("Modelo"));
    // textEdited fires for the user's own edits and not for setText, so filling the field from
    // load writes nothing back. The other plain line fields rely on the same difference.
    connect(claudeModel_, &QLineEdit::textEdited, this,
            [this](const QString& t) { settings_.setClaudeModel(t.toStdString()); });

    // Mnemar e alertas
    card = section(QStringLiteral("Mnemar e alertas"), sections);
    export_ = switchRow(card, QStringLiteral("Enviar reuniões para o mnemar"));
    connect(export_, &QAbstractButton::toggled, this, [this](bool on) { settings_.setExportToMnemar(on); });
    mnemarPath_ = lineRow(card, QStringLiteral("Pasta do mnemar"));
    connect(mnemarPath_, &QLineEdit::textEdited, this, [this](const QString& t) { settings_.setMnemarPath(t.toStdString()); });
    telegram_ = switchRow(card, QStringLiteral("Avisar falhas também no Telegram"));
    connect(telegram_, &QAbstractButton::toggled, this, [this](bool on) { settings_.setTelegramAlerts(on); });
    ownerName_ = lineRow(card, QStringLiteral("Seu nome"));
    connect(ownerName_, &QLineEdit::textEdited, this, [this](const QString& t) { settings_.setOwnerName(t.toStdString()); });
    ownerEmail_ = lineRow(card, QStringLiteral("Seu e-mail"));
    connect(ownerEmail_, &QLineEdit::textEdited, this,
            [this](const QString& t) { settings_.setOwnerEmail(t.toStdString()); });
    whisperModel_ = lineRow(card, QStringLiteral("Modelo do Whisper"));
    connect(whisperModel_, &QLineEdit::textEdited, this,
            [this](const QString& t) { settings_.setWhisperModel(t.toStdString()); });
    sections->addStretch(1);

    // A change made elsewhere (the panel's switch, a sign-in filling the owner) shows here too.
    QPointer<SettingsView> guard(this);
    // The notification can come from another thread and before the new value is in place. Queuing
    // the work on the application object runs it later on the GUI thread, where the guard can be
    // tested without racing the view's destruction. Calling load directly here could show the old
    // value.
    token_ = settings_.subscribe([guard] {
        QMetaObject::invokeMethod(qApp, [guard] {
            if (guard) guard->load();
        }, Qt::QueuedConnection);
    });
    // Loading comes after the subscription, so a change made between the two still reaches the
    // controls.
    load();
    refreshAccount();
}

// The settings are held by reference and used here, so they must outlive the view.
SettingsView::~SettingsView() { settings_.unsubscribe(token_); }

// Adds a heading and an empty card to the column. The result is typed as QWidget because Card is
// local to this source file; the row builders cast it back, so they must be given a widget that
// came from here.
QWidget* SettingsView::section(const QString& header, QVBoxLayout* column) {
    auto* head = new TextLabel(header, Theme::font(12, QFont::DemiBold), Theme::muted, form_);
    head->setMaxLines(0);
    auto* wrap = new QVBoxLayout;
    wrap->setContentsMargins(4, 10, 4, 0);
    wrap->addWidget(head);
    column->addLayout(wrap);
    auto* card = new Card(form_);
    column->addWidget(card);
    return card;
}

QLineEdit* SettingsView::lineRow(QWidget* card, const QString& title) {
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    auto* label = new TextLabel(title, Theme::font(13), Theme::ink, card);
    label->setFixedToContent(true);
    line->addWidget(label);
    auto* field = new QLineEdit(card);
    plain(field);
    field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The stretch gives the field the width left beside its title, so long paths and names get as
    // much room as the row has.
    line->addWidget(field, 1);
    static_cast<Card*>(card)->add(rowWidget(card, line));
    return field;
}

// The field returned is really a GrowingText, and load casts it back to refit its height. A text
// field built in another way must not be passed to that code.
QPlainTextEdit* SettingsView::textRow(QWidget* card, const QString& title, int minLines, int maxLines) {
    auto* line = new QVBoxLayout;
    line->setSpacing(4);
    line->addWidget(new TextLabel(title, Theme::font(13), Theme::ink, card));
    auto* field = new GrowingText(minLines, maxLines, card);
    line->addWidget(field);
    static_cast<Card*>(card)->add(rowWidget(card, line));
    return field;
}

SwitchRow* SettingsView::switchRow(QWidget* card, const QString& title) {
    auto* row = new SwitchRow(title, "", card);
    row->layout()->setContentsMargins(0, 7, 42, 7);
    static_cast<Card*>(card)->add(row);
    return row;
}

// Refreshes the settings object first and the controls second; the other order would show the
// values from before the read. The key field is not touched, so a key typed but not yet saved
// survives.
void SettingsView::reload() {
    settings_.reload();
    load();
}

// Copies the stored values into the controls. A control that already shows its value is skipped,
// which matters while typing: the edit is stored, the notification queues this method, and setting
// the same text again would move the cursor and drop the undo history. The API key is left out
// because it does not live in the settings.
void SettingsView::load() {
    auto setSwitch = [](SwitchRow* row, bool on) {
        if (row->isChecked() == on) return;
        // With signals blocked, toggled does not fire, so showing a value does not store it again.
        const QSignalBlocker quiet(row);
        row->setChecked(on);
        row->update();
    };
    auto setLine = [](QLineEdit* field, const std::string& value) {
        const QString text = q(value);
        if (field->text() == text) return;
        const QSignalBlocker quiet(field);
        field->setText(text);
    };
    auto setText = [](QPlainTextEdit* field, const std::string& value) {
        const QString text = q(value);
        if (field->toPlainText() == text) return;
        const QSignalBlocker quiet(field);
        field->setPlainText(text);
        // Marks the text as loaded, so the textChanged handlers store nothing until the user
        // types.
        field->document()->setModified(false);
        // The blocker also silences the textChanged signal that normally triggers fit, so the
        // height is adjusted by hand.
        static_cast<GrowingText*>(field)->fit();
    };
    setSwitch(autoRecord_, settings_.autoRecord());
    stopLabel_->setText(q(stopAfterLabel(settings_.stopAfterSeconds())));
    retentionLabel_->setText(q(retentionLabel(settings_.audioRetentionDays())));
    setText(notice_, settings_.noticeText());
    setText(noRecord_, settings_.noRecordRules());
    setText(noSummary_, settings_.noSummaryRules());
    setLine(claudeModel_, settings_.claudeModel());
    setSwitch(export_, settings_.exportToMnemar());
    setLine(mnemarPath_, settings_.mnemarPath());
    setSwitch(telegram_, settings_.telegramAlerts());
    setLine(ownerName_, settings_.ownerName());
    setLine(ownerEmail_, settings_.ownerEmail());
    setLine(whisperModel_, settings_.whisperModel());
}

void SettingsView::refreshAccount() {
    // Without an account function the section keeps the signed-out prompt that its constructor
    // showed.
    if (s_.account) account_->render(s_.account());
}

// Checks the cases that must not reach the keyring, then starts the write and waits briefly for
// its answer. A quick answer and a late one both end in keySaved, so the outcome is handled in one
// place.
void SettingsView::saveKey() {
    // A blank field removes the stored key rather than keeping a blank secret; anything else is
    // stored as typed (it reads back trimmed).
    std::string key = key_->text().toStdString();
    // Trimming is used just for this test: three spaces become an empty key, while a key with a
    // space at its end goes to writeKey with that space.
    if (trimWhitespaceAndNewlines(key).empty()) key.clear();
    if (!s_.writeKey) {
        keyError_->hide();
        return;
    }
    // The field was never given the stored key, and the user typed nothing: saving its emptiness
    // would remove a key the user has not seen.
    if (keyUnread_ && !key_->isModified()) return;
    // One save at a time: a second while the keyring has not answered the first would land
    // before or after it, in either order.
    if (keyPending_) return;
    using Saved = std::pair<bool, std::string>;
    // The task owns copies of the function and the key because it may still be running after this
    // method has returned.
    std::function<Saved()> write = [write = s_.writeKey, key] {
        std::string error;
        const bool ok = write(key, &error);
        return Saved{ok, error};
    };
    const auto answer = answerOffTheWindow<Saved>(std::chrono::milliseconds(1500), this, std::move(write),
                                                  [this](const Saved& late) { keySaved(late.first, late.second); });
    if (!answer) {
        // From here until keySaved runs, further saves are ignored, and editing the field leaves
        // the waiting message up.
        keyPending_ = true;
        keyError_->setText(
            QStringLiteral("Esperando o chaveiro do sistema guardar a chave (ele pode estar pedindo a senha)…"));
        keyError_->show();
        return;
    }
    keySaved(answer->first, answer->second);
}

// Ends a save, whether it was answered at once or late. The pending flag is cleared before the
// result is looked at, so a failed save can be tried again with the text still in the field.
void SettingsView::keySaved(bool ok, const std::string& error) {
    keyPending_ = false;
    if (!ok) {
        keyError_->setText(QStringLiteral("Não consegui guardar a chave no chaveiro: ") + q(error));
        keyError_->show();
        return;
    }
    keyError_->hide();
}

// Adds the header's top margin (18), the bird mark's height (28), the form's own height at 560
// wide and 4 to spare. A form of 500 gives 550.
int SettingsView::contentHeight() const {
    QLayout* sections = form_->layout();
    const int form = sections->hasHeightForWidth() ? sections->heightForWidth(560) : sections->sizeHint().height();
    return 18 + 28 + form + 4;
}

// Asks for the full height up to 720, past which the scroll area takes over: a form of 800 needs
// 850 and gets 720.
QSize SettingsView::sizeHint() const { return {560, std::min(contentHeight(), 720)}; }

void SettingsView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The scroll area, its viewport and the form have their background fill turned off, so this
    // one fill shows behind the whole form.
    painter.fillRect(rect(), Theme::paper.in(this));
}

bool SettingsView::event(QEvent* event) {
    // Coming back to the window shows what another process may have written meanwhile.
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::Show) reload();
    return QWidget::event(event);
}

}  // namespace sonavel
