// The window on a dense screen (run under xvfb-run with -dpi 144): it scales by the screen's
// own factor, 1.5, so the 900 x 680 layout fits a 1080p screen.

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "windowtestsupport.h"

namespace lks::testing {
namespace {

using HighDpiTest = WindowTest;

TEST_F(HighDpiTest, WindowScalesByTheScreensOwnFactor) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb-run";
    installTestSettings();
    openWindow();
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return frame->windowHandle() != nullptr && frame->windowHandle()->isExposed(); }));

    EXPECT_DOUBLE_EQ(frame->windowHandle()->devicePixelRatio(), 1.5);
    // The layout keeps its own 900 x 680; the screen gets 1350 x 1020 pixels of it.
    EXPECT_EQ(frame->size(), QSize(900, 680));
    const QPixmap drawn = frame->grab();
    EXPECT_EQ(drawn.size(), QSize(1350, 1020));
    EXPECT_LE(drawn.height(), QGuiApplication::primaryScreen()->geometry().height() *
                                  QGuiApplication::primaryScreen()->devicePixelRatio());
}

} // namespace
} // namespace lks::testing
