#include "tests/app/window_checks.h"

#include "host/app/gui/text_labels.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QTest>

#include <cstdlib>

namespace lw::test {

namespace {

QString describe(const QLabel& label)
{
    const auto* elided = dynamic_cast<const ElidedLabel*>(&label);
    const QString text = elided ? elided->fullText() : label.text();
    return QStringLiteral("\"%1\" (%2)").arg(text.left(60), label.objectName());
}

// Inside a scroll area, a label may be out of view: that is what scrolling is for.
bool inScrollingArea(const QWidget& widget, const QWidget& window)
{
    for (const QWidget* up = widget.parentWidget(); up && up != &window; up = up->parentWidget()) {
        if (qobject_cast<const QAbstractScrollArea*>(up)) {
            return true;
        }
    }
    return false;
}

} // namespace

QStringList cutLabels(const QWidget& window)
{
    QStringList cut;
    for (const QLabel* label : window.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&window) || label->text().isEmpty() || !label->pixmap().isNull()) {
            continue;
        }
        const QRect area = label->contentsRect();
        const QFontMetrics metrics(label->font());
        if (label->wordWrap()) {
            const int needed = label->heightForWidth(label->width());
            if (label->height() < needed) {
                cut << describe(*label) + QStringLiteral(": %1 px tall, its text needs %2 at %3 px wide")
                                              .arg(label->height())
                                              .arg(needed)
                                              .arg(label->width());
            }
        } else {
            const QStringList lines = label->text().split(QLatin1Char('\n'));
            for (const QString& line : lines) {
                const int wide = dynamic_cast<const TabularLabel*>(label) ? TabularLabel::advance(line, label->font())
                                                                          : metrics.horizontalAdvance(line);
                if (wide > area.width()) {
                    cut << describe(*label) + QStringLiteral(": a line %1 px wide in %2").arg(wide).arg(area.width());
                }
            }
            if (metrics.height() * lines.size() > area.height() + 1) {
                cut << describe(*label) +
                           QStringLiteral(": %1 lines in %2 px").arg(lines.size()).arg(area.height());
            }
        }
        const QRect onWindow(label->mapTo(&window, QPoint(0, 0)), label->size());
        if (!window.rect().contains(onWindow) && !inScrollingArea(*label, window)) {
            cut << describe(*label) + QStringLiteral(": runs past the window's edge");
        }
    }
    for (const QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (button->isVisibleTo(&window) && button->height() < button->sizeHint().height()) {
            cut << QStringLiteral("button \"%1\": %2 px tall, needs %3")
                       .arg(button->text())
                       .arg(button->height())
                       .arg(button->sizeHint().height());
        }
    }
    return cut;
}

QPalette darkPalette()
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    dark.setColor(QPalette::Base, QColor(25, 25, 25));
    dark.setColor(QPalette::Text, QColor(235, 235, 235));
    dark.setColor(QPalette::Button, QColor(50, 50, 50));
    dark.setColor(QPalette::ButtonText, QColor(235, 235, 235));
    dark.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    return dark;
}

QImage settledGrab(QWidget& window, const QString& name)
{
    QTest::qWait(50);
    const QImage grab = window.grab().toImage();
    if (const char* folder = std::getenv("LW_GRAB_FOLDER")) {
        grab.save(QStringLiteral("%1/%2.png").arg(QString::fromUtf8(folder), name));
    }
    return grab;
}

} // namespace lw::test
