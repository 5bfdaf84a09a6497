#include "host/app/gui/menu_panel.h"

#include "host/app/gui/text_labels.h"
#include "host/app/gui/icons.h"
#include "host/app/gui/window_style.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace lw {

namespace {

QFont textFont(int pointSize, QFont::Weight weight = QFont::Normal)
{
    QFont f;
    f.setPixelSize(pointSize);
    f.setWeight(weight);
    return f;
}

// A label's font, and the secondary colour when asked for.
template <class Label>
Label* styled(Label* l, const QFont& f, bool secondary)
{
    l->setFont(f);
    if (secondary) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
        l->setPalette(p);
    }
    return l;
}

// Plain text always: a device or an agent picks these strings.
QLabel* label(const QString& text, const QFont& f, bool secondary = false)
{
    auto* l = new QLabel;
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    return styled(l, f, secondary);
}

// One line of text that a phone or an agent chose: it ends with "…" where the row is too narrow.
ElidedLabel* elided(const QString& text, const QFont& f, bool secondary = false)
{
    return styled(new ElidedLabel(text), f, secondary);
}

QLabel* colored(QLabel* l, const QColor& color)
{
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
    return l;
}

QWidget* divider(int above)
{
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, above, 0, 0);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    return box;
}

QLabel* sectionLabel(const QString& text)
{
    auto* l = label(text, textFont(10, QFont::DemiBold), true);
    l->setContentsMargins(14, 8, 14, 3);
    return l;
}

QColor stateColor(Run::State state)
{
    switch (state) {
    case Run::State::needsYou: return QColor(255, 149, 0);
    case Run::State::working: return QColor(0, 122, 255);
    case Run::State::idle: return QColor(142, 142, 147);
    case Run::State::review: return QColor(52, 199, 89);
    case Run::State::failed: return QColor(255, 59, 48);
    case Run::State::done: break;
    }
    return QColor(142, 142, 147);
}

void clear(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

} // namespace

MenuPanel::MenuPanel(MenuPanelSetup setup, QWidget* parent) : QWidget(parent), m_setup(std::move(setup))
{
    setFixedWidth(panelWidth);
    setAccessibleName("Lanternwick");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget;
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(14, 12, 14, 10);
    headerLayout->setSpacing(2);
    auto* name = elided(m_setup.computerName, textFont(13, QFont::DemiBold));
    name->setObjectName("computerName");
    headerLayout->addWidget(name);
    m_status = elided({}, textFont(11), true);
    m_status->setObjectName("status");
    headerLayout->addWidget(m_status);
    // Whole, on lines of its own: the reason is what the user needs to act on.
    m_advertisementError = label({}, textFont(10), true);
    m_advertisementError->setObjectName("advertisementError");
    m_advertisementError->setWordWrap(true);
    m_advertisementError->hide();
    headerLayout->addWidget(m_advertisementError);
    column->addWidget(header);

    m_agents = new QWidget;
    m_agents->setObjectName("agents");
    auto* agentsLayout = new QVBoxLayout(m_agents);
    agentsLayout->setContentsMargins(0, 0, 0, 0);
    agentsLayout->setSpacing(0);
    agentsLayout->addWidget(divider(0));
    agentsLayout->addWidget(sectionLabel("Agents"));
    m_agentRows = new QVBoxLayout;
    m_agentRows->setSpacing(0);
    agentsLayout->addLayout(m_agentRows);
    m_agents->hide();
    column->addWidget(m_agents);

    column->addWidget(divider(6));
    column->addWidget(sectionLabel("Devices"));
    m_deviceRows = new QVBoxLayout;
    m_deviceRows->setSpacing(0);
    column->addLayout(m_deviceRows);

    m_updaterError = label({}, textFont(10), true);
    m_updaterError->setObjectName("updaterError");
    m_updaterError->setWordWrap(true);
    m_updaterError->setContentsMargins(14, 6, 14, 0);
    m_updaterError->hide();
    column->addWidget(m_updaterError);

    column->addWidget(divider(6));
    auto* footer = new QWidget;
    m_footerRows = new QVBoxLayout(footer);
    m_footerRows->setContentsMargins(6, 6, 6, 6);
    m_footerRows->setSpacing(0);
    column->addWidget(footer);

    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(refreshInterval);
    connect(&m_timer, &QTimer::timeout, this, &MenuPanel::refreshRuns);

    if (m_setup.store) {
        m_observer = m_setup.store->addObserver([this](HostStore::Field field) { storeChanged(field); });
    }
    drawHeader();
    drawDevices();
    refreshFooter();
}

MenuPanel::~MenuPanel()
{
    if (m_setup.store) {
        m_setup.store->removeObserver(m_observer);
    }
}

void MenuPanel::storeChanged(HostStore::Field field)
{
    switch (field) {
    case HostStore::Field::devices:
    case HostStore::Field::connected:
        drawHeader();
        drawDevices();
        break;
    case HostStore::Field::lastError:
    case HostStore::Field::advertisementError: drawHeader(); break;
    default: break;
    }
}

void MenuPanel::drawHeader()
{
    if (!m_setup.store) {
        return;
    }
    const auto& store = *m_setup.store;
    m_status->setFullText(QString::fromStdString(statusLine(store.lastError(), store.connected().size(), store.devices().size())));
    const auto& advertisement = store.advertisementError();
    m_advertisementError->setText(advertisement ? QString::fromStdString(*advertisement) : QString());
    m_advertisementError->setVisible(advertisement.has_value());
    if (advertisement) {
        // As tall as its wrapped text inside the header's margins (see refreshFooter).
        const QMargins margins = m_advertisementError->parentWidget()->layout()->contentsMargins();
        m_advertisementError->setFixedHeight(
            std::max(0, m_advertisementError->heightForWidth(panelWidth - margins.left() - margins.right())));
    }
    adjustSize();
}

void MenuPanel::refreshRuns()
{
    std::shared_ptr<const std::vector<Run>> copy = m_setup.runs ? m_setup.runs() : nullptr;
    static const std::vector<Run> none;
    if (lw::refreshRuns(m_runs, copy ? *copy : none)) {
        drawRuns();
    }
}

void MenuPanel::drawRuns()
{
    clear(m_agentRows);
    const Date now = m_setup.now ? m_setup.now() : Date{};
    const std::size_t count = std::min(m_runs.size(), menuRunRows);
    for (std::size_t i = 0; i < count; ++i) {
        const Run& run = m_runs[i];
        auto* row = new QWidget;
        row->setObjectName("runRow");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(14, 3, 14, 3);
        layout->setSpacing(8);
        auto* dot = new QLabel;
        dot->setFixedSize(7, 7);
        dot->setStyleSheet(QString("background-color: %1; border-radius: 3px;").arg(stateColor(run.state).name()));
        layout->addWidget(dot);
        auto* title = elided(QString::fromStdString(run.title), textFont(13));
        title->setObjectName("runTitle");
        layout->addWidget(title, 1);
        layout->addSpacing(8);
        QLabel* caption = run.state == Run::State::needsYou
                              ? colored(label("needs you", textFont(10)), stateColor(Run::State::needsYou))
                              : label(QString::fromStdString(relativeAge(run.updated, now)), textFont(10), true);
        caption->setObjectName("runCaption");
        layout->addWidget(caption);
        m_agentRows->addWidget(row);
    }
    m_agents->setVisible(!m_runs.empty());
    adjustSize();
    emit runsRedrawn();
}

void MenuPanel::drawDevices()
{
    clear(m_deviceRows);
    if (!m_setup.store) {
        return;
    }
    const auto& store = *m_setup.store;
    if (store.devices().empty()) {
        auto* none = label("No device paired yet", textFont(13), true);
        none->setObjectName("noDevices");
        none->setContentsMargins(14, 3, 14, 3);
        m_deviceRows->addWidget(none);
    }
    const Date now = m_setup.now ? m_setup.now() : Date{};
    for (const auto& device : store.devices()) {
        auto* row = new QWidget;
        row->setObjectName("deviceRow");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(14, 3, 14, 3);
        layout->setSpacing(8);
        auto* icon = new QLabel;
        const auto symbol = QString::fromUtf8(deviceSymbol(device.platform).data(),
                                              static_cast<int>(deviceSymbol(device.platform).size()));
        icon->setObjectName(symbol);
        // Drawn in the panel's secondary colour, as its text is: readable on a dark panel too.
        icon->setPixmap(style::symbol(symbol, 16, palette().color(QPalette::PlaceholderText)));
        icon->setFixedWidth(16);
        layout->addWidget(icon);
        auto* name = elided(QString::fromStdString(device.name), textFont(13));
        name->setObjectName("deviceName");
        layout->addWidget(name, 1);
        QLabel* caption = nullptr;
        if (store.connected().contains(device.id())) {
            caption = colored(label("Connected", textFont(10)), QColor(52, 199, 89));
        } else {
            caption = label(device.lastSeen ? QString::fromStdString(relativeAge(*device.lastSeen, now)) : QString(),
                            textFont(10), true);
        }
        caption->setObjectName("deviceCaption");
        layout->addWidget(caption);
        m_deviceRows->addWidget(row);
    }
    adjustSize();
}

void MenuPanel::refreshFooter()
{
    const auto error = m_setup.updaterError ? m_setup.updaterError() : std::nullopt;
    m_updaterError->setText(error ? QString::fromStdString(*error) : QString());
    m_updaterError->setVisible(error.has_value());
    // As tall as its wrapped text at the panel's width: a wrapped label's own guess is shorter,
    // and the rows under it were squeezed to make room.
    if (error) {
        m_updaterError->setFixedHeight(std::max(0, m_updaterError->heightForWidth(panelWidth)));
    }

    clear(m_footerRows);
    const FooterState state = m_setup.footer ? m_setup.footer() : FooterState{};
    const QColor highlight = palette().color(QPalette::Highlight);
    const QString hover = QString("rgba(%1, %2, %3, 0.85)").arg(highlight.red()).arg(highlight.green()).arg(highlight.blue());
    for (const auto& item : footerItems(state)) {
        if (item.action == FooterAction::website) {
            auto* line = divider(4);
            line->layout()->setContentsMargins(0, 4, 0, 4);
            m_footerRows->addWidget(line);
        }
        auto* button = new QPushButton(QString::fromStdString(item.title));
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QString("QPushButton { text-align: left; padding: 4px 8px; border: none; border-radius: 5px; }"
                                      "QPushButton:hover { background-color: %1; color: white; }")
                                  .arg(hover));
        const FooterAction action = item.action;
        connect(button, &QPushButton::clicked, this, [this, action] {
            if (m_setup.act) {
                m_setup.act(action);
            }
        });
        m_footerRows->addWidget(button);
    }
    adjustSize();
}

void MenuPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refreshFooter();
    refreshRuns();
    m_timer.start();
}

void MenuPanel::hideEvent(QHideEvent* event)
{
    m_timer.stop();
    QWidget::hideEvent(event);
}

} // namespace lw
