// The settings button and its menu through the real window: the entries, the download limit
// dialog and its value kept across starts, the environment's word over it, the game folder,
// the log folder, and diagnostics that carry no secret of the login they follow.

#include "config/settings.h"

#include <cstdlib>
#include <iostream>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTest>

#include "config/messagetypes.h"
#include "gui/buttons.h"
#include "gui/settingsmenu.h"
#include "gui/usersettings.h"
#include "patcher/verifiedstate.h"
#include "platform/console.h"
#include "platform/logfile.h"
#include "support/files.h"
#include "support/local_settings.h"
#include "windowtestsupport.h"

namespace lks::testing {
namespace {

// Calls `choose` with the settings menu once it is open.
void answerNextMenu(std::function<void(QMenu& menu)> choose) {
    // The menu runs its own event loop, so the answer must come from a timer polling inside that
    // loop every 10 ms. The timer is deleted after it answers once.
    auto* poller = new QTimer;
    poller->setInterval(10);
    QObject::connect(poller, &QTimer::timeout, [poller, choose] {
        // A popup that exists but is not yet shown is skipped, so `choose` never runs on a menu
        // that is still opening.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr || !menu->isVisible()) {
            return;
        }
        // The timer is stopped before `choose` runs, so it cannot answer a later popup as well.
        // deleteLater defers the deletion, because this code is still running inside the timer's
        // own signal.
        poller->stop();
        poller->deleteLater();
        choose(*menu);
    });
    poller->start();
}

// Matches the entry text exactly. A missing entry fails the test but returns null, so the caller
// can close the menu instead of dereferencing nothing.
QAction* entry(QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions()) {
        if (action->text() == text) {
            return action;
        }
    }
    ADD_FAILURE() << "no entry " << text.toStdString();
    return nullptr;
}

// Opens the menu with the settings button and clicks the entry, as the player does.
void chooseFromSettingsMenu(LauncherPanel& panel, const QString& text) {
    // `chosen` is set whether or not the entry was found, so the wait below ends either way.
    // Closing the menu on a miss lets the menu's loop return.
    bool chosen = false;
    answerNextMenu([&](QMenu& menu) {
        QAction* action = entry(menu, text);
        if (action != nullptr) {
            QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(action).center());
        } else {
            menu.close();
        }
        chosen = true;
    });
    // The click opens the menu, and the menu's loop runs the poller. The wait afterwards lets the
    // clicked action finish its work before the test checks anything.
    QTest::mouseClick(panel.settingsButton, Qt::LeftButton);
    EXPECT_TRUE(runEventLoopUntil([&] { return chosen; }));
}

class SettingsMenuTest : public WindowTest {
protected:
    // Each test gets its own XDG_CONFIG_HOME, so the launcher.ini written by the limit dialog
    // lands in a temporary folder. The chosen rate is cleared so that a limit set by an earlier
    // test does not carry over.
    SettingsMenuTest() {
        config.emplace("lks-config-");
        previousConfig = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
        setenv("XDG_CONFIG_HOME", config->path().c_str(), 1);
        clearChosenDownloadRate();
    }
    ~SettingsMenuTest() override {
        // The window is destroyed while the temporary config is still in place. The chosen rate is
        // cleared again so the next test starts with no limit.
        frame.reset();
        clearChosenDownloadRate();
        setenv("XDG_CONFIG_HOME", previousConfig.c_str(), 1);
    }

    // Sets the limit through the menu and the dialog; returns the dialog's label.
    QString setLimitThroughTheWindow(std::optional<double> megabytesPerSecond,
                                     double* shown = nullptr) {
        // The answer runs inside the dialog's exec. `label` gets the title and the label text
        // joined by "|", and `shown` gets the value the dialog offered. A value is typed in and
        // accepted, while nullopt cancels.
        QString label;
        answerNextDialog([&, megabytesPerSecond](QWidget* dialog) {
            auto* input = qobject_cast<QInputDialog*>(dialog);
            ASSERT_NE(input, nullptr);
            label = input->windowTitle() + "|" + input->labelText();
            if (shown != nullptr) {
                *shown = input->doubleValue();
            }
            if (megabytesPerSecond) {
                input->setDoubleValue(*megabytesPerSecond);
                input->accept();
            } else {
                input->reject();
            }
        });
        chooseFromSettingsMenu(panel(), QString::fromUtf8(kLimitDownloadSpeedEntry));
        return label;
    }

    std::optional<TemporaryDirectory> config;
    std::string previousConfig;
};

TEST_F(SettingsMenuTest, ButtonSitsBesideMinimiseWithItsThreeImagesAndItsName) {
    openWindow();
    SettingsButton* button = panel().settingsButton;
    ASSERT_NE(button, nullptr);
    // The button's place and size are fixed pixels. A different cacheKey proves that hover loads a
    // pixmap of its own rather than reusing the normal one.
    EXPECT_EQ(button->pos(), QPoint(630, 49));
    EXPECT_EQ(button->size(), QSize(34, 34));
    EXPECT_FALSE(button->normalImage().isNull());
    EXPECT_FALSE(button->hoverImage().isNull());
    EXPECT_FALSE(button->depressedImage().isNull());
    EXPECT_NE(button->hoverImage().cacheKey(), button->normalImage().cacheKey());
    EXPECT_EQ(button->accessibleName(), "Settings");
    EXPECT_FALSE(button->geometry().intersects(panel().mButton->geometry()));
}

TEST_F(SettingsMenuTest, MenuOffersItsEntries) {
    openWindow();
    QStringList texts;
    answerNextMenu([&](QMenu& menu) {
        for (const QAction* action : menu.actions()) {
            texts << action->text();
        }
        menu.close();
    });
    QTest::mouseClick(panel().settingsButton, Qt::LeftButton);
    ASSERT_TRUE(runEventLoopUntil([&] { return !texts.isEmpty(); }));
    // The order is checked as well as the texts. The first entry ends in a Unicode ellipsis, not
    // three dots.
    EXPECT_EQ(texts,
              (QStringList{QString::fromUtf8("Limit download speed\u2026"), "Open game folder",
                           "Copy diagnostics", "Verify game files", "Open log folder"}));
}

TEST_F(SettingsMenuTest, ChosenLimitReachesThePatchRunAndIsKeptAcrossStarts) {
    openWindow();
    EXPECT_EQ(downloadRateForNextRun(), 0u) << "no limit until the player sets one";
    const QString label = setLimitThroughTheWindow(2.5);
    EXPECT_TRUE(label.startsWith("Download speed|")) << label.toStdString();
    EXPECT_TRUE(label.contains("MB/s")) << label.toStdString();
    // The dialog works in decimal megabytes: 2.5 becomes 2.5 × 1,000,000 = 2,500,000 bytes per
    // second, stored as maxBytesPerSecond in larkspire/launcher.ini.
    EXPECT_EQ(downloadRateForNextRun(), 2'500'000u);
    const std::string file = readFile(config->path() / "larkspire" / "launcher.ini");
    EXPECT_NE(file.find("maxBytesPerSecond=2500000"), std::string::npos) << file;

    // The next start reads it back, and the dialog offers it; a cancel changes nothing.
    frame.reset();
    // Destroying the window and clearing the rate kept in the process stands for a restart. The
    // 2,500,000 seen afterwards can only have come from launcher.ini.
    clearChosenDownloadRate();
    openWindow();
    EXPECT_EQ(downloadRateForNextRun(), 2'500'000u);
    double shown = -1;
    // Even a cancelled dialog reports what it offered: the stored 2,500,000 comes back as 2.5.
    setLimitThroughTheWindow(std::nullopt, &shown);
    EXPECT_DOUBLE_EQ(shown, 2.5);
    EXPECT_EQ(downloadRateForNextRun(), 2'500'000u);

    // 0 is no limit.
    setLimitThroughTheWindow(0);
    EXPECT_EQ(downloadRateForNextRun(), 0u);
    EXPECT_EQ(savedDownloadRate(), std::optional<std::uint64_t>(0));
}

TEST_F(SettingsMenuTest, EnvironmentLimitHoldsForThisStartOverTheChoice) {
    // Each row gives the variable's value, whether it overrides, and the rate the run uses after
    // the player picks 3 MB/s. For example, "1000000" wins with 1,000,000, while "-1" is not read
    // as a limit, so the run uses the choice of 3,000,000.
    struct Row {
        const char* environment;
        bool overrides;
        std::uint64_t rate;
    };
    // A malformed value ("2MB") is ignored: the player's choice holds, not "no limit".
    for (const Row& row :
         {Row{"1000000", true, 1'000'000}, Row{"0", true, 0}, Row{"", false, 3'000'000},
          Row{"2MB", false, 3'000'000}, Row{"-1", false, 3'000'000}}) {
        SCOPED_TRACE(row.environment);
        // Only the two fields computeSettings derives from the variable are copied into the
        // window's settings. The rest of this test's settings stay as installed.
        SettingsInputs inputs = processSettingsInputs();
        inputs.maxDownloadRate = row.environment;
        const Settings computed = computeSettings(inputs);
        EXPECT_EQ(computed.downloadRateFromEnvironment, row.overrides);

        // The window is rebuilt for each row, so every row starts from a fresh panel.
        openWindow();
        Settings current = settings();
        current.maxDownloadRate = computed.maxDownloadRate;
        current.downloadRateFromEnvironment = computed.downloadRateFromEnvironment;
        installSettings(current);
        const QString label = setLimitThroughTheWindow(3.0);
        EXPECT_EQ(downloadRateForNextRun(), row.rate);
        // The dialog names the variable only in the rows where it decides the limit. In every row
        // the player's 3,000,000 is still saved.
        EXPECT_EQ(label.contains("LKS_MAX_DOWNLOAD_RATE"), row.overrides) << label.toStdString();
        EXPECT_EQ(savedDownloadRate(), std::optional<std::uint64_t>(3'000'000))
            << "the choice is kept for the starts without the variable";
    }
}

// The settings file cannot be written (a file stands where its folder belongs, which root
// cannot write through either): the limit holds for this run and the player is told.
TEST_F(SettingsMenuTest, ALimitThatCannotBeKeptIsAppliedAndTheDialogSaysSo) {
    // A plain file named larkspire sits where the folder holding launcher.ini must go, so saving
    // fails.
    writeFile(config->path() / "larkspire", "not a folder");
    openWindow();
    QString warning;
    answerNextDialog([&](QWidget* dialog) {
        auto* input = qobject_cast<QInputDialog*>(dialog);
        ASSERT_NE(input, nullptr);
        // The message-box answer is armed inside the input dialog's answer, before accept, because
        // accepting the input dialog is what opens the warning. Only its text is kept.
        pressInNextMessageBox(QMessageBox::Ok, nullptr, &warning);
        input->setDoubleValue(1.5);
        input->accept();
    });
    chooseFromSettingsMenu(panel(), QString::fromUtf8(kLimitDownloadSpeedEntry));
    ASSERT_TRUE(runEventLoopUntil([&] { return !warning.isEmpty(); }));
    EXPECT_TRUE(warning.contains("could not be kept")) << warning.toStdString();
    EXPECT_TRUE(warning.contains(userSettingsFile())) << warning.toStdString();
    // The limit takes effect for this run even though it could not be saved: 1.5 becomes
    // 1,500,000.
    EXPECT_EQ(downloadRateForNextRun(), 1'500'000u);
}

TEST_F(SettingsMenuTest, OpenGameFolderOpensTheGameFolderItself) {
    openWindow();
    // A folder name with a space, '#', '%' and non-ASCII letters survives the trip.
    const std::filesystem::path folder = game.path() / "Lark spire #1 %20 \xc3\xa9t\xc3\xa9";
    std::filesystem::create_directories(folder);
    Settings current = settings();
    current.installDirectory = folder.string();
    installSettings(current);
    chooseFromSettingsMenu(panel(), "Open game folder");
    // The fixture's browser opener only records the address, so nothing is launched.
    ASSERT_EQ(openedAddresses.size(), 1u);
    EXPECT_TRUE(openedAddresses[0].isLocalFile());
    EXPECT_EQ(openedAddresses[0].toLocalFile().toStdString(), folder.string());
}

TEST_F(SettingsMenuTest, VerifyGameFilesMakesTheNextRunHashEveryFile) {
    openWindow();
    // XDG_STATE_HOME points at a temporary folder so the verified-state record is written there.
    // The old value is put back at the end of the test.
    const TemporaryDirectory state("lks-state-");
    const char* before = std::getenv("XDG_STATE_HOME");
    const std::string previousState = before ? before : "";
    setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    const std::filesystem::path folder = game.path() / "Lark spire #1";
    std::filesystem::create_directories(folder);
    Settings current = settings();
    current.installDirectory = folder.string();
    installSettings(current);
    // The record of a run that checked the folder; the next one would trust it.
    const std::filesystem::path record =
        VerifiedState::recordPathFor(folder, state.path() / "larkspire");
    // Saving a record for the folder stands for an earlier run that hashed it. Choosing the entry
    // must delete exactly this file.
    VerifiedState(folder, state.path() / "larkspire").save();
    ASSERT_TRUE(std::filesystem::exists(record));

    chooseFromSettingsMenu(panel(), "Verify game files");
    EXPECT_FALSE(std::filesystem::exists(record));
    if (before) {
        setenv("XDG_STATE_HOME", previousState.c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
}

TEST_F(SettingsMenuTest, OpenLogFolderOpensTheFolderOfTheLogFile) {
    const std::filesystem::path folder = game.path() / "state #1 \xc3\xa9t\xc3\xa9" / "larkspire";
    // The log file is started before the window opens. Stop's destructor ends the log file when
    // the test returns, early or not.
    ASSERT_TRUE(startLogFile(folder));
    struct Stop {
        ~Stop() { stopLogFile(); }
    } stop;
    openWindow();
    chooseFromSettingsMenu(panel(), "Open log folder");
    ASSERT_EQ(openedAddresses.size(), 1u);
    EXPECT_TRUE(openedAddresses[0].isLocalFile());
    // The opened address is the folder passed to startLogFile, not the launcher.log inside it.
    EXPECT_EQ(openedAddresses[0].toLocalFile().toStdString(), folder.string());
}

// A login as the window meets it: a password typed and sent, a two-step code answered, then
// the saved account's cookie shown in the password box. Each of them also slips into the
// output, once on each stream, as a careless line elsewhere would write it: neither the
// copied diagnostics nor the log file may show any of them.
TEST_F(SettingsMenuTest, DiagnosticsAfterALoginCarryTheFactsAndNoSecret) {
    const std::filesystem::path state = game.path() / "state" / "larkspire";
    ASSERT_TRUE(startLogFile(state));
    struct Stop {
        ~Stop() { stopLogFile(); }
    } stop;
    openWindow();
    const std::string password = "hunter2-Secret";
    const std::string code = "246810";
    const std::string cookie = "c0ffee-cookie-5f3a9b";
    // This plain line is written before the login, and the copied diagnostics are expected to keep
    // it word for word.
    writeLine("Obtaining available mirrors...");

    panel().ubox->setEditText("player");
    panel().pbox->setFocus();
    QTest::keyClicks(panel().pbox, QString::fromStdString(password));
    QTest::keyClick(panel().pbox, Qt::Key_Return);
    ASSERT_TRUE(storeSettled());
    // Taking the posted login out of the channel leaves it empty, so the wait below notices only
    // the two-step code the window sends.
    ASSERT_TRUE(guiToLauncher.tryTake().has_value()) << "the login was posted";
    // The answer is armed before the request is posted, because the request is what opens the code
    // dialog.
    answerNextDialog([&](QWidget* dialog) {
        auto* input = qobject_cast<QInputDialog*>(dialog);
        input->setTextValue(QString::fromStdString(code));
        input->accept();
    });
    // The request is a record holding the message type and the prompt text. The window's reply
    // goes out on guiToLauncher.
    launcherToGui.post(Message::record({std::int64_t{LAUNCHER_REQUEST_TFA}, std::string("Code")}));
    ASSERT_TRUE(runEventLoopUntil([&] { return !guiToLauncher.empty(); }));
    launcherToGui.post(
        Message::record({std::int64_t{LAUNCHER_SAVE_USER}, std::string("player"), cookie}));
    // The wait needs the cookie in the password box and every store call answered, so the store
    // has seen the saved account.
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return panel().pbox->text().toStdString() == cookie && storeSettled(); }));
    // Each secret goes once through writeLine and once straight to std::cerr. The diagnostics and
    // the log must mask both copies.
    for (const std::string& secret : {password, code, cookie}) {
        writeLine("Sent " + secret + " to the account server");
        std::cerr << "Sent " << secret << " to the account server" << std::endl;
    }
    // The box shows something else by the time the player copies.
    panel().pbox->setText("typed later");

    // By now the password box holds other text, yet all three secrets are expected to be hidden.
    // The clipboard is cleared first, so stale text cannot pass the checks.
    QGuiApplication::clipboard()->clear();
    chooseFromSettingsMenu(panel(), "Copy diagnostics");
    const std::string copied = QGuiApplication::clipboard()->text().toStdString();
    for (const std::string& fact :
         {std::string("Larkspire Launcher 1.5.4"), std::string("Platform: linux2"),
          std::string("Settings profile: local"),
          std::string("Credential store: libsecret (in use)"),
          "Game folder: " + settings().installDirectory,
          "Log file: " + (state / "launcher.log").string(),
          std::string("Obtaining available mirrors..."),
          std::string("Sent [hidden] to the account server")}) {
        EXPECT_NE(copied.find(fact), std::string::npos) << fact << " in\n" << copied;
    }
    // The log file is checked as well as the clipboard. The masked line must be in it, and no
    // secret may be.
    const std::string logged = readFile(state / "launcher.log");
    EXPECT_NE(logged.find("Sent [hidden] to the account server"), std::string::npos) << logged;
    for (const std::string& secret : {password, code, cookie}) {
        EXPECT_EQ(copied.find(secret), std::string::npos) << secret << " leaked into\n" << copied;
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " leaked into\n" << logged;
    }
}

TEST(DiagnosticsText, KeepsTheLastLinesOfOutputAndHidesWhatTheWindowHolds) {
    for (int i = 0; i < 250; ++i) {
        writeLine("line " + std::to_string(i));
    }
    writeLine("a line that somehow holds s3cret-value");
    // The argument is the text the window holds. Each place it appears in the output becomes
    // "[hidden]".
    const std::string text = diagnosticsText("s3cret-value");
    EXPECT_EQ(text.find("line 50\n"), std::string::npos) << "older than the last 200";
    EXPECT_NE(text.find("line 249\n"), std::string::npos);
    EXPECT_EQ(text.find("s3cret-value"), std::string::npos);
    EXPECT_NE(text.find("holds [hidden]"), std::string::npos);
}

} // namespace
} // namespace lks::testing
