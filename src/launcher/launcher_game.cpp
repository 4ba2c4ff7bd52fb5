// The game launch: hand the login to the engine through its environment, start it from the
// game directory, hide the window while it runs and react to its exit code.

#include "launcher/launcher.h"

#include "config/localizer.h"
#include "platform/process.h"
#include "store/savedlogins.h"

#ifdef _WIN32
#include "patcher/Patcher.h"
#endif

namespace lks {
namespace {

using namespace std::chrono_literals;

// The game's exit codes that are not a crash.
constexpr std::int64_t kGameEnded = 0;
constexpr std::int64_t kForgetAccount = 19;

ChildProcess startEngine(ChildOptions options) {
#ifdef _WIN32
    return ChildProcess::start(getPlatform() == "win64" ? "./LKSEngine64" : "./LKSEngine", options);
#else
    ensureOwnerExecutable("LKSEngine");
    // From a terminal the game's output belongs there, and the game leaves the terminal's
    // job control so that the launcher's terminal signals do not reach it.
    options.inheritOutput = options.newSession = standardStreamsAreTerminals();
    return ChildProcess::start("./LKSEngine", options);
#endif
}

} // namespace

void LKSLauncher::enterLaunchGame() {
    const Credentials held = credentials.value();
    const std::string playCookie = cookie.value_or("");
    if (held.rememberMe) {
        save_login(held.username, playCookie);
        sendOutput(Message::record({std::int64_t{LAUNCHER_SAVE_USER}, held.username, playCookie}));
        persistCookie_ = true;
    }
    // The login reaches the engine's process alone, never the launcher's own environment.
    ChildOptions options;
    options.environment = {{"LKS_PLAYCOOKIE", playCookie},
                           {"LKS_GAMESERVER", gameserver.value_or("")}};
    if (persistCookie_) {
        options.environment.emplace_back("LKS_PERSISTCOOKIE", "1");
    }
    std::filesystem::current_path(gameDirectory_);
    ChildProcess game = startEngine(std::move(options));

    sendOutput(statusMessage(std::string(text::GUI_PlayGameFarewell)));
    sleep_(250ms);
    sendOutput(Message::bare(LAUNCHER_HIDE));

    std::optional<std::int64_t> exitCode = game.poll();
    while (!exitCode) {
        sleep_(1500ms);
        exitCode = game.poll();
    }

    if (*exitCode == kGameEnded || *exitCode == kForgetAccount) {
        sendOutput(Message::bare(LAUNCHER_SHOW));
        sendOutput(Message::bare(LAUNCHER_ENABLE_CONTROLS));
        dontClearMessage = true;
        if (*exitCode == kGameEnded) {
            if (!held.rememberMe) {
                sendOutput(Message::bare(LAUNCHER_CLEAR_PASSWORD));
            }
            sendOutput(statusMessage(std::string(text::GUI_PlayAgain)));
        } else {
            remove_login(held.username);
            sendOutput(statusMessage(text::fill(text::GUI_LoginAgain, {held.username})));
            sendOutput(Message::bare(LAUNCHER_CLEAR_PASSWORD));
        }
        credentials.reset();
        sleep_(1500ms);
        request("GetCredentials");
        return;
    }

    sendOutput(Message::bare(LAUNCHER_SHOW));
    sendOutput(Message::record({std::int64_t{LAUNCHER_PLAY_RETRY}, *exitCode}));
    const Message answer = input.take();
    const bool retry = !answer.isRecord() && answer.value() == Value(true);
    request(retry ? "GetCredentials" : "Off");
}

} // namespace lks
