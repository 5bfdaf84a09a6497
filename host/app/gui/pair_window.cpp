#include "host/app/gui/pair_window.h"

#include "host/app/gui/qr_widget.h"
#include "host/app/gui/text_labels.h"
#include "host/app/gui/window_style.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace lw {

namespace {

using style::pixelFont;
using style::qtext;

QLabel* plainLabel(const QString& s, const QFont& font, bool secondary = false)
{
    auto* l = new QLabel(s);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setAlignment(Qt::AlignCenter);
    if (secondary) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
        l->setPalette(p);
    }
    return l;
}

} // namespace

PairWindow::PairWindow(HostStore& store, Clock now, QWidget* parent)
    : QDialog(parent), m_store(store), m_now(std::move(now))
{
    setWindowTitle(qtext(pairtext::windowTitle));

    auto* column = new QVBoxLayout(this);
    column->setSpacing(18);
    column->setContentsMargins(28, 28, 28, 28);
    column->setAlignment(Qt::AlignHCenter);
    // The window takes its content's height as the code, badge or reason comes and goes; the
    // title's row holds the width.
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* title = plainLabel(qtext(pairtext::title), pixelFont(17, QFont::DemiBold));
    title->setMinimumWidth(windowWidth - 2 * 28);
    column->addWidget(title);
    auto* intro = plainLabel(qtext(pairtext::intro), pixelFont(13), true);
    intro->setWordWrap(true);
    // A fixed width, so the window's fixed height is the one the text needs at that width (a
    // wrapped label only guesses its width otherwise, and the window kept that guess).
    intro->setFixedWidth(wrapWidth);
    column->addWidget(intro, 0, Qt::AlignHCenter);

    // The code on a white card whose margin keeps the scanner's quiet zone white in dark mode too.
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("codeCard"));
    card->setStyleSheet(QStringLiteral("#codeCard { background: white; border-radius: 14px; }"));
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(14, 14, 14, 14);
    m_code = new QrWidget;
    m_code->setFixedSize(codeSide, codeSide);
    cardLayout->addWidget(m_code);
    m_card = card;
    column->addWidget(m_card, 0, Qt::AlignHCenter);

    // Its digits change every second: each takes the same width, so the text keeps still.
    m_countdown = new TabularLabel;
    m_countdown->setFont(pixelFont(12));
    m_countdown->setAlignment(Qt::AlignCenter);
    style::colour(m_countdown, m_countdown->palette().color(QPalette::PlaceholderText));
    column->addWidget(m_countdown, 0, Qt::AlignHCenter);

    m_badge = new QWidget;
    // As tall as the code with its countdown, whose place it takes: the window keeps its height
    // when "Paired" shows.
    m_badge->setFixedSize(248, card->sizeHint().height() + column->spacing() + m_countdown->sizeHint().height());
    auto* badgeLayout = new QVBoxLayout(m_badge);
    badgeLayout->setSpacing(8);
    badgeLayout->addStretch();
    auto* check = new QLabel;
    check->setPixmap(style::symbol(QStringLiteral("checkmark.circle.fill"), 44, style::green));
    check->setAlignment(Qt::AlignCenter);
    badgeLayout->addWidget(check);
    badgeLayout->addWidget(plainLabel(qtext(pairtext::paired), pixelFont(13, QFont::DemiBold)));
    badgeLayout->addStretch();
    column->addWidget(m_badge, 0, Qt::AlignHCenter);

    m_problem = plainLabel(QString(), pixelFont(13), true);
    m_problem->setWordWrap(true);
    m_problem->setFixedWidth(wrapWidth);
    column->addWidget(m_problem, 0, Qt::AlignHCenter);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_newCode = new QPushButton(qtext(pairtext::newCode));
    m_done = new QPushButton(qtext(pairtext::done));
    m_newCode->setAutoDefault(false);
    m_done->setDefault(true);
    buttons->addWidget(m_newCode);
    buttons->addWidget(m_done);
    buttons->addStretch();
    column->addLayout(buttons);

    connect(m_newCode, &QPushButton::clicked, this, [this] { startPairing(); });
    connect(m_done, &QPushButton::clicked, this, [this] {
        m_store.clearPairing();
        close();
    });

    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, [this] { redraw(); });

    m_observer = m_store.addObserver([this](HostStore::Field field) { storeChanged(field); });
    redraw();
}

PairWindow::~PairWindow()
{
    m_store.removeObserver(m_observer);
}

void PairWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A window restored from the minimized state is the same showing.
    if (event->spontaneous()) {
        return;
    }
    if (!m_store.pairing()) {
        startPairing();
    }
    m_showings.shown(m_store.devices().size());
    m_tick.start();
    redraw();
}

void PairWindow::hideEvent(QHideEvent* event)
{
    QDialog::hideEvent(event);
    if (event->spontaneous()) {
        return;
    }
    m_showings.hidden();
    m_tick.stop();
}

void PairWindow::startPairing()
{
    m_store.startPairing();
    m_failed = !m_store.pairing();
    redraw();
}

void PairWindow::storeChanged(HostStore::Field field)
{
    switch (field) {
    case HostStore::Field::devices:
        if (const auto showing = m_showings.devicesChanged(m_store.devices().size())) {
            QTimer::singleShot(pairedCloseDelay, this, [this, showing = *showing] {
                if (m_showings.closeDue(showing)) {
                    close();
                }
            });
        }
        break;
    case HostStore::Field::pairing:
    case HostStore::Field::pairingExpires:
    case HostStore::Field::lastError:
        redraw();
        break;
    default:
        break;
    }
}

void PairWindow::redraw()
{
    const PairViewState state = pairViewState(m_store.pairing(), m_store.pairingExpires(), m_now());
    if (state.code) {
        m_failed = false;
        m_code->setText(QString::fromStdString(*state.code));
    }
    m_card->setVisible(state.code.has_value());
    m_countdown->setVisible(state.countdown.has_value());
    m_countdown->setText(state.countdown ? QString::fromStdString(*state.countdown) : QString());
    // No code could be made: saying "Paired" would be false, so the reason takes its place.
    const bool failed = !state.code && m_failed;
    m_badge->setVisible(!state.code && !failed);
    m_problem->setVisible(failed);
    m_problem->setText(failed ? QString::fromStdString(m_store.lastError().value_or(std::string()))
                              : QString());
}

} // namespace lw
