#pragma once

// The tray's panel: the computer's name and status (and, under it, why phones on the network
// can't discover the computer, while they can't), the unfinished agent runs, the paired
// devices and the app's commands. It redraws the header and devices when the host state changes,
// re-reads the hub's copy of the runs each time it is shown and every 2 s while shown, and the
// footer each time it is shown.
//
// Everything from phones and agents (device names, run titles) is shown as plain text.
//
// Thread-safety: the GUI thread, which is the main queue.

#include "host/app/menu/menu_model.h"
#include "host/server/host_store.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace lw {

class ElidedLabel;

struct MenuPanelSetup
{
    HostStore* store = nullptr;
    QString computerName;
    RunsSource runs;
    // Read each time the panel is shown.
    std::function<FooterState()> footer;
    // The updater's last error, shown above the footer while present; empty: never.
    std::function<std::optional<std::string>()> updaterError;
    std::function<Date()> now;
    std::function<void(FooterAction)> act;
};

class MenuPanel : public QWidget
{
    Q_OBJECT

public:
    static constexpr int panelWidth = 300;
    static constexpr std::chrono::milliseconds refreshInterval{2000};

    explicit MenuPanel(MenuPanelSetup setup, QWidget* parent = nullptr);
    ~MenuPanel() override;

    // Re-reads the hub's copy; redraws the agent rows only when the list changed.
    void refreshRuns();
    // Redraws the footer and the updater's error line from their sources.
    void refreshFooter();

    const std::vector<Run>& runs() const { return m_runs; }
    const QTimer& refreshTimer() const { return m_timer; }

signals:
    // The agent rows were drawn again.
    void runsRedrawn();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void storeChanged(HostStore::Field field);
    void drawHeader();
    void drawRuns();
    void drawDevices();

    MenuPanelSetup m_setup;
    HostStore::ObserverId m_observer = 0;
    std::vector<Run> m_runs;
    QTimer m_timer;

    ElidedLabel* m_status = nullptr;
    QLabel* m_advertisementError = nullptr;
    QWidget* m_agents = nullptr;
    QVBoxLayout* m_agentRows = nullptr;
    QVBoxLayout* m_deviceRows = nullptr;
    QLabel* m_updaterError = nullptr;
    QVBoxLayout* m_footerRows = nullptr;
};

} // namespace lw
