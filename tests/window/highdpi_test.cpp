// The window on screens of different density (each run under xvfb-run with its own -dpi, named
// in LKS_TEST_SCREEN_DPI): it scales by the screen's factor snapped to a quarter, the steps
// desktops offer, so the 900 x 680 layout fits a 1080p screen at 150 % and no picture is
// resampled by a few per cent and blurred.

#include <cstdlib>
#include <utility>

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QWindow>

#include "gui/application.h"
#include "gui/buttons.h"
#include "windowtestsupport.h"

namespace lks::testing {
namespace {

struct ScreenRow {
    int dpi;
    double factor;       // what the window scales by
    QSize windowPixels;  // the 900 x 680 layout on the screen
    double artworkRatio; // 2: drawn from the @2x pictures
};

// 100 dpi is a factor of 1.042 exactly: it stays at 100 %, pictures untouched.
constexpr ScreenRow kScreens[] = {
    {96, 1.0, {900, 680}, 1.0},    {100, 1.0, {900, 680}, 1.0},   {120, 1.25, {1125, 850}, 2.0},
    {144, 1.5, {1350, 1020}, 2.0}, {192, 2.0, {1800, 1360}, 2.0},
};

const ScreenRow& thisScreen() {
    const char* dpi = std::getenv("LKS_TEST_SCREEN_DPI");
    const int wanted = dpi != nullptr ? std::atoi(dpi) : 0;
    for (const ScreenRow& row : kScreens) {
        if (row.dpi == wanted) {
            return row;
        }
    }
    ADD_FAILURE() << "LKS_TEST_SCREEN_DPI names no row of the table";
    return kScreens[0];
}

class HighDpiTest : public WindowTest {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb-run";
        // Qt reports the density in its own scaled pixels; the screen's are that many times more.
        const QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_NEAR(screen->physicalDotsPerInchX() * screen->devicePixelRatio(), thisScreen().dpi,
                    1)
            << "the X server's screen is not the one this run is for";
        installTestSettings();
        openWindow();
        ASSERT_TRUE(windowExposed());
    }
};

TEST_F(HighDpiTest, WindowScalesByTheScreensFactorSnappedToAQuarter) {
    const ScreenRow& row = thisScreen();
    EXPECT_DOUBLE_EQ(frame->windowHandle()->devicePixelRatio(), row.factor);
    // The layout keeps its own 900 x 680; the screen gets its pixels of it.
    EXPECT_EQ(frame->size(), QSize(900, 680));
    const QPixmap drawn = frame->grab();
    EXPECT_EQ(drawn.size(), row.windowPixels);
    EXPECT_LE(drawn.height(), QGuiApplication::primaryScreen()->geometry().height() *
                                  QGuiApplication::primaryScreen()->devicePixelRatio());
}

TEST(ScaleFactor, SnapsToTheNearestQuarterAndNeverBelowOne) {
    const std::pair<qreal, qreal> rows[] = {
        {1.0, 1.0}, {100.0 / 96, 1.0},  {1.1, 1.0}, {1.13, 1.25}, {1.25, 1.25},
        {1.5, 1.5}, {168.0 / 96, 1.75}, {2.0, 2.0}, {2.6, 2.5},   {0.8, 1.0},
    };
    for (const auto& [raw, snapped] : rows) {
        EXPECT_DOUBLE_EQ(snapScaleFactor(raw), snapped) << raw;
    }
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

TEST_F(HighDpiTest, ArtworkIsDrawnFromThePicturesForTheFactor) {
    const ScreenRow& row = thisScreen();
    EXPECT_DOUBLE_EQ(panel().pixmap(Qt::ReturnByValue).devicePixelRatio(), row.artworkRatio);
    EXPECT_DOUBLE_EQ(panel().goButton->pixmap(Qt::ReturnByValue).devicePixelRatio(),
                     row.artworkRatio);
    EXPECT_EQ(panel().goButton->size(), QSize(96, 62)) << "the button keeps its place";
    if (row.factor != 1.5) {
        return; // the sharpness is measured once, at the common 150 %
    }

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
