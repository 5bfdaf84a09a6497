#pragma once

// The onboarding window ("welcome"): a sidebar with the four steps, one page at a time (what the
// app does, the permissions, the coding agents' hooks, pairing a phone) and a bar of buttons under
// it. While shown it re-reads the permissions every 1.5 s; it follows the host state's devices and
// invite; "Done" or "Finish Later" ends the guide. Each showing starts again on the first page
// with fresh values.
//
// The hook calls read and write the agent's settings file under a lock, so they run on the
// blocking pool and their answers come back to the GUI thread.
//
// Thread-safety: the GUI thread, which is the main queue.

#include "host/app/onboarding/onboarding.h"
#include "host/server/host_store.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace lw {

class AgentHooks;
class Defaults;
class PermissionHelper;

struct WelcomeWindowSetup
{
    HostStore* store = nullptr;
    Defaults* defaults = nullptr;
    // Empty: no agent is found and there is nothing to connect.
    std::shared_ptr<AgentHooks> hooks;
    PermissionHelper* permissions = nullptr;
};

class WelcomeWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds refreshInterval{1500};

    explicit WelcomeWindow(WelcomeWindowSetup setup, QWidget* parent = nullptr);
    ~WelcomeWindow() override;

    QSize sizeHint() const override;

    int page() const { return m_page; }
    // Shows a page: one back, one forward, or a step of the sidebar. The pairing page makes an
    // invite when none is held (an expired one stays until "New Code").
    void turnPage(int page);
    // Re-reads screen, files and login at once; the notifications answer comes later.
    void refreshPermissions();
    // Installs the Claude Code hooks and re-reads the hook status; a failure's sentence stays
    // under the agent rows.
    void connectClaude();
    // Ends the guide: `onboarded` set, the invite withdrawn, the window closed.
    void finish();

    const onboarding::PermissionState& permissionState() const { return m_permissions; }
    const QTimer& refreshTimer() const { return m_refresh; }

signals:
    // The hook status came back (at showing, after Connect).
    void hooksRead();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void reset();
    void showPage();
    void readHooks(bool install);
    void storeChanged(HostStore::Field field);
    void setNotifications(bool authorized);
    void drawSidebar();
    void drawPermissions();
    void drawAgents();
    void drawPairing();
    void drawBottomBar();

    WelcomeWindowSetup m_setup;
    HostStore::ObserverId m_observer = 0;
    QTimer m_refresh;

    int m_page = 0;
    std::map<std::string, bool> m_hooks;
    bool m_hooksKnown = false;
    std::optional<std::string> m_hookError;
    onboarding::PermissionState m_permissions;
    std::vector<onboarding::PermissionRow> m_drawnPermissions;
    // Bumped at each showing, so a late answer from an earlier showing is dropped.
    unsigned m_generation = 0;

    std::vector<QAbstractButton*> m_steps;
    std::vector<QWidget*> m_pages;
    QScrollArea* m_scroll = nullptr;
    QVBoxLayout* m_permissionRows = nullptr;
    QVBoxLayout* m_agentRows = nullptr;
    QVBoxLayout* m_pairedLine = nullptr;
    QWidget* m_inviteColumn = nullptr;
    QVBoxLayout* m_inviteCode = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_forward = nullptr;
};

} // namespace lw
