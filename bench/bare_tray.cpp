// The anchor of bench/app_start.sh: the least a Qt program does to put an item in the tray — an
// application, a one-colour icon, a QSystemTrayIcon shown — and nothing else.

#include <QApplication>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Bare tray"));
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkGray);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setToolTip(QStringLiteral("Bare tray"));
    tray.show();
    return QApplication::exec();
}
