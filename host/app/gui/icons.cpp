#include "host/app/gui/icons.h"

#include <mutex>

// The resources live in a static library: registered by hand, since nothing else would keep
// their initialiser in the program.
static void registerIcons()
{
    Q_INIT_RESOURCE(icons);
}

namespace lw {

QIcon symbolIcon(const QString& name)
{
    static std::once_flag once;
    std::call_once(once, registerIcons);
    return QIcon(":/icons/" + name + ".svg");
}

} // namespace lw
