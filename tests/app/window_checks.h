#pragma once

// What a user reading a window would notice: a label whose text is cut (wrapped text taller
// than the label, a line wider than it, or the label running past the window's edge), checked
// on the window as laid out. The windows' tests run it on every page, in a light and a dark
// palette, and may save the grab they looked at.

#include <QImage>
#include <QPalette>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace lw::test {

// One line per label that does not show all its text, naming it and saying how, and per button
// squeezed below its height.
QStringList cutLabels(const QWidget& window);

// A dark desktop's palette (window colour lightness below 128).
QPalette darkPalette();

// Lets the layouts settle, then grabs the window; saved as <LW_GRAB_FOLDER>/<name>.png when
// that variable is set, for a person to look at.
QImage settledGrab(QWidget& window, const QString& name);

} // namespace lw::test
