#include "host/app/gui/welcome_window.h"

#include "host/agents/agent_services.h"
#include "host/app/gui/icons.h"
#include "host/app/gui/permission_helper.h"
#include "host/app/gui/qr_widget.h"
#include "host/app/gui/text_labels.h"
#include "host/app/gui/window_style.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

namespace lw {

namespace {

using style::Text;

// The permission rows sit closer than the other pages' rows: in a wide default font (DejaVu Sans)
// most of their reasons take two lines, and the five rows must fit the window without scrolling.
constexpr int rowPaddingY = 8;
constexpr int permissionRowSpacing = 8;
// The pairing page's invite code: a little smaller than the 200 pixels the page was drawn for, so
// the steps beside it keep room for their title on one line in a wide font; phones still read
// it at a glance.
constexpr int inviteCodeSize = 176;

QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QColor qcolour(const onboarding::Colour& c, double alpha = 1.0)
{
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                            static_cast<float>(alpha));
}

// Chosen once, at first use, from the application's palette: there is no colour-scheme signal
// to follow later, and a window half in one scheme would be worse.
const onboarding::Colours& colours()
{
    static const onboarding::Colours chosen =
        onboarding::colours(onboarding::isDark(QApplication::palette().color(QPalette::Window).lightness()));
    return chosen;
}

// A rounded rectangle behind its children.
class RoundedBox : public QWidget
{
public:
    RoundedBox(QColor fill, qreal radius, std::optional<QColor> border = std::nullopt)
        : m_fill(fill), m_radius(radius), m_border(border)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_fill);
        // The border is drawn inside the edge.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.drawRoundedRect(box, m_radius, m_radius);
        if (m_border) {
            painter.setPen(QPen(*m_border, 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box, m_radius, m_radius);
        }
    }

private:
    QColor m_fill;
    qreal m_radius;
    std::optional<QColor> m_border;
};

// A sidebar step: its mark and title, the current one on a faint rounded highlight.
class StepButton : public QAbstractButton
{
public:
    StepButton()
    {
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 7, 8, 7);
        row->setSpacing(10);
        m_mark = style::label({}, Text::body);
        m_mark->setObjectName(QStringLiteral("stepMark"));
        m_mark->setFont(style::font(Text::body, true));
        m_mark->setFixedWidth(22);
        m_title = style::label({}, Text::body);
        m_title->setObjectName(QStringLiteral("stepTitle"));
        row->addWidget(m_mark);
        row->addWidget(m_title);
        row->addStretch(1);
    }

    void show(int step, int page)
    {
        const auto place = onboarding::stepPlace(step, page);
        m_current = place == onboarding::StepPlace::current;
        m_mark->setText(qs(onboarding::stepMark(step, page)));
        m_title->setText(qs(onboarding::steps[static_cast<std::size_t>(step)].title));
        const bool after = place == onboarding::StepPlace::after;
        style::colour(m_mark, after ? style::secondary() : qcolour(colours().text));
        style::colour(m_title, after ? style::secondary() : palette().color(QPalette::WindowText));
        QFont f = style::font(Text::body);
        f.setWeight(m_current ? QFont::DemiBold : QFont::Normal);
        m_title->setFont(f);
        setProperty("current", m_current);
        update();
    }

    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!m_current) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(qcolour(colours().text, 0.06));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }

private:
    QLabel* m_mark = nullptr;
    QLabel* m_title = nullptr;
    bool m_current = false;
};

// A symbol at half the tile's size in the window's text colour, centred in the tile.
QLabel* iconTile(std::string_view icon, int size)
{
    auto* tile = new QLabel;
    tile->setObjectName(QStringLiteral("iconTile"));
    tile->setFixedSize(size, size);
    tile->setAlignment(Qt::AlignCenter);
    tile->setPixmap(style::symbol(qs(icon), size / 2, qcolour(colours().text, 0.8)));
    tile->setProperty("symbol", qs(icon));
    return tile;
}

QLabel* symbolLabel(const QString& name, int size, const QColor& colour)
{
    auto* l = new QLabel;
    l->setFixedSize(size, size);
    l->setPixmap(style::symbol(name, size, colour));
    l->setProperty("symbol", name);
    return l;
}

QLabel* secondaryText(std::string_view text, Text font)
{
    auto* l = style::label(qs(text), font);
    l->setWordWrap(true);
    style::colour(l, style::secondary());
    return l;
}

QLabel* pageTitle(std::string_view text)
{
    auto* l = style::label(qs(text), Text::pageTitle);
    l->setObjectName(QStringLiteral("pageTitle"));
    l->setWordWrap(true);
    return l;
}

void clearLater(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Out of the window now, deleted later: the button being clicked may be one of them.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        } else if (QLayout* inner = item->layout()) {
            clearLater(inner);
            inner->deleteLater();
        }
        delete item;
    }
}

// Adds a widget to a shown page and shows it at once, rather than at the next pass of the event
// loop, so what the page holds is never behind what it says.
void addNow(QVBoxLayout* layout, QWidget* widget, Qt::Alignment alignment = {})
{
    layout->addWidget(widget, 0, alignment);
    widget->show();
}

QWidget* pageWidget(QVBoxLayout*& column, int spacing)
{
    auto* widget = new QWidget;
    column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    return widget;
}

// A QR code of `text` on a white rounded card with a faint border.
QWidget* codeCard(const QString& text, int size, int padding, qreal radius)
{
    auto* card = new RoundedBox(Qt::white, radius, QColor(0, 0, 0, 20));
    card->setObjectName(QStringLiteral("codeCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(padding, padding, padding, padding);
    auto* code = new QrWidget;
    code->setObjectName(QStringLiteral("qrCode"));
    code->setText(text);
    code->setFixedSize(size, size);
    layout->addWidget(code);
    card->setFixedSize(size + 2 * padding, size + 2 * padding);
    return card;
}

QPushButton* rowButton(const QString& title)
{
    auto* button = new QPushButton(title);
    button->setFont(style::font(Text::body));
    // As wide as its title needs, not the style's 80-pixel least: the row's sentence keeps the
    // room, so it wraps less and the page fits the window.
    const int padding = 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
    button->setMinimumWidth(button->fontMetrics().horizontalAdvance(title) + padding + 4);
    button->setMaximumWidth(button->minimumWidth());
    return button;
}

} // namespace

WelcomeWindow::WelcomeWindow(WelcomeWindowSetup setup, QWidget* parent)
    : QWidget(parent, Qt::Window), m_setup(std::move(setup))
{
    setObjectName(QStringLiteral("welcome"));
    setWindowTitle(qs(onboarding::windowTitle));
    const auto& c = colours();
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, qcolour(c.background));
    p.setColor(QPalette::Base, qcolour(c.background));
    // The window's tint.
    p.setColor(QPalette::Highlight, qcolour(c.text));
    p.setColor(QPalette::Link, qcolour(c.text));
    setPalette(p);

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // The sidebar.
    auto* sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(220);
    sidebar->setAutoFillBackground(true);
    QPalette sp = sidebar->palette();
    sp.setColor(QPalette::Window, qcolour(c.sidebar));
    sidebar->setPalette(sp);
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(20, 20, 20, 20);
    side->setSpacing(4);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* appIcon = new QLabel;
    appIcon->setFixedSize(34, 34);
    const QIcon icon = QApplication::windowIcon();
    appIcon->setPixmap(icon.isNull() ? style::symbol(QStringLiteral("macmini"), 34, qcolour(c.text))
                                     : icon.pixmap(QSize(34, 34), devicePixelRatioF()));
    header->addWidget(appIcon);
    header->addWidget(style::label(qs(onboarding::sidebarTitle), Text::headline));
    header->addStretch(1);
    side->addLayout(header);
    side->addSpacing(22);
    for (int i = 0; i < onboarding::pageCount; ++i) {
        auto* step = new StepButton;
        step->setObjectName(QStringLiteral("step%1").arg(i));
        connect(step, &QAbstractButton::clicked, this, [this, i] { turnPage(i); });
        m_steps.push_back(step);
        side->addWidget(step);
    }
    side->addStretch(1);
    auto* hint = secondaryText(onboarding::sidebarHint, Text::caption);
    hint->setObjectName(QStringLiteral("sidebarHint"));
    side->addWidget(hint);
    root->addWidget(sidebar);
    root->addWidget(style::divider(Qt::Vertical));

    // The page and the bar under it.
    auto* right = new QVBoxLayout;
    right->setSpacing(0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* pageArea = new QWidget;
    auto* padded = new QVBoxLayout(pageArea);
    padded->setContentsMargins(36, 36, 36, 20);
    // One page at a time: the others are hidden, so the scroll range is the shown page's own.
    auto* stack = new QVBoxLayout;
    stack->setContentsMargins(0, 0, 0, 0);
    padded->addLayout(stack);
    padded->addStretch(1);
    scroll->setWidget(pageArea);
    m_scroll = scroll;
    right->addWidget(scroll, 1);
    right->addWidget(style::divider(Qt::Horizontal));

    // Page 0.
    QVBoxLayout* column = nullptr;
    m_pages.push_back(pageWidget(column, 20));
    column->addWidget(pageTitle(onboarding::welcomeTitle));
    column->addWidget(secondaryText(onboarding::welcomeIntro, Text::title3));
    auto* features = new QVBoxLayout;
    features->setContentsMargins(0, 4, 0, 0);
    features->setSpacing(16);
    for (const auto& feature : onboarding::features) {
        auto* row = new QHBoxLayout;
        row->setSpacing(14);
        row->addWidget(iconTile(feature.icon, 34), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(style::label(qs(feature.title), Text::headline));
        texts->addWidget(secondaryText(feature.text, Text::body));
        row->addLayout(texts, 1);
        features->addLayout(row);
    }
    column->addLayout(features);

    // Page 1.
    m_pages.push_back(pageWidget(column, 14));
    column->addWidget(pageTitle(onboarding::permissionsTitle));
    auto* intro = secondaryText(onboarding::permissionsIntro, Text::body);
    intro->setObjectName(QStringLiteral("permissionsIntro"));
    column->addWidget(intro);
    m_permissionRows = new QVBoxLayout;
    m_permissionRows->setSpacing(permissionRowSpacing);
    column->addLayout(m_permissionRows);

    // Page 2.
    m_pages.push_back(pageWidget(column, 14));
    column->addWidget(pageTitle(onboarding::agentsTitle));
    column->addWidget(secondaryText(onboarding::agentsIntro, Text::body));
    m_agentRows = new QVBoxLayout;
    m_agentRows->setSpacing(14);
    column->addLayout(m_agentRows);
    auto* tmux = new QHBoxLayout;
    tmux->setSpacing(6);
    tmux->addWidget(symbolLabel(QStringLiteral("info.circle"), 14, style::secondary()), 0, Qt::AlignTop);
    tmux->addWidget(secondaryText(onboarding::tmuxLine, Text::callout), 1);
    column->addLayout(tmux);

    // Page 3: the steps on the left, the invite's code on the right while there is one.
    auto* pairPage = new QWidget;
    auto* columns = new QHBoxLayout(pairPage);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(28);
    auto* left = new QVBoxLayout;
    left->setSpacing(16);
    left->addWidget(pageTitle(onboarding::pairTitle));
    auto* numbered = new QVBoxLayout;
    numbered->setSpacing(12);
    for (std::size_t i = 0; i < onboarding::pairSteps.size(); ++i) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* n = style::label(QString::number(i + 1), Text::title3);
        n->setFont(style::font(Text::title3, true));
        n->setFixedWidth(22);
        style::colour(n, style::secondary());
        row->addWidget(n, 0, Qt::AlignTop);
        auto* text = style::label(qs(onboarding::pairSteps[i]), Text::title3);
        text->setWordWrap(true);
        row->addWidget(text, 1);
        numbered->addLayout(row);
    }
    left->addLayout(numbered);
    left->addWidget(secondaryText(onboarding::wifiLine, Text::callout));
    m_pairedLine = new QVBoxLayout;
    m_pairedLine->setContentsMargins(0, 0, 0, 0);
    left->addLayout(m_pairedLine);
    auto* rule = new QVBoxLayout;
    rule->setContentsMargins(0, 4, 0, 4);
    rule->addWidget(style::divider(Qt::Horizontal));
    left->addLayout(rule);
    auto* store = new QHBoxLayout;
    store->setSpacing(14);
    store->addWidget(codeCard(qs(onboarding::appStoreCode), 76, 6, 10), 0, Qt::AlignVCenter);
    auto* storeTexts = new QVBoxLayout;
    storeTexts->setSpacing(3);
    // The title and its paragraph together, centred against the code: the space the row has
    // beyond them goes above and below, never between them.
    storeTexts->addStretch(1);
    auto* storeTitle = style::label(qs(onboarding::appStoreTitle), Text::headline);
    storeTitle->setObjectName(QStringLiteral("appStoreTitle"));
    // Beside the code and the invite's column there is little room left: in a wide font the
    // title wraps rather than pushing the invite's code past the window's edge.
    storeTitle->setWordWrap(true);
    storeTexts->addWidget(storeTitle);
    auto* storeText = secondaryText(onboarding::appStoreText, Text::callout);
    storeText->setObjectName(QStringLiteral("appStoreText"));
    storeTexts->addWidget(storeText);
    storeTexts->addStretch(1);
    store->addLayout(storeTexts, 1);
    left->addLayout(store);
    left->addStretch(1);
    columns->addLayout(left, 1);
    m_inviteColumn = new QWidget;
    m_inviteColumn->setObjectName(QStringLiteral("inviteColumn"));
    auto* invite = new QVBoxLayout(m_inviteColumn);
    invite->setContentsMargins(0, 0, 0, 0);
    invite->setSpacing(10);
    invite->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_inviteCode = new QVBoxLayout;
    m_inviteCode->setContentsMargins(0, 0, 0, 0);
    invite->addLayout(m_inviteCode);
    auto* caption = secondaryText(onboarding::pairingCodeCaption, Text::caption);
    caption->setAlignment(Qt::AlignHCenter);
    invite->addWidget(caption);
    auto* newCode = new QPushButton(qs(onboarding::newCodeTitle));
    newCode->setFont(style::font(Text::callout));
    connect(newCode, &QPushButton::clicked, this, [this] {
        if (m_setup.store) {
            m_setup.store->startPairing();
        }
    });
    invite->addWidget(newCode, 0, Qt::AlignHCenter);
    columns->addWidget(m_inviteColumn, 0, Qt::AlignTop);
    m_pages.push_back(pairPage);
    for (QWidget* each : m_pages) {
        stack->addWidget(each);
    }

    // The bar.
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(24, 14, 24, 14);
    m_back = new QPushButton(QStringLiteral("Back"));
    m_back->setFont(style::font(Text::body));
    connect(m_back, &QPushButton::clicked, this, [this] { turnPage(m_page - 1); });
    m_forward = new QPushButton;
    QFont large = style::font(Text::body);
    large.setPixelSize(14);
    m_forward->setFont(large);
    m_forward->setMinimumHeight(30);
    m_forward->setMinimumWidth(110);
    m_forward->setDefault(true);
    connect(m_forward, &QPushButton::clicked, this, [this] {
        if (onboarding::bottomBar(m_page, m_setup.store && !m_setup.store->devices().empty()).finishes) {
            finish();
        } else {
            turnPage(m_page + 1);
        }
    });
    bar->addWidget(m_back);
    bar->addStretch(1);
    bar->addWidget(m_forward);
    right->addLayout(bar);
    root->addLayout(right, 1);

    m_refresh.setInterval(refreshInterval);
    m_refresh.setTimerType(Qt::PreciseTimer);
    connect(&m_refresh, &QTimer::timeout, this, &WelcomeWindow::refreshPermissions);

    if (m_setup.store) {
        m_observer = m_setup.store->addObserver([this](HostStore::Field field) { storeChanged(field); });
    }
    showPage();
    drawSidebar();
    drawPairing();
    drawBottomBar();
    resize(onboarding::windowWidth, onboarding::windowHeight);
}

WelcomeWindow::~WelcomeWindow()
{
    if (m_setup.store) {
        m_setup.store->removeObserver(m_observer);
    }
}

QSize WelcomeWindow::sizeHint() const
{
    return {onboarding::windowWidth, onboarding::windowHeight};
}

void WelcomeWindow::reset()
{
    ++m_generation;
    m_page = 0;
    m_hookError.reset();
    m_hooks.clear();
    m_hooksKnown = false;
    m_permissions = {};
    showPage();
    drawSidebar();
    drawAgents();
    drawPairing();
    drawBottomBar();
    refreshPermissions();
    readHooks(false);
}

void WelcomeWindow::showPage()
{
    for (std::size_t i = 0; i < m_pages.size(); ++i) {
        m_pages[i]->setVisible(static_cast<int>(i) == m_page);
    }
    m_scroll->verticalScrollBar()->setValue(0);
}

void WelcomeWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous()) {
        return; // a window manager showing it again (un-minimized): the same showing
    }
    // A new showing starts again with fresh values; the notifications answer starts false.
    reset();
    m_refresh.start();
}

void WelcomeWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous()) {
        return;
    }
    m_refresh.stop();
    if (m_setup.permissions) {
        m_setup.permissions->closeDragCard();
    }
}

void WelcomeWindow::keyPressEvent(QKeyEvent* event)
{
    // The right-hand button is the default: Return presses it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        m_forward->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void WelcomeWindow::turnPage(int page)
{
    if (page < 0 || page >= onboarding::pageCount) {
        return;
    }
    m_page = page;
    showPage();
    if (page == onboarding::pairPage && m_setup.store && !m_setup.store->pairing()) {
        m_setup.store->startPairing();
    }
    drawSidebar();
    drawBottomBar();
}

void WelcomeWindow::refreshPermissions()
{
    if (!m_setup.permissions) {
        return;
    }
    const PermissionProbes& probes = m_setup.permissions->probes();
    m_permissions.screenOK = probes.screenRecording();
    m_permissions.filesOK = probes.fullDiskAccess();
    m_permissions.loginOK = probes.loginItem() == LoginItemStatus::enabled;
    m_permissions.loginNeedsApproval = probes.loginItem() == LoginItemStatus::requiresApproval;
    drawPermissions();
    // Answers are stored as they come, in whatever order; one from an earlier showing is dropped.
    m_setup.permissions->notificationsAuthorized(
        [self = QPointer<WelcomeWindow>(this), generation = m_generation](bool authorized) {
            if (self && self->m_generation == generation) {
                self->setNotifications(authorized);
            }
        });
}

void WelcomeWindow::setNotifications(bool authorized)
{
    if (m_permissions.notifOK != authorized || !m_permissions.notifKnown) {
        m_permissions.notifOK = authorized;
        m_permissions.notifKnown = true;
        drawPermissions();
    }
}

void WelcomeWindow::connectClaude()
{
    readHooks(true);
}

void WelcomeWindow::readHooks(bool install)
{
    std::shared_ptr<AgentHooks> hooks = m_setup.hooks;
    if (!hooks) {
        m_hooksKnown = true;
        drawAgents();
        emit hooksRead();
        return;
    }
    Queue::global().async([hooks, install, self = QPointer<WelcomeWindow>(this), generation = m_generation] {
        std::optional<std::string> error;
        if (install) {
            error = errorText(hooks->installHooks(AgentKind::claude));
        }
        auto status = hooks->hookStatus();
        Queue::main().async([self, generation, error = std::move(error), status = std::move(status)] {
            if (!self || self->m_generation != generation) {
                return;
            }
            // Only a failure changes the sentence; nothing clears it within a showing.
            if (error) {
                self->m_hookError = error;
            }
            self->m_hooks = status;
            self->m_hooksKnown = true;
            self->drawAgents();
            emit self->hooksRead();
        });
    });
}

void WelcomeWindow::finish()
{
    if (m_setup.defaults && m_setup.store) {
        onboarding::finish(*m_setup.defaults, *m_setup.store);
    }
    close();
}

void WelcomeWindow::storeChanged(HostStore::Field field)
{
    if (field == HostStore::Field::devices || field == HostStore::Field::pairing) {
        drawPairing();
        drawBottomBar();
    }
}

void WelcomeWindow::drawSidebar()
{
    for (std::size_t i = 0; i < m_steps.size(); ++i) {
        static_cast<StepButton*>(m_steps[i])->show(static_cast<int>(i), m_page);
    }
}

void WelcomeWindow::drawPermissions()
{
    auto rows = onboarding::permissionRows(m_permissions);
    // Redrawn only on change: every 1.5 s would otherwise replace the buttons under the pointer.
    if (rows == m_drawnPermissions && m_permissionRows->count() > 0) {
        return;
    }
    m_drawnPermissions = rows;
    clearLater(m_permissionRows);
    const QColor fill = qcolour(colours().text, 0.045);
    for (const auto& row : rows) {
        auto* box = new RoundedBox(fill, 12);
        box->setObjectName(QStringLiteral("permissionRow"));
        auto* card = new QVBoxLayout(box);
        card->setContentsMargins(12, rowPaddingY, 12, rowPaddingY);
        card->setSpacing(2);
        auto* line = new QHBoxLayout;
        line->setSpacing(12);
        line->addWidget(iconTile(row.icon, 30), 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = style::label(qs(row.title), Text::headline);
        title->setObjectName(QStringLiteral("rowTitle"));
        texts->addWidget(title);
        auto* why = secondaryText(row.why, Text::callout);
        why->setObjectName(QStringLiteral("rowWhy"));
        texts->addWidget(why);
        line->addLayout(texts, 1);
        line->addSpacing(8);
        if (row.done.value_or(false)) {
            auto* on = new QWidget;
            on->setObjectName(QStringLiteral("rowOn"));
            auto* onLine = new QHBoxLayout(on);
            onLine->setContentsMargins(0, 0, 0, 0);
            onLine->setSpacing(4);
            onLine->addWidget(symbolLabel(QStringLiteral("checkmark.circle.fill"), 13, style::green));
            QFont semibold = style::font(Text::callout);
            semibold.setWeight(QFont::DemiBold);
            auto* text = style::colour(style::label(qs(onboarding::grantedText), Text::callout), style::green);
            text->setFont(semibold);
            onLine->addWidget(text);
            line->addWidget(on, 0, Qt::AlignVCenter);
        } else if (row.action && row.kind) {
            auto* button = rowButton(qs(*row.action));
            connect(button, &QPushButton::clicked, this, [this, kind = *row.kind] {
                m_setup.permissions->request(kind);
                refreshPermissions();
            });
            line->addWidget(button, 0, Qt::AlignVCenter);
        }
        card->addLayout(line);
        // What this desktop lacks, or has no need of, runs under the texts and the control alike
        // (indented past the icon tile), so it stays one line.
        if (row.note) {
            auto* note = secondaryText(*row.note, Text::caption);
            note->setObjectName(QStringLiteral("rowNote"));
            note->setContentsMargins(30 + line->spacing(), 0, 0, 0);
            card->addWidget(note);
        }
        addNow(m_permissionRows, box);
    }
}

void WelcomeWindow::drawAgents()
{
    clearLater(m_agentRows);
    if (!m_hooksKnown) {
        return; // drawn once the status is read, so nothing says "Not found" before it is known
    }
    const QColor fill = qcolour(colours().text, 0.05);
    for (const auto& agent : onboarding::agentRows(m_hooks)) {
        auto* box = new RoundedBox(fill, 10);
        box->setObjectName(QStringLiteral("agentRow"));
        auto* line = new QHBoxLayout(box);
        line->setContentsMargins(12, 12, 12, 12);
        line->setSpacing(12);
        const QColor tone = agent.installed && agent.connected ? style::green : style::secondary();
        line->addWidget(symbolLabel(qs(agent.symbol), 17, tone), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = style::label(qs(agent.name), Text::headline);
        name->setObjectName(QStringLiteral("agentName"));
        texts->addWidget(name);
        auto* detail = secondaryText(agent.detail, Text::body);
        detail->setObjectName(QStringLiteral("agentDetail"));
        texts->addWidget(detail);
        line->addLayout(texts, 1);
        if (agent.action) {
            auto* button = rowButton(qs(*agent.action));
            connect(button, &QPushButton::clicked, this, &WelcomeWindow::connectClaude);
            line->addWidget(button, 0, Qt::AlignTop);
        }
        addNow(m_agentRows, box);
    }
    if (m_hookError) {
        auto* error = style::colour(style::label(QString::fromStdString(*m_hookError), Text::callout), style::red);
        error->setObjectName(QStringLiteral("hookError"));
        error->setWordWrap(true);
        addNow(m_agentRows, error);
    }
}

void WelcomeWindow::drawPairing()
{
    clearLater(m_pairedLine);
    const std::vector<PairedDevice> none;
    const auto& devices = m_setup.store ? m_setup.store->devices() : none;
    if (const auto line = onboarding::pairedLine(devices)) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("pairedLine"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        layout->addWidget(symbolLabel(QStringLiteral("checkmark.circle.fill"), 14, style::green));
        // A phone's name may be longer than the column: the name ends with "…" rather than
        // widening the page, and " is paired" always shows after it.
        const QString tail = qs(onboarding::pairedTail);
        auto* text = new ElidedLabel;
        text->setFullText(QString::fromStdString(*line).chopped(tail.size()), tail);
        text->setFont(style::font(Text::headline));
        style::colour(text, style::green);
        text->setObjectName(QStringLiteral("pairedText"));
        layout->addWidget(text, 1);
        addNow(m_pairedLine, row);
    }
    clearLater(m_inviteCode);
    const auto& invite = m_setup.store ? m_setup.store->pairing() : std::optional<PairingInvite>();
    m_inviteColumn->setVisible(invite.has_value());
    if (invite) {
        addNow(m_inviteCode, codeCard(QString::fromStdString(invite->url()), inviteCodeSize, 14, 16),
               Qt::AlignHCenter);
    }
}

void WelcomeWindow::drawBottomBar()
{
    const auto bar = onboarding::bottomBar(m_page, m_setup.store && !m_setup.store->devices().empty());
    m_back->setVisible(bar.back);
    m_forward->setText(QString::fromStdString(bar.forward));
}

} // namespace lw
