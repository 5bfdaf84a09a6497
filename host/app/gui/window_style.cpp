#include "host/app/gui/window_style.h"

#include "host/app/gui/icons.h"

#include <QApplication>
#include <QLabel>
#include <QImage>
#include <QPainter>

namespace lw::style {

QFont font(Text text, bool serif)
{
    QFont f;
    switch (text) {
    case Text::body: f.setPixelSize(13); break;
    case Text::headline:
        f.setPixelSize(13);
        f.setWeight(QFont::DemiBold);
        break;
    case Text::callout: f.setPixelSize(12); break;
    case Text::caption: f.setPixelSize(10); break;
    case Text::title3: f.setPixelSize(15); break;
    case Text::pageTitle:
        f.setPixelSize(30);
        f.setWeight(QFont::Medium);
        serif = true;
        break;
    }
    if (serif) {
        f.setStyleHint(QFont::Serif);
        f.setFamilies({QStringLiteral("serif")});
    }
    return f;
}

QLabel* label(const QString& text, Text style, QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(font(style));
    return l;
}

QFont pixelFont(int pixels, QFont::Weight weight)
{
    QFont f;
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

QString qtext(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* colour(QLabel* label, const QColor& colour)
{
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
    return label;
}

QColor secondary(const QWidget* widget)
{
    // The text colour, faded: readable on any background the palette pairs it with.
    const QPalette p = widget ? widget->palette() : QApplication::palette();
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.55f);
    return c;
}

QPixmap symbol(const QString& name, int size, const QColor& colour)
{
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    const QPixmap drawn = symbolIcon(name).pixmap(QSize(size, size), ratio);
    if (drawn.isNull()) {
        return drawn;
    }
    // The drawings are black on clear with white details: black takes the colour, white becomes
    // a hole, so a filled symbol keeps its inner mark in any colour.
    QImage image = drawn.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            const int ink = qAlpha(pixel) * (255 - qGray(pixel)) / 255;
            line[x] = qRgba(colour.red(), colour.green(), colour.blue(), ink * colour.alpha() / 255);
        }
    }
    QPixmap tinted = QPixmap::fromImage(image);
    tinted.setDevicePixelRatio(drawn.devicePixelRatio());
    return tinted;
}

QPixmap traySymbolPixmap(const QString& name, int size, const QColor& ink, const QColor& halo)
{
    // The symbol drawn a little smaller, so the halo around it stays inside the square.
    const int ring = std::max(1, size / 16);
    const QPixmap shape = symbol(name, size - 2 * ring, ink);
    const QPixmap ringShape = symbol(name, size - 2 * ring, halo);
    if (shape.isNull()) {
        return shape;
    }
    const qreal ratio = shape.devicePixelRatio();
    QPixmap out(QSize(size, size) * ratio);
    out.setDevicePixelRatio(ratio);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    for (int dx = -ring; dx <= ring; ++dx) {
        for (int dy = -ring; dy <= ring; ++dy) {
            if (dx != 0 || dy != 0) {
                painter.drawPixmap(ring + dx, ring + dy, ringShape);
            }
        }
    }
    painter.drawPixmap(ring, ring, shape);
    return out;
}

QIcon traySymbol(const QString& name, const QPalette& palette)
{
    const QColor ink = palette.color(QPalette::WindowText);
    QColor halo = palette.color(QPalette::Window);
    halo.setAlphaF(0.85f);
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        icon.addPixmap(traySymbolPixmap(name, size, ink, halo));
    }
    return icon;
}

QWidget* divider(Qt::Orientation orientation)
{
    // A hairline: a frame's line would take three pixels with its margins.
    auto* line = new QWidget;
    if (orientation == Qt::Horizontal) {
        line->setFixedHeight(1);
    } else {
        line->setFixedWidth(1);
    }
    line->setAutoFillBackground(true);
    QPalette p = line->palette();
    p.setColor(QPalette::Window, secondary().lighter(130));
    line->setPalette(p);
    return line;
}

} // namespace lw::style
