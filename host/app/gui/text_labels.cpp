#include "host/app/gui/text_labels.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

namespace lw {

ElidedLabel::ElidedLabel(const QString& text, int lines, QWidget* parent)
    : QLabel(parent), m_lines(std::max(1, lines))
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString& text)
{
    setFullText(text, QString());
}

void ElidedLabel::setFullText(const QString& text, const QString& tail)
{
    m_full = text + tail;
    m_tail = tail;
    setToolTip(m_full);
    redraw();
}

QString ElidedLabel::elide(const QString& text, const QFont& font, int width, int lines)
{
    const QFontMetrics metrics(font);
    if (width <= 0) {
        return metrics.elidedText(text, Qt::ElideRight, 0);
    }
    QString flat = text;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList shown;
    layout.beginLayout();
    for (int n = 1; n <= lines; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        if (n == lines) {
            // The rest of the text, on this one line.
            shown << metrics.elidedText(flat.mid(line.textStart()).trimmed(), Qt::ElideRight, width);
            break;
        }
        shown << flat.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return shown.join(QLatin1Char('\n'));
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(m_full);
    const QMargins m = contentsMargins();
    return {textWidth + m.left() + m.right(), QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    redraw();
}

void ElidedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        redraw();
    }
}

void ElidedLabel::redraw()
{
    QString shown;
    if (m_tail.isEmpty()) {
        shown = elide(m_full, font(), contentsRect().width(), m_lines);
    } else {
        // The tail on the last line, whole; the text before it gets what room is left.
        const int room = contentsRect().width() - QFontMetrics(font()).horizontalAdvance(m_tail);
        const QString head = m_full.left(m_full.size() - m_tail.size());
        shown = elide(head, font(), std::max(1, room), m_lines) + m_tail;
    }
    if (shown != text()) {
        setText(shown);
    }
}

namespace {

int digitCell(const QFontMetrics& metrics)
{
    int widest = 0;
    for (char c = '0'; c <= '9'; ++c) {
        widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(c)));
    }
    return widest;
}

} // namespace

TabularLabel::TabularLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
}

int TabularLabel::advance(const QString& text, const QFont& font)
{
    const QFontMetrics metrics(font);
    const int cell = digitCell(metrics);
    int width = 0;
    for (const QChar c : text) {
        width += c.isDigit() ? cell : metrics.horizontalAdvance(c);
    }
    return width;
}

QSize TabularLabel::sizeHint() const
{
    const QMargins m = contentsMargins();
    return {advance(text(), font()) + m.left() + m.right(), fontMetrics().height() + m.top() + m.bottom()};
}

void TabularLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    const QFontMetrics metrics(font());
    const int cell = digitCell(metrics);
    const QRect area = contentsRect();
    const int width = advance(text(), font());
    int x = area.left();
    if (alignment() & Qt::AlignHCenter) {
        x += (area.width() - width) / 2;
    } else if (alignment() & Qt::AlignRight) {
        x += area.width() - width;
    }
    const int baseline = area.top() + (area.height() - metrics.height()) / 2 + metrics.ascent();
    for (const QChar c : text()) {
        if (c.isDigit()) {
            // Each digit centred in a cell of the widest digit's width.
            const int own = metrics.horizontalAdvance(c);
            painter.drawText(x + (cell - own) / 2, baseline, QString(c));
            x += cell;
        } else {
            painter.drawText(x, baseline, QString(c));
            x += metrics.horizontalAdvance(c);
        }
    }
}

} // namespace lw
