// Photographs the real window on an X server (run under xvfb-run) into the build directory,
// as window-screenshot.png (the screen) and window-render.png (the window with its alpha).

#include <cstdlib>

#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QProgressBar>
#include <QScreen>
#include <QWindow>

#include "gui/newsview.h"
#include "store/savedlogins.h"
#include "support/test_https_server.h"
#include "windowtestsupport.h"

namespace lks::testing {
namespace {

// Reads LKS_BINARY_DIR so the pictures land in the build directory. When the variable is unset,
// they go to the working directory instead.
std::filesystem::path outputDirectory() {
    const char* dir = std::getenv("LKS_BINARY_DIR");
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}

class ScreenshotTest : public WindowTest {
protected:
    // Members are built before this body runs, so the server already has its port. Setting
    // newsPort before installTestSettings makes the window fetch its news from this server rather
    // than from the down host.
    ScreenshotTest() { newsPort = server.port(); }
    TestHttpsServer server;
};

TEST_F(ScreenshotTest, PhotographsTheWindow) {
    // The screen grab below needs a real window server to copy pixels from, so the test refuses
    // any other platform.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb-run";
    server.reply("/news/launcher",
                 Reply::text("<p><b style='color:#ffe7a8'>The Spring Festival is here!</b><br>"
                             "<span style='color:white'>Fly with the larks over the Larkland "
                             "until May 1st. New quests, new feathers.</span> "
                             "<a href=\"/news/spring\" style='color:#9fd6ff'>Read more</a></p>"
                             "<p><b style='color:#ffe7a8'>Patch 1.5.4 notes</b><br>"
                             "<span style='color:white'>Faster downloads and a brand new "
                             "launcher.</span></p>",
                             200, "text/html; charset=utf-8"));
    // Settings are installed before the logins are saved, so the two logins go under this test's
    // settings. openWindow installs the same settings again.
    installTestSettings();
    save_login("wren", "cookie-for-wren");
    save_login("skylark", "cookie-for-skylark");
    // With two saved logins, selecting the second shows that the window opens on the chosen one
    // rather than the first.
    select_login("skylark");
    openWindow();
    panel().SetStatusLabel("Checking for the latest updates to the Larkland...");
    panel().progress->show();
    panel().progress->setValue(42);
    ASSERT_TRUE(windowExposed());
    // Waits up to 30 s for the news fetch to end. It then runs 400 ms more, so the fetched page is
    // laid out and painted before anything is grabbed.
    ASSERT_TRUE(runEventLoopUntil([&] { return !panel().news->fetching(); }, 30000));
    runEventLoopFor(400);

    // grab renders the widget itself with its alpha channel. Point (450, 300) falls inside the
    // panel, and point (2, 2) falls in the transparent margin around it.
    const QImage render = frame->grab().toImage();
    EXPECT_GT(qAlpha(render.pixel(450, 300)), 200) << "the panel is opaque";
    EXPECT_EQ(qAlpha(render.pixel(2, 2)), 0) << "the margin is transparent";
    const auto renderPath = outputDirectory() / "window-render.png";
    EXPECT_TRUE(render.save(QString::fromStdString(renderPath.string())));

    // Window id 0 grabs the screen itself, cut to a 900×680 area at the frame's position, so this
    // shot shows what the server composited rather than what the widget drew.
    const QPixmap screen = frame->screen()->grabWindow(0, frame->x(), frame->y(), 900, 680);
    const auto shotPath = outputDirectory() / "window-screenshot.png";
    EXPECT_TRUE(screen.save(QString::fromStdString(shotPath.string())));
    std::printf("Screenshot: %s\n", shotPath.c_str());
}

} // namespace
} // namespace lks::testing
