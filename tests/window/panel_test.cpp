// Dragging the frameless window by its background, and Ctrl-C in the terminal.

#include <csignal>
#include <cstdlib>

#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QTest>

#include "gui/application.h"
#include "gui/buttons.h"
#include "windowtestsupport.h"

namespace lks::testing {
namespace {

using PanelTest = WindowTest;

// Sends a move to a local point, with the global position from mapToGlobal; the button is
// Qt::NoButton because none changes, while held reports the buttons being held down.
void moveMouse(QWidget* widget, QPoint to, Qt::MouseButtons held) {
    QMouseEvent move(QEvent::MouseMove, to, widget->mapToGlobal(to), Qt::NoButton, held,
                     Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

// A press at (450, 600) and a move to (470, 590) must shift the window by exactly that difference,
// (20, -10).
TEST_F(PanelTest, LeftDragOnTheBackgroundMovesTheWindow) {
    openWindow();
    const QPoint start = frame->pos();
    QTest::mousePress(&panel(), Qt::LeftButton, {}, QPoint(450, 600));
    EXPECT_TRUE(panel().dragging);
    moveMouse(&panel(), QPoint(470, 590), Qt::LeftButton);
    EXPECT_EQ(frame->pos(), start + QPoint(20, -10));
    QTest::mouseRelease(&panel(), Qt::LeftButton, {}, QPoint(470, 590));
    EXPECT_FALSE(panel().dragging);
    // After the release, a move with no buttons held must leave the position where the drag ended.
    moveMouse(&panel(), QPoint(300, 300), Qt::NoButton);
    EXPECT_EQ(frame->pos(), start + QPoint(20, -10)) << "moves without a drag do nothing";
}

TEST_F(PanelTest, OnlyTheLeftButtonDragsAndLeavingEndsTheDrag) {
    openWindow();
    // A right press must not start a drag; then a left press does, and a Leave event must end it.
    QTest::mousePress(&panel(), Qt::RightButton, {}, QPoint(450, 600));
    EXPECT_FALSE(panel().dragging);
    QTest::mousePress(&panel(), Qt::LeftButton, {}, QPoint(450, 600));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&panel(), &leave);
    EXPECT_FALSE(panel().dragging);
}

TEST_F(PanelTest, DragsStartOnLabelsAndTheProgressBarAndEndWithTheirRelease) {
    openWindow();
    // The bar is shown first, so the press lands on a visible widget like the three labels.
    panel().progress->show();
    for (QWidget* start : std::initializer_list<QWidget*>{panel().newsTitle, panel().label,
                                                          panel().versionLabel, panel().progress}) {
        SCOPED_TRACE(start->metaObject()->className());
        QTest::mousePress(start, Qt::LeftButton, {}, QPoint(3, 3));
        EXPECT_TRUE(panel().dragging);
        QTest::mouseRelease(start, Qt::LeftButton, {}, QPoint(3, 3));
        EXPECT_FALSE(panel().dragging);
    }
}

TEST_F(PanelTest, PressesOnControlsStartNoDrag) {
    openWindow();
    // The casts give both buttons the common QWidget* type the vector needs.
    const std::vector<QWidget*> controls = {static_cast<QWidget*>(panel().goButton),
                                            static_cast<QWidget*>(panel().xButton)};
    for (QWidget* control : controls) {
        QTest::mousePress(control, Qt::LeftButton, {}, QPoint(3, 3));
        EXPECT_FALSE(panel().dragging);
    }
}

// EXPECT_EXIT runs the block in a child process. If the handler returned instead of exiting with
// status 0, std::abort would end the child abnormally and fail the test.
TEST(InterruptDeathTest, CtrlCEndsTheProcessWithStatusZeroAndNoCrashReport) {
    TemporaryDirectory dir("lks-interrupt-");
    const auto previous = std::filesystem::current_path();
    // The child runs in a fresh directory, so any crash.txt it wrote would appear there.
    std::filesystem::current_path(dir.path());
    EXPECT_EXIT(
        {
            installInterruptHandler();
            std::raise(SIGINT);
            std::abort();
        },
        ::testing::ExitedWithCode(0), "");
    // The working directory is restored before the check, which names the file through dir itself.
    std::filesystem::current_path(previous);
    EXPECT_FALSE(std::filesystem::exists(dir / "crash.txt"));
}

} // namespace
} // namespace lks::testing
