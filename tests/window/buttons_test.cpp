// The image buttons: which image shows when, what counts as a click, and what each button does.

#include "gui/buttons.h"

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>

#include "windowtestsupport.h"

namespace lks::testing {
namespace {

// Overrides Clicked to count instead of acting, so each test sees how many clicks the press and
// release handling produced.
class CountingButton : public ImageButton {
public:
    CountingButton(LauncherPanel& owner, const QString& folder) : ImageButton(owner, folder) {}
    void Clicked() override { ++clicks; }
    int clicks = 0;
};

enum class Shown { Normal, Hover, Depressed };

// Identifies the shown image by comparing the pixmap's cache key with the hover image first, then
// the depressed image. Anything else must be the normal image, and the EXPECT reports a pixmap
// that matches none of the three.
Shown shownImage(const ImageButton& button) {
    const qint64 key = button.pixmap(Qt::ReturnByValue).cacheKey();
    if (key == button.hoverImage().cacheKey()) {
        return Shown::Hover;
    }
    if (key == button.depressedImage().cacheKey()) {
        return Shown::Depressed;
    }
    EXPECT_EQ(key, button.normalImage().cacheKey());
    return Shown::Normal;
}

// Sends the event straight to the widget, so the hover state changes without a real pointer
// moving.
void enter(QWidget* widget) {
    QEvent event(QEvent::Enter);
    QApplication::sendEvent(widget, &event);
}

void leave(QWidget* widget) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(widget, &event);
}

// kInside lies within any button; kOutside has negative coordinates, so it is outside every
// widget's rectangle.
const QPoint kInside(5, 5);
const QPoint kOutside(-40, -40);

// One row gives the action to drive the button, then the expected image, click count and
// depressedNow() afterwards.
struct ButtonCase {
    const char* name;
    std::function<void(CountingButton&)> act;
    Shown shown;
    int clicks;
    bool depressed;
};

class ImageButtonTest : public WindowTest, public ::testing::WithParamInterface<ButtonCase> {};

// Each row gets its own window and a fresh button, so no state carries over between rows.
TEST_P(ImageButtonTest, ShowsTheRightImageAndClicksOnRelease) {
    openWindow();
    CountingButton button(panel(), "GoButton");
    button.show();
    GetParam().act(button);
    EXPECT_EQ(shownImage(button), GetParam().shown);
    EXPECT_EQ(button.clicks, GetParam().clicks);
    EXPECT_EQ(button.depressedNow(), GetParam().depressed);
}

// The final lambda turns each row's name into the test's name suffix.
INSTANTIATE_TEST_SUITE_P(
    States, ImageButtonTest,
    ::testing::Values(
        ButtonCase{"Hover", [](CountingButton& b) { enter(&b); }, Shown::Hover, 0, false},
        ButtonCase{"HoverThenLeave",
                   [](CountingButton& b) {
                       enter(&b);
                       leave(&b);
                   },
                   Shown::Normal, 0, false},
        ButtonCase{"Press",
                   [](CountingButton& b) {
                       enter(&b);
                       QTest::mousePress(&b, Qt::LeftButton, {}, kInside);
                   },
                   Shown::Depressed, 0, true},
        ButtonCase{"ClickInside",
                   [](CountingButton& b) {
                       enter(&b);
                       QTest::mouseClick(&b, Qt::LeftButton, {}, kInside);
                   },
                   Shown::Hover, 1, false},
        ButtonCase{"ReleaseAfterLeavingStillClicks",
                   [](CountingButton& b) {
                       enter(&b);
                       // The button is pressed inside, the pointer leaves, and the button is
                       // released outside. That still counts as a click, and the normal image
                       // shows because the pointer is gone.
                       QTest::mousePress(&b, Qt::LeftButton, {}, kInside);
                       leave(&b);
                       QTest::mouseRelease(&b, Qt::LeftButton, {}, kOutside);
                   },
                   Shown::Normal, 1, false},
        ButtonCase{"RightButtonClicks",
                   [](CountingButton& b) { QTest::mouseClick(&b, Qt::RightButton, {}, kInside); },
                   Shown::Normal, 1, false},
        ButtonCase{"MiddleButtonClicks",
                   [](CountingButton& b) { QTest::mouseClick(&b, Qt::MiddleButton, {}, kInside); },
                   Shown::Normal, 1, false},
        ButtonCase{"DisabledShowsNoHoverAndDoesNotClick",
                   [](CountingButton& b) {
                       // enabled is the button's own member, which these rows set directly. The
                       // press while disabled must not show the depressed image, as checked before
                       // the release.
                       b.enabled = false;
                       enter(&b);
                       QTest::mousePress(&b, Qt::LeftButton, {}, kInside);
                       EXPECT_EQ(shownImage(b), Shown::Normal);
                       QTest::mouseRelease(&b, Qt::LeftButton, {}, kInside);
                   },
                   Shown::Normal, 0, false},
        ButtonCase{"DisabledBetweenPressAndReleaseKeepsDepressedFlag",
                   [](CountingButton& b) {
                       // The press happens while enabled and sets the depressed flag. The release
                       // while disabled neither clicks nor clears it, so the flag stays true and
                       // even a later hover shows only the normal image.
                       QTest::mousePress(&b, Qt::LeftButton, {}, kInside);
                       b.enabled = false;
                       QTest::mouseRelease(&b, Qt::LeftButton, {}, kInside);
                       b.enabled = true;
                       enter(&b); // no hover image until an enabled press and release
                   },
                   Shown::Normal, 0, true}),
    [](const ::testing::TestParamInfo<ButtonCase>& row) { return std::string(row.param.name); });

// Only normal.png, 20 by 10, exists under resources/Partial. resourcesBase is pointed at it before
// openWindow so the panel loads from there.
TEST_F(WindowTest, MissingHoverAndDepressedImagesKeepTheNormalOne) {
    TemporaryDirectory resources("lks-partial-art-");
    std::filesystem::create_directories(resources / "resources/Partial");
    QImage image(20, 10, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString((resources / "resources/Partial/normal.png"))));
    resourcesBase = resources.path().string();
    openWindow();
    CountingButton button(panel(), "Partial");
    // The button takes the size of its normal image.
    EXPECT_EQ(button.size(), QSize(20, 10));
    enter(&button);
    EXPECT_EQ(button.pixmap(Qt::ReturnByValue).cacheKey(), button.normalImage().cacheKey());
    QTest::mousePress(&button, Qt::LeftButton, {}, kInside);
    EXPECT_EQ(button.pixmap(Qt::ReturnByValue).cacheKey(), button.normalImage().cacheKey());
    QTest::mouseRelease(&button, Qt::LeftButton, {}, kInside);
    // The click still counts without the other images.
    EXPECT_EQ(button.clicks, 1);
}

// The record's field order is user name, password, remember-me flag.
Message credentials(const std::string& user, const std::string& password, bool remember) {
    return Message::record({user, password, remember});
}

TEST_F(WindowTest, GoPostsTheCredentialsOnceAndLocksTheLoginControls) {
    openWindow();
    // The spaces around the name are kept: the posted credentials carry " player one " unchanged.
    panel().ubox->setEditText(" player one ");
    panel().pbox->setText("hunter2");
    // What Qt delivers for a double click: press, release, double-click press, release.
    QTest::mouseClick(panel().goButton, Qt::LeftButton, {}, kInside);
    QMouseEvent doubleClick(QEvent::MouseButtonDblClick, kInside,
                            panel().goButton->mapToGlobal(kInside), Qt::LeftButton, Qt::LeftButton,
                            Qt::NoModifier);
    QApplication::sendEvent(panel().goButton, &doubleClick);
    // The first click already locked Play, so the double-click press shows no depressed image.
    EXPECT_EQ(shownImage(*panel().goButton), Shown::Normal) << "disabled: no depressed image";
    QTest::mouseRelease(panel().goButton, Qt::LeftButton, {}, kInside);
    // The name's cookie is looked up first, off the window thread.
    ASSERT_TRUE(storeSettled());
    ASSERT_EQ(guiToLauncher.size(), 1U) << "a double click posts once";
    EXPECT_EQ(*guiToLauncher.tryTake(), credentials(" player one ", "hunter2", false));
    EXPECT_FALSE(panel().ubox->isEnabled());
    EXPECT_FALSE(panel().pbox->isEnabled());
    EXPECT_FALSE(panel().goButton->enabled);
    // Only the name, password and Play are locked; the remember-me box stays usable.
    EXPECT_TRUE(panel().rememberMe->isEnabled());
}

TEST_F(WindowTest, EnterInEitherBoxPostsLikeTheGoButton) {
    openWindow();
    panel().rememberMe->setCheckState(Qt::Checked);
    panel().pbox->setText("secret");
    panel().ubox->setEditText("");
    QTest::keyClick(panel().pbox, Qt::Key_Return);
    // Enter posts even with an empty user name, and the checked box sends remember as true.
    EXPECT_EQ(*guiToLauncher.tryTake(), credentials("", "secret", true));

    // Unlocks the boxes the first post locked before trying Enter in the name box.
    panel().SetLoginControlsEditable(true);
    panel().ubox->lineEdit()->setText("lark");
    QTest::keyClick(panel().ubox->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(storeSettled());
    EXPECT_EQ(guiToLauncher.tryTake(), credentials("lark", "secret", true));
    // Exactly one message came from the second Enter.
    EXPECT_TRUE(guiToLauncher.empty());
}

TEST_F(WindowTest, MinimiseShowsTheNormalImageAndMinimises) {
    openWindow();
    enter(panel().mButton);
    QTest::mouseClick(panel().mButton, Qt::LeftButton, {}, kInside);
    // Clicking minimise leaves no hover image behind.
    EXPECT_EQ(shownImage(*panel().mButton), Shown::Normal);
    EXPECT_EQ(frame->windowState(), Qt::WindowMinimized);
}

TEST_F(WindowTest, CloseButtonClosesTheWindow) {
    openWindow();
    QTest::mouseClick(panel().xButton, Qt::LeftButton, {}, kInside);
    EXPECT_FALSE(frame->isVisible());
}

} // namespace
} // namespace lks::testing
