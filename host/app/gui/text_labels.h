#pragma once

// Labels for texts that change under the user's eyes.
//
// ElidedLabel: a plain-text label that keeps to its width: text past its last line ends with "…" instead of
// being cut mid-letter. Its width comes from the layout (it asks for none of its own), its height
// from its line count. The whole text stays in fullText() and the tooltip. A tail (" is paired")
// always shows whole after the text: only the text before it is shortened.
//
// Thread-safety: the GUI thread only.

#include <QLabel>
#include <QString>

namespace lw {

class ElidedLabel : public QLabel
{
public:
    explicit ElidedLabel(const QString& text = {}, int lines = 1, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    // The text and what always follows it; fullText() is both together.
    void setFullText(const QString& text, const QString& tail);
    const QString& fullText() const { return m_full; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // `text` in `font` on at most `lines` lines of `width` pixels, the last ending with "…" when
    // the text does not fit.
    static QString elide(const QString& text, const QFont& font, int width, int lines);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void redraw();

    QString m_full;
    QString m_tail;
    int m_lines = 1;
};

// A one-line plain-text label whose digits all take the width of the widest one, so a
// countdown's text keeps still while its digits change.
class TabularLabel : public QLabel
{
public:
    explicit TabularLabel(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The width `text` takes in `font` with tabular digits.
    static int advance(const QString& text, const QFont& font);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace lw
