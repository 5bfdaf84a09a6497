#pragma once

// The fonts, colours and small pieces the onboarding window and the drag card share. Sizes are in
// logical pixels: body 13, headline 13 semibold, subheadline 11, callout 12, caption 10,
// title-3 15; page titles 30 medium serif.
//
// Thread-safety: the GUI thread only.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>

#include <string_view>

class QLabel;
class QWidget;

namespace lw::style {

enum class Text
{
    body,
    headline,
    callout,
    caption,
    title3,
    pageTitle,
};

QFont font(Text text, bool serif = false);
// The default family at `pixels` logical pixels.
QFont pixelFont(int pixels, QFont::Weight weight = QFont::Normal);
// UTF-8 text from the Qt-free logic.
QString qtext(std::string_view text);

// A label showing `text` as plain text (never rich text: names come from phones and agents).
QLabel* label(const QString& text, Text style, QWidget* parent = nullptr);
// Sets the label's text colour.
QLabel* colour(QLabel* label, const QColor& colour);
// The palette's secondary text colour.
QColor secondary(const QWidget* widget = nullptr);
inline const QColor green{52, 199, 89};
inline const QColor red{255, 59, 48};

// The bundled symbol drawn in one colour at `size` pixels.
QPixmap symbol(const QString& name, int size, const QColor& colour);

// The tray's symbol as the desktop's palette colours it: the palette's text colour, ringed by a
// thin halo of its window colour so it stays visible on a panel of either lightness (a tray's
// own colour is not known to the app). Pixmaps from 16 to 64 pixels.
QIcon traySymbol(const QString& name, const QPalette& palette);
// One size of it.
QPixmap traySymbolPixmap(const QString& name, int size, const QColor& ink, const QColor& halo);

// A horizontal or vertical line.
QWidget* divider(Qt::Orientation orientation);

} // namespace lw::style
