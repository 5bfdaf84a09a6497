#include "host/app/gui/message_box_prompter.h"

#include <QApplication>
#include <QPushButton>

namespace lw {

MessageBoxPrompter::~MessageBoxPrompter()
{
    dismiss();
}

void MessageBoxPrompter::show(const PromptText& text, std::function<void(bool allowed)> answered)
{
    dismiss();
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Lanternwick"), QString(), QMessageBox::NoButton);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Set before the texts and again after: the device picks its own name, so nothing in the
    // question may be read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(text.message));
    box->setInformativeText(QString::fromStdString(text.informative));
    box->setTextFormat(Qt::PlainText);
    if (!QApplication::windowIcon().isNull()) {
        box->setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
    }
    QPushButton* allow = box->addButton(QString::fromStdString(text.allowButton), QMessageBox::AcceptRole);
    QPushButton* decline = box->addButton(QString::fromStdString(text.declineButton), QMessageBox::RejectRole);
    box->setDefaultButton(allow);
    box->setEscapeButton(decline);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [allow, answered](QAbstractButton* button) {
        if (answered) {
            answered(button == allow);
        }
    });
    m_box = box;
    box->open();
    box->raise();
    box->activateWindow();
}

void MessageBoxPrompter::dismiss()
{
    if (m_box) {
        QMessageBox* box = m_box;
        m_box.clear();
        // Closed without an answer: the core already took the time-out as one.
        QObject::disconnect(box, &QMessageBox::buttonClicked, nullptr, nullptr);
        box->close();
    }
}

} // namespace lw
