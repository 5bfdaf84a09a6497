#include "host/app/gui/settings_window.h"

#include "host/agents/agent_services.h"
#include "host/app/gui/text_labels.h"
#include "host/app/gui/icons.h"
#include "host/app/gui/window_style.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/login_item.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>
#include <chrono>

namespace lw {

namespace {

using style::colour;
using style::green;
using style::pixelFont;
using style::qtext;

QLabel* rowLabel(const QString& s, const QFont& font, bool secondary = false)
{
    auto* l = new QLabel;
    l->setTextFormat(Qt::PlainText);
    l->setText(s);
    l->setFont(font);
    if (secondary) {
        colour(l, l->palette().color(QPalette::PlaceholderText));
    }
    return l;
}

// A secondary line holding a phone's text: it keeps to the row's width and ends with "…".
ElidedLabel* elidedRowLabel(const QString& s, const QFont& font)
{
    auto* l = new ElidedLabel;
    l->setFont(font);
    colour(l, l->palette().color(QPalette::PlaceholderText));
    l->setFullText(s);
    return l;
}

// The tab's own background shows through, as on the tabs that do not scroll.
void seeThrough(QScrollArea* scroll)
{
    scroll->viewport()->setAutoFillBackground(false);
    if (QWidget* content = scroll->widget()) {
        content->setAutoFillBackground(false);
    }
}

QScrollArea* scrolling(QWidget* content)
{
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);
    seeThrough(scroll);
    return scroll;
}

Date systemNow()
{
    return Date{std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()};
}

} // namespace

SettingsWindow::SettingsWindow(SettingsWindowSetup setup, QWidget* parent)
    : QWidget(parent, Qt::Window), m_setup(std::move(setup)), m_self(std::make_shared<SettingsWindow*>(this))
{
    if (!m_setup.openAtLogin) {
        m_setup.openAtLogin = [] { return loginItemEnabled(); };
    }
    if (!m_setup.now) {
        m_setup.now = systemNow;
    }
    setWindowTitle(qtext(settingstext::windowTitle));
    setFixedSize(windowWidth, windowHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_tabs = new QTabWidget;
    m_tabs->addTab(makeGeneral(), symbolIcon(QStringLiteral("gearshape")), qtext(settingstext::general));
    m_tabs->addTab(makeDevices(), symbolIcon(QStringLiteral("iphone")), qtext(settingstext::devices));
    m_tabs->addTab(makeActivity(), symbolIcon(QStringLiteral("list.bullet.rectangle")), qtext(settingstext::activity));
    layout->addWidget(m_tabs);

    m_observer = m_setup.store->addObserver([this](HostStore::Field field) { storeChanged(field); });
    drawDevices();
    drawClaude();
    // The hook status is read once now and again after each Connect or Disconnect.
    runHooks({});
}

SettingsWindow::~SettingsWindow()
{
    m_setup.store->removeObserver(m_observer);
}

QWidget* SettingsWindow::makeGeneral()
{
    m_general = new QWidget;
    auto* form = new QFormLayout(m_general);
    form->setContentsMargins(20, 20, 20, 20);
    form->setVerticalSpacing(12);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);

    m_openAtLogin = new QCheckBox;
    m_openAtLogin->setAccessibleName(qtext(settingstext::openAtLogin));
    connect(m_openAtLogin, &QCheckBox::clicked, this, [this](bool on) {
        // A failure shows in the menu as the host's last error; here the switch reads the
        // entry again and so shows what really happened.
        m_setup.store->setOpenAtLogin(on);
        m_openAtLogin->setChecked(m_setup.openAtLogin());
    });
    form->addRow(qtext(settingstext::openAtLogin), m_openAtLogin);

    m_wait = new QComboBox;
    for (const WaitChoice& choice : waitChoices) {
        m_wait->addItem(qtext(choice.title));
    }
    connect(m_wait, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(waitChoices.size()) && m_setup.defaults) {
            m_setup.defaults->setDouble(approvalWaitKey,
                                        waitChoices[static_cast<std::size_t>(index)].seconds);
        }
    });
    form->addRow(qtext(settingstext::approvalWait), m_wait);

    m_claude = new QPushButton;
    connect(m_claude, &QPushButton::clicked, this, [this] { claudeClicked(); });
    auto* claudeRow = new QHBoxLayout;
    claudeRow->addWidget(m_claude);
    claudeRow->addStretch();
    form->addRow(qtext(settingstext::claudeCode), claudeRow);

    m_port = rowLabel(QString::fromStdString(listeningText(m_setup.store->port())), pixelFont(13), true);
    form->addRow(qtext(settingstext::listeningOn), m_port);

    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(13);
    m_macId = rowLabel(QString::fromStdString(m_setup.store->identity().id()), mono, true);
    m_macId->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(qtext(settingstext::macId), m_macId);

    m_general->installEventFilter(this);
    return m_general;
}

QWidget* SettingsWindow::makeDevices()
{
    auto* content = new QWidget;
    m_devicesLayout = new QVBoxLayout(content);
    m_devicesLayout->setContentsMargins(20, 16, 20, 16);
    m_noDevices = rowLabel(qtext(settingstext::noDevices), pixelFont(13), true);
    m_noDevices->setWordWrap(true);
    m_devicesLayout->addWidget(m_noDevices);
    m_deviceList = new QWidget;
    new QVBoxLayout(m_deviceList);
    m_devicesLayout->addWidget(m_deviceList);
    m_devicesLayout->addStretch();
    return scrolling(content);
}

QWidget* SettingsWindow::makeActivity()
{
    m_activity = new QWidget;
    auto* layout = new QVBoxLayout(m_activity);
    layout->setContentsMargins(0, 0, 0, 0);
    m_activityStack = new QStackedWidget;
    m_noActivity = rowLabel(qtext(settingstext::noActivity), pixelFont(13), true);
    m_noActivity->setAlignment(Qt::AlignCenter);
    m_noActivity->setWordWrap(true);
    m_activityList = new QWidget;
    m_activityStack->addWidget(m_noActivity);
    m_activityStack->addWidget(scrolling(m_activityList));
    layout->addWidget(m_activityStack);
    m_activity->installEventFilter(this);
    return m_activity;
}

bool SettingsWindow::eventFilter(QObject* watched, QEvent* event)
{
    // A tab's page is shown when it becomes the current tab and when the window opens on it.
    if (event->type() == QEvent::Show) {
        if (watched == m_general) {
            readGeneral();
        } else if (watched == m_activity) {
            loadActivity();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsWindow::readGeneral()
{
    m_openAtLogin->setChecked(m_setup.openAtLogin());
    // Set without writing: only `activated` writes, so a value the picker does not offer stays.
    m_wait->setCurrentIndex(
        waitChoiceIndex(m_setup.defaults ? m_setup.defaults->doubleValue(approvalWaitKey) : std::nullopt));
}

void SettingsWindow::drawClaude()
{
    const ClaudeButton button = lw::claudeButton(m_hooks);
    m_claude->setText(qtext(button.title));
    m_claude->setEnabled(button.enabled);
}

void SettingsWindow::claudeClicked()
{
    if (lw::claudeButton(m_hooks).action == ClaudeButton::Action::disconnect) {
        runHooks([](AgentHooks& hooks) { hooks.uninstallHooks(); });
    } else {
        // The reply is dropped: a failed Connect leaves the button on "Connect".
        runHooks([](AgentHooks& hooks) { hooks.installHooks(AgentKind::claude); });
    }
}

void SettingsWindow::runHooks(std::function<void(AgentHooks&)> call)
{
    const auto hooks = m_setup.hooks;
    if (!hooks) {
        return;
    }
    std::weak_ptr<SettingsWindow*> self = m_self;
    Queue::global().async([hooks, call = std::move(call), self] {
        if (call) {
            call(*hooks);
        }
        auto status = hooks->hookStatus();
        Queue::main().async([self, status = std::move(status)] {
            if (const auto window = self.lock()) {
                (*window)->m_hooks = status;
                (*window)->drawClaude();
                emit(*window)->hooksRead();
            }
        });
    });
}

void SettingsWindow::storeChanged(HostStore::Field field)
{
    switch (field) {
    case HostStore::Field::devices:
    case HostStore::Field::connected:
        drawDevices();
        break;
    case HostStore::Field::port:
        m_port->setText(QString::fromStdString(listeningText(m_setup.store->port())));
        break;
    default:
        break;
    }
}

void SettingsWindow::drawDevices()
{
    const auto& devices = m_setup.store->devices();
    const auto& connected = m_setup.store->connected();
    m_noDevices->setVisible(devices.empty());

    // The old rows go once the event that changed the store is over: it may be a click on one
    // of their own buttons.
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(12);
    const Date now = m_setup.now();
    for (const PairedDevice& device : devices) {
        const QString id = QString::fromStdString(device.id());
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("device"));
        row->setProperty("deviceId", id);
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(0, 4, 0, 4);
        column->setSpacing(6);

        auto* top = new QHBoxLayout;
        auto* name = new ElidedLabel(QString::fromStdString(device.name));
        name->setFont(pixelFont(13, QFont::DemiBold));
        name->setObjectName(QStringLiteral("name"));
        top->addWidget(name, 1);
        if (connected.contains(device.id())) {
            auto* state = colour(rowLabel(qtext(settingstext::connected), pixelFont(12)), green);
            state->setObjectName(QStringLiteral("connected"));
            top->addWidget(state);
        }
        column->addLayout(top);

        // The platform is the phone's own text: a long one ends with "…" inside the row, and the
        // dates after it always show whole.
        auto* detail = elidedRowLabel({}, pixelFont(12));
        detail->setFullText(QString::fromStdString(device.platform),
                            QString::fromStdString(deviceDetailTail(device.paired, device.lastSeen, now, m_setup.dates)));
        detail->setObjectName(QStringLiteral("detail"));
        column->addWidget(detail);

        auto* bottom = new QHBoxLayout;
        auto* readOnly = new QCheckBox(qtext(settingstext::readOnly));
        readOnly->setChecked(device.readOnly);
        const std::string deviceId = device.id();
        // A change that can't be saved doesn't happen (the menu's error line says why): the rows
        // are drawn again so the box shows the access the phone really has.
        connect(readOnly, &QCheckBox::clicked, this, [this, deviceId](bool on) {
            const auto window = QPointer<SettingsWindow>(this);
            m_setup.store->setReadOnly(deviceId, on, [window](const std::optional<std::string>& failure) {
                if (failure && window) {
                    window->drawDevices();
                }
            });
        });
        bottom->addWidget(readOnly);
        bottom->addStretch();
        auto* remove = new QPushButton(qtext(settingstext::remove));
        QPalette destructive = remove->palette();
        destructive.setColor(QPalette::ButtonText, style::red);
        remove->setPalette(destructive);
        connect(remove, &QPushButton::clicked, this,
                [this, deviceId] { m_setup.store->removeDevice(deviceId); });
        bottom->addWidget(remove);
        column->addLayout(bottom);
        rows->addWidget(row);
    }
    delete m_devicesLayout->replaceWidget(m_deviceList, list);
    m_deviceList->hide();
    m_deviceList->deleteLater();
    m_deviceList = list;
    // At once, so the rows are on screen before the next event reaches them.
    m_deviceList->setVisible(true);
}

void SettingsWindow::loadActivity()
{
    const auto lines = m_setup.store->recentAudit(activityLines);
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(16, 10, 16, 10);
    rows->setSpacing(10);
    for (const std::string& line : lines) {
        const AuditRow row = auditRow(line, m_setup.dates);
        auto* item = new QWidget;
        item->setObjectName(QStringLiteral("entry"));
        auto* column = new QVBoxLayout(item);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        auto* main = new ElidedLabel(QString::fromStdString(row.main), 2);
        main->setFont(pixelFont(13));
        main->setObjectName(QStringLiteral("main"));
        column->addWidget(main);
        // It ends with the device's name, which may be longer than the row.
        auto* caption = elidedRowLabel(QString::fromStdString(row.caption), pixelFont(10));
        caption->setObjectName(QStringLiteral("caption"));
        caption->setVisible(!row.caption.empty());
        column->addWidget(caption);
        rows->addWidget(item);
    }
    rows->addStretch();
    auto* scroll = static_cast<QScrollArea*>(m_activityStack->widget(1));
    scroll->setWidget(list); // the earlier rows are deleted with it
    seeThrough(scroll);
    m_activityList = list;
    m_activityStack->setCurrentIndex(lines.empty() ? 0 : 1);
}

} // namespace lw
