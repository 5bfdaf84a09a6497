#pragma once

// A QR code on screen: the symbol of a text with its white quiet zone, stretched to the largest
// square that fits the widget without smoothing, so the modules stay sharp. A text that has no
// code (too long for one symbol) fills that square with gray instead, so the window keeps its
// shape and nobody scans a stale code.
//
// Thread-safety: the GUI thread only.

#include <QImage>
#include <QString>
#include <QWidget>

namespace lw {

class QrWidget : public QWidget
{
public:
    explicit QrWidget(QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return m_text; }

    // Whether the text has a code; false draws the gray square.
    bool hasCode() const { return !m_symbol.isNull(); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    // One pixel per module, quiet zone included; null when the text has no code.
    QImage m_symbol;
};

} // namespace lw
