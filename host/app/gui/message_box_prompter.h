#pragma once

// The pairing question on the desktop: a non-modal message box (the host keeps serving while it
// is open), plain text, "Allow" the default button and "Don't Allow" what Escape and the close
// button press.
//
// Thread-safety: the GUI thread (the main queue), as PairingPrompter requires.

#include "host/server/pairing_prompt.h"

#include <QMessageBox>
#include <QPointer>

namespace lw {

class MessageBoxPrompter : public PairingPrompter
{
public:
    ~MessageBoxPrompter() override;
    void show(const PromptText& text, std::function<void(bool allowed)> answered) override;
    void dismiss() override;

    // The open question, if any (tests press its buttons).
    QMessageBox* box() const { return m_box; }

private:
    QPointer<QMessageBox> m_box;
};

} // namespace lw
