// The progress bar as the player sees it during a patch run: the real window, the launcher's
// report forwarding and a real patch run against a slow local mirror, read back as pixels.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <QFontMetrics>
#include <QImage>
#include <QProgressBar>

#include "codec/bz2.h"
#include "codec/digest.h"
#include "launcher/launcher.h"
#include "patcher/Patcher.h"
#include "support/static_files.h"
#include "support/test_https_server.h"
#include "windowtestsupport.h"

namespace lks::testing {
namespace {

std::filesystem::path outputDirectory() {
    const char* dir = std::getenv("LKS_BINARY_DIR");
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}

int colourDistance(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
           std::abs(qBlue(a) - qBlue(b));
}

// Whether the panel's picture shows, inside the bar's rectangle, a filled part on the left
// that differs from the empty part on the right and from what lies behind the bar. Columns
// near the ends are read, away from the percentage text in the middle.
bool showsFilledBar(const QImage& picture, const QImage& withoutBar, const QRect& bar) {
    // The grab is in device pixels; the bar's geometry in the window's own.
    const qreal scale = picture.devicePixelRatio();
    const auto at = [scale](int x, int y) {
        return QPoint(static_cast<int>(x * scale), static_cast<int>(y * scale));
    };
    const int y = bar.center().y();
    const QPoint filledAt = at(bar.left() + bar.width() / 10, y);
    const QPoint emptyAt = at(bar.left() + bar.width() * 92 / 100, y);
    const QRgb filled = picture.pixel(filledAt);
    return colourDistance(filled, picture.pixel(emptyAt)) > 60 &&
           colourDistance(filled, withoutBar.pixel(filledAt)) > 60;
}

class PatchProgressTest : public WindowTest {
protected:
    PatchProgressTest() : mirror(server, "/patches/", mirrorRoot.path()) {}

    // Files that take a few seconds to arrive, so that the window sees many reports.
    void publishSlowRelease(int files, std::size_t size) {
        Json manifest = Json::object();
        for (int i = 0; i < files; ++i) {
            // Bytes that do not compress, so the copies are as big as the files.
            std::string contents(size, '\0');
            std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(i);
            for (char& byte : contents) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                byte = static_cast<char>(state);
            }
            const std::string name = "data/part " + std::to_string(i) + ".bin";
            const std::string compressed = bz2Compress(contents, 9);
            std::filesystem::create_directories(mirrorRoot.path() / "data");
            std::ofstream(mirrorRoot.path() / (name + ".bz2"), std::ios::binary) << compressed;
            manifest[name] = Json{{"hash", sha1Hex(contents)},
                                  {"dl", name + ".bz2"},
                                  {"compHash", sha1Hex(compressed)}};
        }
        setManifestForTesting(manifest);
        setMirrorsForTesting({mirror.baseUrl()});
    }

    TestHttpsServer server;
    TemporaryDirectory mirrorRoot{"lks-progress-mirror-"};
    StaticFiles mirror;
};

TEST_F(PatchProgressTest, TheBarIsDrawnFilledWhileFilesArrive) {
    openWindow();
    frame->show();
    runEventLoopFor(200);
    const QRect bar = panel().progress->geometry();
    const QImage withoutBar = panel().grab().toImage();
    ASSERT_FALSE(panel().progress->isVisible());

    publishSlowRelease(10, 64 * 1024);
    mirror.setRate(48 * 1024);
    LKSLauncher launcher(guiToLauncher, launcherToGui);
    std::atomic<bool> done{false};
    std::thread patchRun([&] {
        Patch([&](double percentage) { launcher.updateProgress(percentage); },
              [&](const std::string& text) { launcher.updateFile(text); });
        done = true;
    });

    int framesWithBar = 0;
    int framesInRange = 0;
    QImage seen;
    QImage lastInRange;
    runEventLoopUntil(
        [&] {
            const int value = panel().progress->value();
            if (panel().progress->isVisible() && value >= 20 && value <= 85) {
                const QImage picture = panel().grab().toImage();
                ++framesInRange;
                lastInRange = picture;
                if (showsFilledBar(picture, withoutBar, bar)) {
                    ++framesWithBar;
                    seen = picture;
                }
            }
            return done.load();
        },
        120000);
    patchRun.join();
    runEventLoopFor(300);

    EXPECT_GT(framesWithBar, 0) << "no grab showed a filled progress bar (" << framesInRange
                                << " grabs with the bar visible between 20 and 85 %)";
    if (framesWithBar == 0 && !lastInRange.isNull()) {
        lastInRange.save(
            QString::fromStdString((outputDirectory() / "patch-progress-failed.png").string()));
    }
    if (!seen.isNull()) {
        seen.save(QString::fromStdString((outputDirectory() / "patch-progress.png").string()));
    }
}

TEST_F(PatchProgressTest, TheLongestBarTextFitsInTheBar) {
    openWindow();
    const QProgressBar& bar = *panel().progress;
    for (const char* longest :
         {"100 % \u00b7 999 MB/s \u00b7 59 min left", "100 % \u00b7 99.9 GB/s \u00b7 99 h left",
          "100 % \u00b7 999 kB/s \u00b7 59 s left"}) {
        EXPECT_LE(QFontMetrics(bar.font()).horizontalAdvance(QString::fromUtf8(longest)),
                  bar.width() - 4)
            << longest;
    }
}

} // namespace
} // namespace lks::testing
