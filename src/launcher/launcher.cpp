// The launcher object, its transition table, and the states around the login: waiting for
// credentials, the game update and Off.

#include "launcher/launcher.h"

#include <atomic>
#include <memory>
#include <stdexcept>

#include "config/localizer.h"
#include "config/settings.h"
#include "patcher/Patcher.h"
#include "patcher/downloadmeter.h"
#include "platform/console.h"
#include "platform/crashreport.h"
#include "platform/thread.h"

namespace lks {
namespace {

using namespace std::chrono_literals;

Credentials credentialsFrom(const Message& message) {
    if (!message.isRecord() || message.elements().size() != 3 ||
        !std::holds_alternative<std::string>(message.elements()[0]) ||
        !std::holds_alternative<std::string>(message.elements()[1]) ||
        !std::holds_alternative<bool>(message.elements()[2])) {
        // The message's content is left out on purpose: it may hold a password.
        throw std::invalid_argument("Expected the credentials record (user name, password, "
                                    "remember-me) from the window");
    }
    const Message::Record& record = message.elements();
    return Credentials{std::get<std::string>(record[0]), std::get<std::string>(record[1]),
                       std::get<bool>(record[2])};
}

} // namespace

const http::Headers& HEADERS() {
    static const http::Headers headers{
        {"Content-type", "application/x-www-form-urlencoded"},
        {"User-Agent", "Quaylet/" + settings().Version + " (" + getPlatform() + ")"},
    };
    return headers;
}

LKSLauncher::LKSLauncher(MessageChannel& inputChannel, MessageChannel& outputChannel)
    : input(inputChannel), output(outputChannel), version(settings().Version) {
    transitions = TransitionTable{
        {"Off", {"Off", "CheckForUpdates", "LaunchGame"}},
        {"CheckForUpdates", {"GetCredentials", "Off"}},
        {"GetCredentials", {"Patch", "Off"}},
        {"Patch", {"SubmitCredentials", "Off"}},
        {"SubmitCredentials", {"LoginResponse", "RememberMeLogin", "Off"}},
        {"RememberMeLogin", {"LaunchGame", "GetCredentials", "Off"}},
        {"LoginResponse", {"GetCredentials", "GetTFACode", "Delayed", "LaunchGame", "Off"}},
        {"GetTFACode", {"SubmitTFACode", "GetCredentials", "Off"}},
        {"SubmitTFACode", {"LoginResponse", "Off"}},
        {"Delayed", {"CheckQueue", "Off"}},
        {"CheckQueue", {"LoginResponse", "Off"}},
        {"LaunchGame", {"GetCredentials", "Off"}},
    };
    defineStates();

    // Both are derived here, in the directory the launcher was started in.
    (void)HEADERS();
    const Settings& s = settings();
    if (!s.installDirectory.empty()) {
        gameDirectory_ = s.installDirectory;
    } else {
        gameDirectory_ =
            std::filesystem::absolute(s.PatcherBaseDir.empty() ? "." : s.PatcherBaseDir);
    }
}

void LKSLauncher::defineStates() {
    defineState("CheckForUpdates", [this](const StateArgs&) { enterCheckForUpdates(); });
    defineState("GetCredentials", [this](const StateArgs&) { enterGetCredentials(); });
    defineState(
        "Patch", [this](const StateArgs&) { enterPatch(); }, [this] { exitPatch(); });
    defineState("SubmitCredentials",
                [this](const StateArgs& args) { enterSubmitCredentials(args); });
    defineState("RememberMeLogin", [this](const StateArgs&) { enterRememberMeLogin(); });
    defineState("LoginResponse", [this](const StateArgs&) { enterLoginResponse(); });
    defineState("GetTFACode", [this](const StateArgs&) { enterGetTFACode(); });
    defineState("SubmitTFACode", [this](const StateArgs&) { enterSubmitTFACode(); });
    defineState("Delayed", [this](const StateArgs& args) { enterDelayed(args); });
    defineState("CheckQueue", [this](const StateArgs&) { enterCheckQueue(); });
    defineState("LaunchGame", [this](const StateArgs&) { enterLaunchGame(); });
}

void LKSLauncher::sendOutput(Message message) {
    output.post(std::move(message));
}

void LKSLauncher::start() {
    sendOutput(statusMessage(""));
    request("CheckForUpdates");
}

// The file count and the percentage of one report go out together or not at all: a test of
// its own for each would let the count always fill the channel and starve the progress bar.
// The patch run calls the two one after the other on its own thread.
void LKSLauncher::updateFile(const std::string& text) {
    reportAccepted_ = output.empty();
    if (reportAccepted_) {
        output.post(statusMessage(text));
    }
}

void LKSLauncher::updateProgress(double percentage) {
    // Every report feeds the estimate, also one the window is too busy to see.
    const DownloadMeter& meter = downloadMeter();
    progressEstimator_.add({std::chrono::steady_clock::now(), meter.totalBytes(), percentage,
                            meter.activeDownloads()});
    if (reportAccepted_) {
        reportAccepted_ = false;
        output.post(progressMessage(percentage,
                                    progressBarText(percentage, progressEstimator_.estimate())));
    }
}

void LKSLauncher::enterGetCredentials() {
    if (dontClearMessage) {
        dontClearMessage = false;
    } else {
        sendOutput(statusMessage(std::string(text::PleaseEnterCredentials)));
    }
    if (!credentials) {
        credentials = credentialsFrom(input.take());
    }
    request("Patch");
}

void LKSLauncher::enterPatch() {
    try {
        sendOutput(statusMessage(std::string(text::GUI_FetchingMirrors)));
        FetchMirrors();
        sendOutput(statusMessage(std::string(text::GUI_FetchingManifest)));
        try {
            FetchManifest();
        } catch (const std::exception&) {
            FetchManifest();
        }
        sendOutput(statusMessage(std::string(text::GUI_CheckingForUpdates)));
        const PatchSummary summary = runPatch();
        if (!summary.succeeded()) {
            // The login still goes ahead, as after any failed update, but the player is told.
            throw std::runtime_error(notUpToDateLine(summary));
        }
    } catch (const std::exception& failure) {
        writeLine(failure.what());
        sendOutput(statusMessage(text::GUI_UpdateCheckFailed()));
        dontClearMessage = true;
    }
    const Credentials& held = *credentials;
    request("SubmitCredentials", {held.username, held.password, held.rememberMe});
}

PatchSummary LKSLauncher::runPatch() {
    // The patch-run thread is detached so that it never holds the process open; the flag
    // tells this thread when the run has ended, however it ended, and publishes its summary.
    struct RunState {
        std::atomic<bool> finished{false};
        PatchSummary summary;
    };
    auto run = std::make_shared<RunState>();
    progressEstimator_ = ProgressEstimator();
    startDetachedThread(
        "Patcher-Thread",
        [this, run] {
            run->summary = Patch([this](double percentage) { updateProgress(percentage); },
                                 [this](const std::string& text) { updateFile(text); });
            run->finished.store(true);
        },
        [run](const std::exception_ptr& failure) {
            // Not a crash: the login goes ahead, and the player learns the update failed.
            const std::string message = failureMessage(failure);
            run->summary.stoppedEarly =
                "The patch run failed" + (message.empty() ? "" : ": " + message);
            run->finished.store(true);
        });
    while (!run->finished.load()) {
        sleep_(200ms);
    }
    return run->summary;
}

void LKSLauncher::exitPatch() {
    sendOutput(Message::record({std::int64_t{LAUNCHER_PROGRESS}, std::int64_t{-1}}));
}

void LKSLauncher::enterOff() {
    connection.reset();
    sendOutput(Message::bare(LAUNCHER_EXIT));
}

} // namespace lks
