#pragma once
// The launcher thread's logic: a flat chain of states that checks for a newer launcher,
// waits for credentials, updates the game files, logs in and starts the game. It talks to
// the window only through the two channels.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "codec/json.h"
#include "fsm/FSM.h"
#include "launcher/channel.h"
#include "launcher/sleeper.h"
#include "net/http.h"
#include "patcher/Patcher.h"
#include "patcher/progresstext.h"

namespace lks {

// True when `candidate` is a newer version than `running`: both split at ".", the same
// number of parts, compared as decimal whole numbers from the left. Throws
// std::invalid_argument when a part is not a whole number.
bool versionCmp(const std::string& candidate, const std::string& running);

// What the launcher-information file offers: the newest launcher version ("0.0.0" when it
// names none), and for the update notice the release notes and the download page.
struct LauncherInfo {
    std::string version = "0.0.0";
    std::optional<std::string> rnotes;
    std::optional<std::string> update;
};
// Reads the first element of the file's JSON array. Throws std::runtime_error for JSON of
// another shape (not an array, an empty array, a first element that is not an object, a
// "version" that is not text).
LauncherInfo readLauncherInfo(const Json& info);

// The header set of the first request of a login: Content-type and the User-Agent naming
// this launcher's version and platform. Derived on first use (the launcher's construction),
// in the directory the launcher was started in, and never again.
const http::Headers& HEADERS();

struct Credentials {
    std::string username;
    std::string password; // or the saved play cookie of a saved account
    bool rememberMe = false;
};

// The reply to the login request just sent, kept until the next state reads it.
struct LoginExchange {
    enum class Outcome {
        Replied,      // status line, headers and body arrived
        NoStatusLine, // closed without answering, no valid status line, or timed out
        BrokenBody,   // the status arrived but the body broke off or was too large
    };
    Outcome outcome = Outcome::Replied;
    long status = 0;
    std::string body;
};

// A login reply that cannot be acted on: the error the window is shown and where the
// launcher goes from there.
struct ReplyFailure {
    std::string message;          // posted as a non-fatal error
    bool dropCredentials = false; // the player has to press go again
    std::string nextState;
};

// What the reply to a login request calls for: the reply (a JSON object) to act on, or the
// failure to report.
using ReplyDecision = std::variant<Json, ReplyFailure>;

class LKSLauncher : public FSM {
public:
    LKSLauncher(MessageChannel& input, MessageChannel& output);

    // Posts on the output channel; never blocks.
    void sendOutput(Message message);
    // Clears the status line and runs the chain of states until it comes to rest.
    void start();

    // Patch-run callbacks, called on the patch-run thread, the file count first: a report
    // (count and percentage together) is forwarded only when the window has taken every
    // earlier message, so reports never pile up in the channel.
    void updateProgress(double percentage);
    void updateFile(const std::string& text);

    // Reads the reply to the request just sent and decides what it calls for; posts nothing
    // and requests nothing (the reading state does both). Throws when the reply is JSON but
    // not an object.
    ReplyDecision parseWebServerResponse() const;

    // Replaces the real sleeps (tests).
    void setSleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }

    MessageChannel& input;
    MessageChannel& output;
    std::string version;
    std::optional<Credentials> credentials;
    bool dontClearMessage = false;
    std::optional<LoginExchange> connection;
    std::optional<std::string> cookie;
    std::optional<std::string> gameserver;
    std::optional<std::string> authToken;
    std::optional<std::string> authBanner;
    std::optional<std::string> appToken;
    std::optional<std::string> queueToken;

protected:
    void enterOff() override;

private:
    void defineStates();
    // Whether the patch run's current report found the channel empty; touched only on the
    // patch-run thread.
    bool reportAccepted_ = false;
    ProgressEstimator progressEstimator_;

    void enterCheckForUpdates();
    void enterGetCredentials();
    void enterPatch();
    void exitPatch();
    PatchSummary runPatch();

    void enterSubmitCredentials(const StateArgs& args);
    void enterRememberMeLogin();
    void enterLoginResponse();
    void enterGetTFACode();
    void enterSubmitTFACode();
    void enterDelayed(const StateArgs& args);
    void enterCheckQueue();
    void sendLoginRequest(const std::vector<std::pair<std::string, std::string>>& fields,
                          const http::Headers& headers);
    // Posts a failed reply's error and drops the credentials when it says so; returns the
    // state the failure leads to, which the reading state then requests.
    std::string reportFailedReply(const ReplyFailure& failure);
    // The reply to act on; none once a failed reply was reported and its next state requested.
    std::optional<Json> takeReply();
    void refuseLogin(const Json& reply, bool clearPassword);

    void enterLaunchGame();

    Sleeper sleep_ = realSleep;
    // The game installation directory, absolute (see Settings::installDirectory).
    std::filesystem::path gameDirectory_;
    // Once an account was remembered, every later game of this run is told to keep its cookie.
    bool persistCookie_ = false;
};

} // namespace lks
