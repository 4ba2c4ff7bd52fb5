// The window for players without a mouse or with a screen reader, inside the process: the
// roles and names Qt's accessibility layer hands to AT-SPI, the Tab order, Space and Enter
// on the image buttons, and the focus mark. The same seen from outside, through AT-SPI, is
// accessibility_test.py.

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>

#include "gui/buttons.h"
#include "gui/newsview.h"
#include "windowtestsupport.h"

namespace lks::testing {
namespace {

// Keyboard focus and key events only reach the active window, so openActiveWindow waits until Qt
// reports the frame active.
class KeyboardTest : public WindowTest {
protected:
    void openActiveWindow() {
        openWindow();
        QApplication::setActiveWindow(frame.get());
        ASSERT_TRUE(runEventLoopUntil([&] { return frame->isActiveWindow(); }));
    }
};

// member names the row in the failure trace; role and name are what the accessibility layer must
// report for the widget.
struct RoleRow {
    const char* member;
    QWidget* widget;
    QAccessible::Role role;
    QString name;
};

TEST_F(KeyboardTest, EveryControlHasItsRoleAndName) {
    openWindow();
    LauncherPanel& p = panel();
    // The status label's accessible name is its current text, so the expected name changes with
    // the status.
    p.SetStatusLabel("Fetching the mirror list...");
    const std::vector<RoleRow> rows = {
        {"xButton", p.xButton, QAccessible::Button, "Close"},
        {"mButton", p.mButton, QAccessible::Button, "Minimize"},
        {"goButton", p.goButton, QAccessible::Button, "Play"},
        {"settingsButton", p.settingsButton, QAccessible::Button, "Settings"},
        {"ubox", p.ubox, QAccessible::ComboBox, "User name"},
        {"pbox", p.pbox, QAccessible::EditableText, "Password"},
        {"rememberMe", p.rememberMe, QAccessible::CheckBox, "Remember Me"},
        {"label", p.label, QAccessible::StaticText, "Fetching the mirror list..."},
        {"progress", p.progress, QAccessible::ProgressBar, "Progress"},
        {"news", p.news, QAccessible::Document, "News"},
    };
    for (const RoleRow& row : rows) {
        SCOPED_TRACE(row.member);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(row.widget);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), row.role);
        EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), row.name.toStdString());
    }
    // The password box must also flag itself as a password edit. The label's description "Status"
    // tells the screen reader what the changing text is.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(p.pbox)->state().passwordEdit);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(p.label)->text(QAccessible::Description),
              "Status");
    // The news must expose its text through the text interface, not only as rendered HTML.
    p.news->setHtml("<h2>Harbour opens</h2><p>Sail at dawn.</p>");
    QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(p.news)->textInterface();
    ASSERT_NE(text, nullptr) << "the news can be read out";
    EXPECT_TRUE(text->text(0, text->characterCount()).contains("Sail at dawn."));
}

TEST_F(KeyboardTest, PressActionClicksOnlyWhileTheButtonIsEnabled) {
    openWindow();
    panel().ubox->setEditText("player");
    QAccessibleInterface* play = QAccessible::queryAccessibleInterface(panel().goButton);
    QAccessibleActionInterface* actions = play->actionInterface();
    ASSERT_NE(actions, nullptr);
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // The press action must go through the same path as a click: it posts the credentials once the
    // cookie lookup settles.
    actions->doAction(QAccessibleActionInterface::pressAction());
    // The name's cookie is looked up first, off the window thread.
    ASSERT_TRUE(storeSettled());
    const std::optional<Message> posted = guiToLauncher.tryTake();
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(std::get<std::string>(posted->elements()[0]), "player");
    EXPECT_TRUE(play->state().disabled) << "locked while the login runs";
    // The second press comes while the controls are locked and must post nothing.
    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(guiToLauncher.empty());
}

TEST_F(KeyboardTest, TabGoesThroughUserNamePasswordRememberMeAndPlay) {
    openActiveWindow();
    panel().ubox->lineEdit()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(runEventLoopUntil([&] { return panel().ubox->hasFocus(); }));
    // Records the starting stop, then three Tabs give four stops in all.
    std::vector<QWidget*> order{QApplication::focusWidget()};
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order.push_back(QApplication::focusWidget());
    }
    const std::vector<QWidget*> expected{panel().ubox->lineEdit(), panel().pbox, panel().rememberMe,
                                         panel().goButton};
    // The first stop may be the combo box, its line edit or a widget proxying to it, so it is
    // checked loosely. Only stops 1 to 3 must match exactly.
    EXPECT_EQ(order[0]->focusProxy() == panel().ubox || order[0] == panel().ubox ||
                  order[0] == panel().ubox->lineEdit(),
              true);
    for (std::size_t i = 1; i < expected.size(); ++i) {
        EXPECT_EQ(order[i], expected[i]) << "stop " << i;
    }
}

TEST_F(KeyboardTest, SpaceOrEnterOnAFocusedButtonClicksIt) {
    // Each key gets a fresh window, because the first press locks Play and would swallow the next
    // key's test.
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key);
        openActiveWindow();
        panel().goButton->setFocus(Qt::TabFocusReason);
        QTest::keyClick(panel().goButton, key);
        ASSERT_TRUE(storeSettled());
        EXPECT_TRUE(guiToLauncher.tryTake().has_value());
        // The key press locks Play; the second key must then post nothing.
        EXPECT_FALSE(panel().goButton->enabled);
        QTest::keyClick(panel().goButton, key);
        EXPECT_TRUE(guiToLauncher.empty()) << "nothing while the controls are locked";
    }
}

TEST_F(KeyboardTest, MouseLeavesTheFocusAndTheFocusedButtonShowsAMark) {
    openActiveWindow();
    // Clicking minimise must not take keyboard focus. The window is then restored and reactivated,
    // since the click minimised it.
    QTest::mouseClick(panel().mButton, Qt::LeftButton);
    EXPECT_FALSE(panel().mButton->hasFocus()) << "a click does not move the keyboard's focus";
    frame->showNormal();
    QApplication::setActiveWindow(frame.get());

    ImageButton* play = panel().goButton;
    const QImage unfocused = play->grab().toImage();
    play->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(runEventLoopUntil([&] { return play->hasFocus(); }));
    const QImage focused = play->grab().toImage();
    ASSERT_EQ(focused.size(), unfocused.size());
    int changed = 0;
    for (int y = 0; y < focused.height(); ++y) {
        for (int x = 0; x < focused.width(); ++x) {
            // The comparison adds 1 for each pixel that differs between the focused and unfocused
            // grabs.
            changed += focused.pixel(x, y) != unfocused.pixel(x, y);
        }
    }
    // Over 100 differing pixels count as a visible mark.
    EXPECT_GT(changed, 100) << "a ring around the button";
    // The mark keeps to the rim: the middle of the button looks as before.
    EXPECT_EQ(focused.pixel(focused.width() / 2, focused.height() / 2),
              unfocused.pixel(unfocused.width() / 2, unfocused.height() / 2));
}

} // namespace
} // namespace lks::testing
