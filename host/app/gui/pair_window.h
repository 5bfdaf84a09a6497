#pragma once

// The "pair" window: the current pairing invite as a QR code with its countdown, or the paired
// badge once a phone has used it; "New Code" replaces the invite, "Done" withdraws it and
// closes. Opening it makes an invite only when none is held (an expired one stays on screen).
// A phone pairing while it is open closes it a moment later; the window is kept and shown
// again, and a close left over from an earlier showing never closes a later one.
//
// Thread-safety: the GUI thread, which is the main queue.

#include "host/app/pairing/pair_view.h"
#include "host/server/host_store.h"

#include <QDialog>
#include <QTimer>
#include <chrono>
#include <functional>

class QLabel;
class QPushButton;

namespace lw {

class QrWidget;

class PairWindow : public QDialog
{
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr int windowWidth = 420;
    static constexpr int codeSide = 220;
    // The width of the wrapped sentences.
    static constexpr int wrapWidth = 340;

    explicit PairWindow(
        HostStore& store, Clock now = [] { return std::chrono::system_clock::now(); },
        QWidget* parent = nullptr);
    ~PairWindow() override;

    // What is on screen, for the tests and the accessibility tree.
    QrWidget* code() const { return m_code; }
    QLabel* countdown() const { return m_countdown; }
    QPushButton* newCodeButton() const { return m_newCode; }
    QPushButton* doneButton() const { return m_done; }
    // The code's frame, the paired badge and the line that says why no code could be made.
    QWidget* codeCard() const { return m_card; }
    QWidget* badge() const { return m_badge; }
    QLabel* problem() const { return m_problem; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void storeChanged(HostStore::Field field);
    // Makes an invite; when none comes of it, the host's last error takes the badge's place.
    void startPairing();
    void redraw();

    HostStore& m_store;
    Clock m_now;
    HostStore::ObserverId m_observer = 0;
    PairShowings m_showings;
    QTimer m_tick;
    // The last invite this window asked for could not be made.
    bool m_failed = false;

    QWidget* m_card = nullptr;
    QrWidget* m_code = nullptr;
    QLabel* m_countdown = nullptr;
    QWidget* m_badge = nullptr;
    QLabel* m_problem = nullptr;
    QPushButton* m_newCode = nullptr;
    QPushButton* m_done = nullptr;
};

} // namespace lw
