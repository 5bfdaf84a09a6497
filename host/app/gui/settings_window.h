#pragma once

// The settings window: tabs "General" (open at login, how long an approval waits for the phone,
// the Claude Code hooks, the listening port, this computer's id), "Devices" (each paired device
// with its connection, a read-only switch and a remove button) and "Activity" (the newest audit
// lines).
//
// Only what the user does writes anything: the switches and buttons answer `clicked` and the
// picker `activated`, never the signals that also fire when the window sets a value while it
// draws. A redraw that called `setReadOnly` would drop the phone's connection, and showing the
// General tab would overwrite an approval wait set by other means.
//
// Device names and audit lines come from phones: they are shown as plain text.
//
// Thread-safety: the GUI thread, which is the main queue. The hook calls run on the blocking pool
// (they read and write the agent's settings file under a lock) and their answers come back here.

#include "host/app/settings/settings_view.h"
#include "host/server/host_store.h"

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QVBoxLayout;

namespace lw {

class AgentHooks;
class Defaults;

struct SettingsWindowSetup
{
    HostStore* store = nullptr;
    Defaults* defaults = nullptr;
    // Claude Code's hook settings; none: the row reads "Connect", disabled.
    std::shared_ptr<AgentHooks> hooks;
    // Whether the app opens at login; the autostart entry when empty.
    std::function<bool()> openAtLogin;
    std::function<Date()> now;
    DateStyle dates;
};

class SettingsWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr int windowWidth = 520;
    static constexpr int windowHeight = 400;

    explicit SettingsWindow(SettingsWindowSetup setup, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    QTabWidget* tabs() const { return m_tabs; }
    QCheckBox* openAtLogin() const { return m_openAtLogin; }
    QComboBox* approvalWait() const { return m_wait; }
    QPushButton* claudeButton() const { return m_claude; }
    QLabel* listeningOn() const { return m_port; }
    QLabel* macId() const { return m_macId; }
    // The Devices tab's current rows (one widget per device), or its empty text.
    QWidget* deviceList() const { return m_deviceList; }
    QLabel* noDevices() const { return m_noDevices; }
    // The Activity tab's rows, or its empty text.
    QWidget* activityList() const { return m_activityList; }
    QLabel* noActivity() const { return m_noActivity; }

signals:
    // A fresh hook status arrived and the Claude Code row was drawn from it.
    void hooksRead();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makeGeneral();
    QWidget* makeDevices();
    QWidget* makeActivity();

    void readGeneral();
    void drawClaude();
    void claudeClicked();
    // Runs a hook call on the blocking pool, then reads the status there and brings it back.
    void runHooks(std::function<void(AgentHooks&)> call);
    void drawDevices();
    void loadActivity();
    void storeChanged(HostStore::Field field);

    SettingsWindowSetup m_setup;
    HostStore::ObserverId m_observer = 0;
    std::map<std::string, bool> m_hooks;
    // Answers from the blocking pool find the window gone once this is released.
    std::shared_ptr<SettingsWindow*> m_self;

    QTabWidget* m_tabs = nullptr;
    QWidget* m_general = nullptr;
    QCheckBox* m_openAtLogin = nullptr;
    QComboBox* m_wait = nullptr;
    QPushButton* m_claude = nullptr;
    QLabel* m_port = nullptr;
    QLabel* m_macId = nullptr;

    QVBoxLayout* m_devicesLayout = nullptr;
    QWidget* m_deviceList = nullptr;
    QLabel* m_noDevices = nullptr;

    QWidget* m_activity = nullptr;
    QStackedWidget* m_activityStack = nullptr;
    QWidget* m_activityList = nullptr;
    QLabel* m_noActivity = nullptr;
};

} // namespace lw
