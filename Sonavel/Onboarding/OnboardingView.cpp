#include "Sonavel/Onboarding/OnboardingView.h"

#include <atomic>

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QShortcut>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "Platform/Foundation/WorkQueue.h"
#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Onboarding/PermissionRow.h"
#include "Sonavel/Services/Agenda.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Services/Summarizer.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Support/Keychain.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Theme/Avatar.h"
#include "Sonavel/Theme/BirdMark.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/Spinner.h"
#include "Sonavel/Theme/SymbolView.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/AnswerOffTheWindow.h"
#include "Sonavel/Views/AppDelegate.h"
#include "Sonavel/Views/MenuPanel.h"
#include "Sonavel/Views/PanelRow.h"
#include "Sonavel/Views/Placeholder.h"

namespace sonavel {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The checks that block (the sound server, the calendar, the keyring) run here, never on the main
// thread, and one at a time: the desktop libraries behind them set up their shared types on first
// use, which two threads doing at once can deadlock.
platform::WorkQueue& checkQueue() {
    static platform::WorkQueue queue(1);
    return queue;
}

// Checks posted and not yet delivered.
std::atomic<int> checksPending{0};

TextLabel* title(const QString& text, double size, QWidget* parent) {
    return new TextLabel(text, Theme::serifFont(size, QFont::DemiBold), Theme::ink, parent);
}

TextLabel* paragraph(const QString& text, QFont font, ThemeColor color, int maxWidth, Qt::Alignment align,
                     QWidget* parent) {
    auto* label = new TextLabel(text, std::move(font), color, parent);
    label->setMaxLines(0);
    label->setAlignment(align | Qt::AlignTop);
    if (maxWidth > 0) label->setMaximumWidth(maxWidth);
    return label;
}

// Five capsules, filled up to the current step, the current one wide; a change of step slides.
class StepIndicator : public QWidget {
public:
    explicit StepIndicator(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TranslucentBackground);
        setFixedSize(4 * 8 + 22 + 4 * 6, 6);
        animation_ = new QVariantAnimation(this);
        animation_->setDuration(200);
        animation_->setEasingCurve(QEasingCurve::OutCubic);
        animation_->setStartValue(0.0);
        animation_->setEndValue(1.0);
        connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            phase_ = v.toDouble();
            update();
        });
    }
    void set(const OnboardingFlow& flow, bool animated) {
        from_ = current_;
        current_ = flow.indicator();
        phase_ = 1.0;
        if (animated && isVisible()) {
            animation_->stop();
            animation_->start();
        } else {
            from_ = current_;
        }
        update();
    }
    const std::array<OnboardingFlow::Capsule, OnboardingFlow::stepCount>& capsules() const { return current_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        double x = 0;
        for (int i = 0; i < OnboardingFlow::stepCount; ++i) {
            const double w = from_[i].width + (current_[i].width - from_[i].width) * phase_;
            QColor fill = (current_[i].filled ? Theme::yellow : Theme::line).in(this);
            painter.setBrush(fill);
            painter.drawRoundedRect(QRectF(x, 0, w, 6), 3, 3);
            x += w + 6;
        }
    }

private:
    std::array<OnboardingFlow::Capsule, OnboardingFlow::stepCount> from_{}, current_{};
    double phase_ = 1.0;
    QVariantAnimation* animation_;
};

// A symbol on a soft yellow circle beside a title and a text that wraps: one line of the welcome.
QWidget* feature(const std::string& icon, const QString& head, const QString& text, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setMaximumWidth(440);
    auto* box = new QHBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(12);
    class Disc : public QWidget {
    public:
        Disc(const std::string& icon, QWidget* parent) : QWidget(parent) {
            setFixedSize(30, 30);
            auto* l = new QHBoxLayout(this);
            l->setContentsMargins(0, 0, 0, 0);
            l->addWidget(new SymbolView(icon, 15, Theme::yellowInk, this), 0, Qt::AlignCenter);
        }

    protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing, true);
            p.setPen(Qt::NoPen);
            p.setBrush(Theme::yellowSoft.in(this));
            p.drawEllipse(QRectF(rect()));
        }
    };
    box->addWidget(new Disc(icon, row), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new TextLabel(head, Theme::font(13, QFont::DemiBold), Theme::ink, row));
    texts->addWidget(paragraph(text, Theme::font(12), Theme::muted, 0, Qt::AlignLeft, row));
    box->addLayout(texts, 1);
    return row;
}

// A small-capitals title over its content, which sits on a card with a hairline border.
class Field : public QWidget {
public:
    Field(const QString& head, QWidget* content, QWidget* parent) : QWidget(parent) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        column->addWidget(new TextLabel(head, Theme::smallCaps(Theme::font(11, QFont::DemiBold)), Theme::muted, this));
        box_ = new Box(this);
        auto* inner = new QHBoxLayout(box_);
        inner->setContentsMargins(12, 9, 12, 9);
        content->setParent(box_);
        content->setFont(Theme::font(14));
        inner->addWidget(content);
        column->addWidget(box_);
    }

private:
    class Box : public QWidget {
    public:
        using QWidget::QWidget;

    protected:
        void paintEvent(QPaintEvent*) override { Theme::paintCard(this, 9); }
    };
    Box* box_;
};

QHBoxLayout* centred(QWidget* widget) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    row->addWidget(widget);
    row->addStretch(1);
    return row;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Services

OnboardingServices OnboardingServices::live(AppState& state, Settings& settings, Cloud& cloud) {
    OnboardingServices s;
    QPointer<Cloud> account(&cloud);
    QPointer<AppState> model(&state);
    Settings* store = &settings;
    s.signedIn = [account] { return account && account->isSignedIn(); };
    s.signIn = [account] {
        if (account) account->signIn();
    };
    s.email = [account] { return account ? account->email() : std::nullopt; };
    s.setupNotice = [account] { return account ? account->setupNotice() : std::nullopt; };
    s.ownerName = [store] { return store->ownerName(); };
    s.account = [account] {
        AccountInputs in;
        if (account) in = {account->isSignedIn(), account->email(), account->status(), account->syncing()};
        return accountContent(in, account ? account->setupNotice() : std::nullopt);
    };
    s.storeKey = [](const std::string& key, std::string* error) { return Keychain::write(Keychain::apiKeyItem, key, error); };
    s.claudePath = [] { return Summarizer::claudePath(); };
    s.modelProgress = [model] { return model ? model->modelProgress() : std::nullopt; };
    s.engineStatus = [model] { return model ? model->engineStatus().toStdString() : std::string(); };
    s.autoRecord = [store] { return store->autoRecord(); };
    s.setAutoRecord = [store](bool on) { store->setAutoRecord(on); };
    s.markOnboarded = [store] { store->setOnboarded(true); };
    s.permissionsDone = [model] {
        if (model) model->permissionsDone();
    };
    s.showMain = [] {
        if (AppDelegate* delegate = AppDelegate::shared()) delegate->showMain();
    };
    s.notify = [](const std::string& t, const std::string& b) { Alerts::notify(t, b); };
    s.trayShown = [] {
        const AppDelegate* delegate = AppDelegate::shared();
        return delegate && !delegate->mainWindowCarriesPanel();
    };
    std::shared_ptr<Agenda> agenda = state.services().agenda;
    if (!agenda) agenda = std::shared_ptr<Agenda>(&Agenda::shared(), [](Agenda*) {});
    s.checks = PermissionChecks::live(state.services().notifications, agenda);
    return s;
}

OnboardingView* OnboardingView::live(std::function<void()> onFinish, int step) {
    AppState& state = AppState::shared();
    Settings& settings = Settings::shared();
    Cloud& cloud = Cloud::shared();
    auto* view = new OnboardingView(OnboardingServices::live(state, settings, cloud), std::move(onFinish), step);
    connect(&cloud, &Cloud::emailChanged, view, &OnboardingView::emailChanged);
    for (auto signal : {&Cloud::nameChanged, &Cloud::statusChanged, &Cloud::syncingChanged})
        connect(&cloud, signal, view, &OnboardingView::refreshContent);
    connect(&state, &AppState::engineStatusChanged, view, &OnboardingView::refreshContent);
    connect(&state, &AppState::modelProgressChanged, view, &OnboardingView::refreshContent);
    // Settings tell before they change, from any thread: redraw afterwards, on the main thread.
    QPointer<OnboardingView> guard(view);
    const int token = settings.subscribe([guard] {
        QMetaObject::invokeMethod(qApp, [guard] {
            if (guard) guard->refreshContent();
        }, Qt::QueuedConnection);
    });
    connect(view, &QObject::destroyed, [token] { Settings::shared().unsubscribe(token); });
    return view;
}

// ---------------------------------------------------------------------------------------------
// The view

OnboardingView::OnboardingView(OnboardingServices services, std::function<void()> onFinish, int step, QWidget* parent)
    : QWidget(parent), s_(std::move(services)), onFinish_(std::move(onFinish)), flow_(step) {
    setFixedSize(600, 560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    indicator_ = new StepIndicator(this);
    auto* top = centred(indicator_);
    top->setContentsMargins(0, 22, 0, 0);
    column->addLayout(top);

    auto* content = new QWidget(this);
    stack_ = new QStackedLayout(content);
    steps_ = {makeWelcome(), makeAccount(), makePermissions(), makeNotesKey(), makeReady()};
    for (QWidget* step : steps_) {
        // Each step at the top centre of the space left, 44 from the sides and 26 from the top.
        auto* page = new QWidget(content);
        auto* pad = new QVBoxLayout(page);
        pad->setContentsMargins(44, 26, 44, 0);
        pad->addWidget(step);
        pad->addStretch(1);
        stack_->addWidget(page);
    }
    column->addWidget(content, 1);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(28, 0, 28, 22);
    back_ = new CapsuleButton(QStringLiteral("Voltar"), QuietButtonStyle{}.look(), std::nullopt, this);
    connect(back_, &QAbstractButton::clicked, this, &OnboardingView::backAction);
    primary_ = new CapsuleButton(QStringLiteral("Começar"), PrimaryButtonStyle{}.look(), std::nullopt, this);
    QSizePolicy keep = primary_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    primary_->setSizePolicy(keep);
    keep = back_->sizePolicy();
    keep.setRetainSizeWhenHidden(false);
    back_->setSizePolicy(keep);
    connect(primary_, &QAbstractButton::clicked, this, &OnboardingView::primaryAction);
    bar->addWidget(back_);
    bar->addStretch(1);
    bar->addWidget(primary_);
    column->addLayout(bar);

    // Return is the primary button's, wherever the focus is (the key field has no action of its own).
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, &OnboardingView::primaryAction);
    }
    setStep(flow_);
}

OnboardingView::~OnboardingView() = default;

QWidget* OnboardingView::makeWelcome() {
    auto* page = new QWidget(this);
    auto* c = new QVBoxLayout(page);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(14);
    c->addLayout(centred(new BirdMark(104, page)));
    auto* name = title(QStringLiteral("Sona vel."), 34, page);
    name->setFixedToContent(true);
    c->addLayout(centred(name));
    c->addLayout(centred(paragraph(
        QStringLiteral("Grava suas reuniões sem robô na call, transcreve no próprio computador e organiza as notas para "
                       "você."),
        Theme::font(13), Theme::muted, 420, Qt::AlignHCenter, page)));
    auto* features = new QWidget(page);
    auto* list = new QVBoxLayout(features);
    list->setContentsMargins(0, 10, 0, 0);
    list->setSpacing(12);
    list->addWidget(feature("waveform", QStringLiteral("Começa sozinho"),
                            QStringLiteral("Percebe quando o Meet, o Zoom ou o Slack pegam o microfone e para quando a "
                                           "call acaba."),
                            features));
    list->addWidget(feature("lock", QStringLiteral("Fica no seu computador"),
                            QStringLiteral("Áudio e transcrição ficam aqui. O áudio é apagado depois de 7 dias."),
                            features));
    list->addWidget(feature("sparkles", QStringLiteral("Notas que se completam"),
                            QStringLiteral("Você anota o essencial; o Claude completa com o que foi dito, se você "
                                           "quiser."),
                            features));
    features->setFixedWidth(440);
    c->addLayout(centred(features));
    return page;
}

QWidget* OnboardingView::makeAccount() {
    auto* page = new QWidget(this);
    auto* c = new QVBoxLayout(page);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(16);
    c->addLayout(centred(title(QStringLiteral("Entre na sua conta"), 26, page)));
    c->addLayout(centred(paragraph(
        QStringLiteral("Com a conta, as suas reuniões ficam guardadas e voltam em qualquer computador em que você "
                       "entrar. O áudio continua só neste computador."),
        Theme::font(13), Theme::muted, 440, Qt::AlignHCenter, page)));

    signedInBlock_ = new QWidget(page);
    auto* in = new QVBoxLayout(signedInBlock_);
    in->setContentsMargins(0, 10, 0, 0);
    in->setSpacing(8);
    avatarSlot_ = new QWidget(signedInBlock_);
    auto* slot = new QHBoxLayout(avatarSlot_);
    slot->setContentsMargins(0, 0, 0, 0);
    in->addWidget(avatarSlot_, 0, Qt::AlignHCenter);
    ownerName_ = new TextLabel({}, Theme::font(16, QFont::DemiBold), Theme::ink, signedInBlock_);
    ownerName_->setAlignment(Qt::AlignCenter);
    in->addWidget(ownerName_);
    email_ = new TextLabel({}, Theme::font(13), Theme::muted, signedInBlock_);
    email_->setAlignment(Qt::AlignCenter);
    in->addWidget(email_);
    auto* connected = new QWidget(signedInBlock_);
    auto* cl = new QHBoxLayout(connected);
    cl->setContentsMargins(0, 0, 0, 0);
    cl->setSpacing(4);
    cl->addWidget(new SymbolView("checkmark.circle.fill", 12, Theme::green, connected));
    auto* connectedText = new TextLabel(QStringLiteral("Conectado"), Theme::font(12, QFont::Medium), Theme::green, connected);
    connectedText->setFixedToContent(true);
    cl->addWidget(connectedText);
    in->addWidget(connected, 0, Qt::AlignHCenter);
    c->addWidget(signedInBlock_);

    signedOutBlock_ = new QWidget(page);
    auto* out = new QVBoxLayout(signedOutBlock_);
    out->setContentsMargins(0, 8, 0, 0);
    out->setSpacing(16);
    signIn_ = new CapsuleButton(QStringLiteral("Entrar ou criar conta"), PrimaryButtonStyle{}.look(),
                                std::string("person.crop.circle"), signedOutBlock_);
    signIn_->setExpanding(true);
    signIn_->setFixedWidth(260);
    connect(signIn_, &QAbstractButton::clicked, this, [this] {
        flow_.signInPressed();
        render();
        if (s_.signIn) s_.signIn();
    });
    out->addWidget(signIn_, 0, Qt::AlignHCenter);
    auto* how = new TextLabel(QStringLiteral("Google ou e-mail e senha. A página de login abre no navegador."),
                              Theme::font(12), Theme::faint, signedOutBlock_);
    how->setAlignment(Qt::AlignCenter);
    out->addWidget(how);
    waitingRow_ = new QWidget(signedOutBlock_);
    auto* wl = new QHBoxLayout(waitingRow_);
    wl->setContentsMargins(0, 0, 0, 0);
    wl->setSpacing(8);
    wl->addWidget(new Spinner(14, waitingRow_));
    auto* waiting = new TextLabel(QStringLiteral("Esperando o login no navegador…"), Theme::font(12), Theme::muted,
                                  waitingRow_);
    waiting->setFixedToContent(true);
    wl->addWidget(waiting);
    out->addWidget(waitingRow_, 0, Qt::AlignHCenter);
    setupNotice_ = new TextLabel({}, Theme::font(12), Theme::muted, signedOutBlock_);
    setupNotice_->setMaxLines(0);
    setupNotice_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    setupNotice_->hide();
    out->addWidget(setupNotice_);
    c->addWidget(signedOutBlock_);
    return page;
}

QWidget* OnboardingView::makePermissions() {
    auto* page = new QWidget(this);
    auto* c = new QVBoxLayout(page);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(10);
    c->addWidget(title(QStringLiteral("O que o Linux vai pedir"), 26, page));
    c->addWidget(paragraph(QStringLiteral("Cada permissão tem um motivo. Nada disso sai do seu computador."),
                           Theme::font(13), Theme::muted, 0, Qt::AlignLeft, page));
    for (const PermissionRowSpec& spec : permissionRows()) {
        auto* row = new PermissionRow(spec.icon, q(spec.title), q(spec.text), q(spec.grantedText), page);
        const Permission permission = spec.permission;
        connect(row, &PermissionRow::allowPressed, this, [this, permission] { request(permission); });
        rows_[permission] = row;
        c->addWidget(row);
    }
    c->addWidget(new TextLabel(QStringLiteral("Negou sem querer? Configurações do sistema › Privacidade e Segurança."),
                               Theme::font(11), Theme::faint, page));
    return page;
}

QWidget* OnboardingView::makeNotesKey() {
    auto* page = new QWidget(this);
    auto* c = new QVBoxLayout(page);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(14);
    c->addWidget(title(QStringLiteral("Notas com o Claude"), 26, page));
    c->addWidget(paragraph(QStringLiteral("Quando a call acaba, o Sonavel manda a transcrição e as suas notas para o "
                                          "Claude completar e resumir. É opcional: sem isso, você fica só com a "
                                          "transcrição."),
                           Theme::font(13), Theme::muted, 0, Qt::AlignLeft, page));
    claudeFound_ = new Placeholder("checkmark.seal.fill",
                                   QStringLiteral("Encontrei o Claude Code neste computador. As notas vão usar ele; uma "
                                                  "chave da API é opcional."),
                                   page);
    c->addWidget(claudeFound_);
    keyField_ = new QLineEdit(page);
    keyField_->setEchoMode(QLineEdit::Password);
    keyField_->setPlaceholderText(QStringLiteral("sk-ant-…"));
    keyField_->setFrame(false);
    keyField_->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The typed key stays in the field only: no undo history of it, no drag out of it.
    keyField_->setDragEnabled(false);
    c->addWidget(new Field(QStringLiteral("Chave da API da Anthropic"), keyField_, page));
    connect(keyField_, &QLineEdit::textEdited, this, [this] {
        if (!keyPending_) keyError_->hide();
    });
    auto* help = paragraph(QStringLiteral("Crie em console.anthropic.com › API Keys. Fica guardada no chaveiro do "
                                          "sistema."),
                           Theme::font(11), Theme::faint, 0, Qt::AlignLeft, page);
    c->addWidget(help);
    keyError_ = paragraph({}, Theme::font(11), Theme::red, 0, Qt::AlignLeft, page);
    keyError_->hide();
    c->addWidget(keyError_);
    return page;
}

QWidget* OnboardingView::makeReady() {
    auto* page = new QWidget(this);
    auto* c = new QVBoxLayout(page);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(14);
    c->addLayout(centred(new BirdMark(72, page)));
    auto* done = title(QStringLiteral("Tudo pronto."), 30, page);
    done->setFixedToContent(true);
    c->addLayout(centred(done));

    auto* status = new QWidget(page);
    auto* sl = new QVBoxLayout(status);
    sl->setContentsMargins(0, 0, 0, 0);
    sl->setSpacing(8);
    progress_ = new ProgressLine(status);
    progress_->setFixedWidth(320);
    sl->addWidget(progress_, 0, Qt::AlignHCenter);
    spinner_ = new Spinner(16, status);
    sl->addWidget(spinner_, 0, Qt::AlignHCenter);
    modelLine_ = new TextLabel({}, Theme::font(12), Theme::muted, status);
    modelLine_->setAlignment(Qt::AlignCenter);
    sl->addWidget(modelLine_);
    c->addWidget(status);

    accountLine_ = new AccountLine(page);
    accountLine_->setMaximumWidth(360);
    connect(accountLine_, &AccountLine::signInRequested, this, [this] {
        if (s_.signIn) s_.signIn();
    });
    c->addWidget(accountLine_, 0, Qt::AlignHCenter);
    accountLine_->setFixedWidth(360);

    autoRecord_ = new SwitchRow(QStringLiteral("Gravar as calls sozinho"), "", page);
    autoRecord_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    autoRecord_->setFixedWidth(autoRecord_->sizeHint().width() + 24);
    connect(autoRecord_, &QAbstractButton::toggled, this, [this](bool on) {
        if (s_.setAutoRecord && (!s_.autoRecord || s_.autoRecord() != on)) s_.setAutoRecord(on);
    });
    auto* switchRow = centred(autoRecord_);
    switchRow->setContentsMargins(0, 6, 0, 0);
    c->addLayout(switchRow);

    auto* notice = new Placeholder("hand.raised",
                                   QStringLiteral("Avise quem está na call. Quando a gravação começa, uma notificação traz "
                                                  "um aviso pronto para colar no chat."),
                                   page);
    notice->setMaximumWidth(460);
    c->addWidget(notice, 0, Qt::AlignHCenter);
    notice->setFixedWidth(460);
    return page;
}

void OnboardingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::paper.in(this));
}

void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!permissionsChecked_) {
        permissionsChecked_ = true;
        refreshPermissions();
    }
}

PermissionRow* OnboardingView::row(Permission permission) const {
    auto it = rows_.find(permission);
    return it == rows_.end() ? nullptr : it->second;
}

void OnboardingView::setStep(const OnboardingFlow& flow) {
    const int before = flow_.step();
    flow_ = flow;
    static_cast<StepIndicator*>(indicator_)->set(flow_, before != flow_.step());
    render();
    if (before != flow_.step()) emit stepChanged(flow_.step());
}

void OnboardingView::render() {
    const OnboardingFlow::Step step = flow_.step();
    stack_->setCurrentIndex(step);
    const bool signedIn = s_.signedIn && s_.signedIn();
    back_->setVisible(flow_.showsBack());
    primary_->label()->setText(q(flow_.primaryTitle()));
    primary_->setText(q(flow_.primaryTitle()));
    primary_->updateGeometry();
    const bool active = flow_.primaryActive(signedIn);
    primary_->setEnabled(active);
    primary_->setVisible(active);
    refreshContent();
    // The key step is typed into at once; Return still belongs to the primary button.
    if (step == OnboardingFlow::notesKey) keyField_->setFocus(Qt::OtherFocusReason);
}

void OnboardingView::refreshContent() {
    const OnboardingFlow::Step step = flow_.step();
    if (step == OnboardingFlow::account || step == OnboardingFlow::ready) {
        const bool signedIn = s_.signedIn && s_.signedIn();
        signedInBlock_->setVisible(signedIn);
        signedOutBlock_->setVisible(!signedIn);
        waitingRow_->setVisible(!signedIn && flow_.waitingLogin());
        const std::optional<std::string> notice = s_.setupNotice ? s_.setupNotice() : std::nullopt;
        setupNotice_->setVisible(!signedIn && notice.has_value());
        if (notice) setupNotice_->setText(q(*notice));
        signIn_->setEnabled(!notice);
        if (step == OnboardingFlow::account) {
            const bool active = flow_.primaryActive(signedIn);
            primary_->setEnabled(active);
            primary_->setVisible(active);
        }
        if (signedIn) {
            const std::string owner = s_.ownerName ? s_.ownerName() : std::string();
            if (owner != avatarName_ || avatarSlot_->layout()->count() == 0) {
                avatarName_ = owner;
                while (QLayoutItem* item = avatarSlot_->layout()->takeAt(0)) {
                    delete item->widget();
                    delete item;
                }
                avatarSlot_->layout()->addWidget(new Avatar(owner, 54, avatarSlot_));
            }
            ownerName_->setText(q(owner));
            email_->setText(q(s_.email ? s_.email().value_or("") : ""));
        }
        if (s_.account) accountLine_->render(s_.account());
    }
    if (step == OnboardingFlow::notesKey) claudeFound_->setVisible(s_.claudePath && s_.claudePath().has_value());
    if (step == OnboardingFlow::ready) {
        const auto status = OnboardingFlow::modelStatus(s_.modelProgress ? s_.modelProgress() : std::nullopt,
                                                        s_.engineStatus ? s_.engineStatus() : std::string());
        progress_->setVisible(status.indicator == OnboardingFlow::ModelStatus::Indicator::bar);
        progress_->setValue(status.progress);
        spinner_->setVisible(status.indicator == OnboardingFlow::ModelStatus::Indicator::spinner);
        modelLine_->setText(q(status.line));
        const bool on = s_.autoRecord && s_.autoRecord();
        if (autoRecord_->isChecked() != on) {
            const QSignalBlocker quiet(autoRecord_);
            autoRecord_->setChecked(on);
            autoRecord_->update();
        }
    }
}

void OnboardingView::primaryAction() {
    const bool signedIn = s_.signedIn && s_.signedIn();
    if (flow_.primaryFinishes()) {
        finish();
        return;
    }
    if (!flow_.primaryActive(signedIn)) return;
    if (flow_.step() == OnboardingFlow::notesKey) {
        // One key at a time: a second press while the keyring has not answered the first would
        // store behind it, in either order. The field emptied, the user goes on without a key, as
        // when the keyring refused it: a keyring that never answers would hold the flow here for
        // good. The save asked for still lands or fails on its own.
        if (keyPending_) {
            if (OnboardingFlow::keyToStore(keyField_->text().toStdString())) return;
            OnboardingFlow next = flow_;
            next.advance(signedIn);
            setStep(next);
            return;
        }
        if (auto key = OnboardingFlow::keyToStore(keyField_->text().toStdString()); key && s_.storeKey) {
            using Stored = std::pair<bool, std::string>;
            std::function<Stored()> store = [store = s_.storeKey, key = *key] {
                std::string error;
                const bool ok = store(key, &error);
                return Stored{ok, error};
            };
            const auto answer = answerOffTheWindow<Stored>(std::chrono::milliseconds(1500), this, std::move(store),
                                                           [this](const Stored& late) { keyStored(late.first, late.second, true); });
            if (!answer) {
                keyPending_ = true;
                keyError_->setText(QStringLiteral("Esperando o chaveiro do sistema guardar a chave (ele pode estar "
                                                  "pedindo a senha)…"));
                keyError_->show();
                return;
            }
            keyStored(answer->first, answer->second, false);
            return;
        }
        keyError_->hide();
    }
    OnboardingFlow next = flow_;
    next.advance(signedIn);
    setStep(next);
}

void OnboardingView::keyStored(bool ok, const std::string& error, bool late) {
    keyPending_ = false;
    if (!ok) {
        // The typed key is not lost on the way: the user can fix the keyring, or clear the field to
        // go on without a key.
        keyError_->setText(QStringLiteral("Não consegui guardar a chave no chaveiro: ") + q(error));
        keyError_->show();
        return;
    }
    keyError_->hide();
    // A late answer moves on only from the step it was asked on.
    if (late && flow_.step() != OnboardingFlow::notesKey) return;
    OnboardingFlow next = flow_;
    next.advance(s_.signedIn && s_.signedIn());
    setStep(next);
}

void OnboardingView::backAction() {
    OnboardingFlow next = flow_;
    next.back();
    setStep(next);
}

void OnboardingView::emailChanged() {
    const bool present = s_.email && s_.email().has_value();
    OnboardingFlow next = flow_;
    if (!next.emailChanged(present)) {
        refreshContent();
        return;
    }
    setStep(next);
    QPointer<OnboardingView> self(this);
    QTimer::singleShot(1200, this, [self] {
        if (!self) return;
        OnboardingFlow later = self->flow_;
        later.delayedAdvance();
        self->setStep(later);
    });
}

void OnboardingView::finish() {
    if (s_.markOnboarded) s_.markOnboarded();
    if (s_.permissionsDone) s_.permissionsDone();
    // The host may close and delete this view: nothing of it is touched afterwards.
    auto onFinish = onFinish_;
    auto showMain = s_.showMain;
    auto notify = s_.notify;
    const auto notice = OnboardingFlow::finishedNotice(!s_.trayShown || s_.trayShown());
    emit finished();
    if (onFinish) onFinish();
    if (showMain) showMain();
    if (notify) notify(notice.title, notice.body);
}

void OnboardingView::refreshPermissions() {
    for (Permission p : {Permission::microphone, Permission::calendar, Permission::notifications, Permission::secrets})
        runCheck(p, false);
}

void OnboardingView::request(Permission permission) {
    if (permission == Permission::systemAudio) {
        // The request is made at once; the row goes back only when the trial capture could not start.
        applyResult(permission, {true, {}});
    }
    runCheck(permission, true);
}

void OnboardingView::runCheck(Permission permission, bool request) {
    QPointer<OnboardingView> self(this);
    auto deliver = [self, permission, request](PermissionResult result) {
        QMetaObject::invokeMethod(
            qApp,
            [self, permission, request, result] {
                if (!self) return;
                if (request && permission == Permission::calendar && self->s_.checks.calendarAnswered)
                    self->s_.checks.calendarAnswered(result.granted);
                self->applyResult(permission, result);
            },
            Qt::QueuedConnection);
    };
    if (permission == Permission::notifications) {
        if (s_.checks.notifications) s_.checks.notifications(deliver);
        return;
    }
    std::function<PermissionResult()> check;
    switch (permission) {
        case Permission::microphone: check = s_.checks.microphone; break;
        case Permission::systemAudio: check = s_.checks.systemAudio; break;
        case Permission::calendar: check = s_.checks.calendar; break;
        case Permission::secrets: check = s_.checks.secrets; break;
        case Permission::notifications: break;
    }
    if (!check) return;
    ++checksPending;
    checkQueue().post([check, deliver] {
        struct Done {
            ~Done() { --checksPending; }
        } done;
        deliver(check());
    });
}

bool OnboardingView::checksUnderWay() { return checksPending.load() > 0; }

void OnboardingView::applyResult(Permission permission, const PermissionResult& result) {
    if (PermissionRow* r = row(permission)) r->setState(result.granted, q(result.hint));
}

}  // namespace sonavel
