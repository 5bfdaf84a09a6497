#pragma once

// The app's symbols ("macmini", "macmini.fill", "iphone", "ipad", "applewatch"): SVG drawings of
// our own, bundled as resources. Drawn through Qt's SVG plugin; without it an icon is null.

#include <QIcon>
#include <QString>

namespace lw {

QIcon symbolIcon(const QString& name);

} // namespace lw
