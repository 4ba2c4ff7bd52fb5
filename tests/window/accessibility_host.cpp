// The real launcher window for the screen-reader test (accessibility_test.py), with this
// program playing the launcher's part: it shows the prompt, and when Play posts credentials
// it reports them on standard output (the user name only), announces a status, asks for a
// two-step code and then reports a refusal, as a real login can. Later logins only unlock
// the controls again. Runs until the window is closed.

#include <iostream>
#include <string>
#include <variant>

#include <QTimer>

#include "config/messagetypes.h"
#include "gui/application.h"
#include "gui/frame.h"
#include "launcher/channel.h"
#include "support/local_settings.h"
#include "support/temp_dir.h"

namespace {

using lks::Message;

void report(const std::string& line) {
    std::cout << line << std::endl;
}

Message withText(lks::MessageCode code, std::string text) {
    return Message::record({std::int64_t{code}, std::move(text)});
}

} // namespace

int main(int argc, char** argv) {
    lks::testing::TemporaryDirectory game{"lks-a11y-"};
    lks::testing::LocalSettingsInputs inputs;
    inputs.everyRolePort = lks::testing::unusedLoopbackPort(); // the news host is down
    inputs.gameDirectory = game.path();
    const char* source = std::getenv("LKS_SOURCE_DIR");
    inputs.resourcesBase = source != nullptr ? source : ".";
    lks::testing::installLocalSettings(inputs);

    lks::prepareApplicationAttributes();
    lks::LauncherApplication application(argc, argv);
    lks::MessageChannel launcherToGui;
    lks::MessageChannel guiToLauncher;
    lks::LauncherFrame frame("Larkspire Launcher", launcherToGui, guiToLauncher);
    lks::quitWhenClosed(frame);
    launcherToGui.post(lks::statusMessage("Please enter your username and password."));

    int logins = 0;
    bool awaitingCode = false;
    QTimer launcher;
    launcher.setInterval(50);
    QObject::connect(&launcher, &QTimer::timeout, [&] {
        const std::optional<Message> posted = guiToLauncher.tryTake();
        if (!posted) {
            return;
        }
        if (awaitingCode) {
            awaitingCode = false;
            const bool none =
                !posted->isRecord() && std::holds_alternative<std::monostate>(posted->value());
            report(none ? "two-step answer: none" : "two-step answer: given");
            launcherToGui.post(lks::errorMessage("The account server is resting."));
            return;
        }
        if (!posted->isRecord() || posted->elements().size() != 3) {
            report("unexpected message");
            return;
        }
        const auto& user = std::get<std::string>(posted->elements()[0]);
        report("credentials posted: " + user);
        if (++logins == 1) {
            launcherToGui.post(lks::statusMessage("Checking your account..."));
            launcherToGui.post(lks::progressMessage(40));
            launcherToGui.post(withText(lks::LAUNCHER_REQUEST_TFA, "Enter the code we sent you"));
            awaitingCode = true;
        } else {
            launcherToGui.post(Message::bare(lks::LAUNCHER_ENABLE_CONTROLS));
        }
    });
    launcher.start();
    report("window open");
    return application.exec();
}
