// The window on a dense screen (run under xvfb-run with -dpi 144): it scales by the screen's
// own factor, 1.5, so the 900 x 680 layout fits a 1080p screen.

#include <cstdlib>

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QWindow>

#include "gui/buttons.h"
#include "windowtestsupport.h"

namespace lks::testing {
namespace {

using HighDpiTest = WindowTest;

TEST_F(HighDpiTest, WindowScalesByTheScreensOwnFactor) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb-run";
    installTestSettings();
    openWindow();
    ASSERT_TRUE(windowExposed());

    EXPECT_DOUBLE_EQ(frame->windowHandle()->devicePixelRatio(), 1.5);
    // The layout keeps its own 900 x 680; the screen gets 1350 x 1020 pixels of it.
    EXPECT_EQ(frame->size(), QSize(900, 680));
    const QPixmap drawn = frame->grab();
    EXPECT_EQ(drawn.size(), QSize(1350, 1020));
    EXPECT_LE(drawn.height(), QGuiApplication::primaryScreen()->geometry().height() *
                                  QGuiApplication::primaryScreen()->devicePixelRatio());
}

// Jumps of brightness between neighbouring pixels: what makes edges and letters look sharp.
int sharpEdges(const QImage& image) {
    int edges = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 1; x < image.width(); ++x) {
            if (std::abs(qGray(image.pixel(x, y)) - qGray(image.pixel(x - 1, y))) > 60) {
                ++edges;
            }
        }
    }
    return edges;
}

TEST_F(HighDpiTest, ArtworkIsDrawnFromTheDoubleSizePictures) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb-run";
    installTestSettings();
    openWindow();
    ASSERT_TRUE(windowExposed());
    EXPECT_DOUBLE_EQ(panel().pixmap(Qt::ReturnByValue).devicePixelRatio(), 2.0);
    EXPECT_DOUBLE_EQ(panel().goButton->pixmap(Qt::ReturnByValue).devicePixelRatio(), 2.0);
    EXPECT_EQ(panel().goButton->size(), QSize(96, 62)) << "the button keeps its place";

    // The PLAY button as the screen shows it, against the 100 % picture blown up to the same
    // pixels, which is what the screen showed before.
    const QImage shown = panel().goButton->grab().toImage();
    const QImage blownUp =
        QImage(
            QString::fromStdString((sourceDirectory() / "resources/GoButton/normal.png").string()))
            .scaled(shown.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_EQ(shown.size(), QSize(144, 93));
    EXPECT_GT(sharpEdges(shown), sharpEdges(blownUp) * 5 / 4)
        << sharpEdges(shown) << " sharp edges against " << sharpEdges(blownUp);
}

} // namespace
} // namespace lks::testing
