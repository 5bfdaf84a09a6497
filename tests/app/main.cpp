// The widget tests' entry: one QApplication for the process (offscreen, set by ctest), whose
// event loop is the main queue, as in the app.

#include "host/app/gui/icons.h"
#include "platform/dispatch.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests runs without ctest's environment: never without a platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // A laptop's screen, 1280 × 800, rather than the platform's 800 × 600: the windows are
    // placed beside one another as on a desktop, where the small default screen could not hold
    // the onboarding window and the panel side by side.
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen") {
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" LW_OFFSCREEN_SCREEN);
    }
    QApplication app(argc, argv);
    // Named, and with its icon, as the app is.
    lw::useAppIdentity();
    QApplication::setQuitOnLastWindowClosed(false);
    lw::Queue::setMainBackend([](std::function<void()> work) {
        QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    });
    return RUN_ALL_TESTS();
}
