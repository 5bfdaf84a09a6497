#include "host/app/gui/qr_widget.h"

#include "host/app/pairing/qr_code.h"

#include <QPainter>

namespace lw {

namespace {

QImage symbolImage(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    const auto matrix = qrMatrix(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (!matrix) {
        return {};
    }
    const int side = static_cast<int>(matrix->size + 2 * qrQuietZone);
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (std::size_t row = 0; row < matrix->size; ++row) {
        uchar* line = image.scanLine(static_cast<int>(row + qrQuietZone));
        for (std::size_t column = 0; column < matrix->size; ++column) {
            if (matrix->at(row, column)) {
                line[column + qrQuietZone] = 0;
            }
        }
    }
    return image;
}

} // namespace

QrWidget::QrWidget(QWidget* parent) : QWidget(parent)
{
    setAccessibleName(QStringLiteral("Pairing code"));
    m_symbol = symbolImage(m_text);
}

void QrWidget::setText(const QString& text)
{
    if (text == m_text) {
        return;
    }
    m_text = text;
    m_symbol = symbolImage(text);
    update();
}

QSize QrWidget::sizeHint() const
{
    return {220, 220};
}

void QrWidget::paintEvent(QPaintEvent*)
{
    const int side = std::min(width(), height());
    const QRect square((width() - side) / 2, (height() - side) / 2, side, side);
    QPainter painter(this);
    if (m_symbol.isNull()) {
        painter.fillRect(square, QColor(Qt::gray));
        return;
    }
    // Scaled once with nearest-neighbour sampling: an interpolated code has gray edges that
    // scanners read less reliably.
    painter.drawImage(square.topLeft(),
                      m_symbol.scaled(square.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

} // namespace lw
