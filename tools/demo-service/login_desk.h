#pragma once
// The account server of the demo: the login exchange with a handful of demo accounts, each
// showing one path of it (plain, two-step, queue, refusal, and games that end with a chosen
// exit code). Play cookies are random per login and are remembered only as hashes.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lks::demo {

enum class LoginFlow { Plain, TwoStep, Queued, Refused };

struct DemoAccount {
    std::string name;
    std::string password;
    LoginFlow flow = LoginFlow::Plain;
    int gameExitCode = 0; // what the demo engine exits with for this account
    std::string about;    // one line for the README and the service's banner
};

// The demo's accounts; every one has the password "larkspire".
const std::vector<DemoAccount>& demoAccounts();

// The two-step code of the two-step account, shown in its prompt so a player can type it.
inline constexpr std::string_view kTwoStepCode = "246810";

using FormFields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: "+" is a space, "%XX" a byte. Malformed escapes are
// kept as they stand.
FormFields parseForm(std::string_view body);
std::string formDecode(std::string_view text);

struct LoginReply {
    int status = 200;
    std::string body;    // JSON text
    std::string summary; // for the service log: names the account and the outcome, no secret
};

struct LoginDeskOptions {
    int queueSteps = 3; // "delayed" replies before the queued account gets in
    std::string gameServer = "localhost:7777"; // put in front of the engine's instructions
    std::filesystem::path cookieFile; // where hashes of issued cookies persist; empty: none
};

class LoginDesk {
public:
    explicit LoginDesk(LoginDeskOptions options);

    // Answers one POST body of the login exchange.
    LoginReply handle(std::string_view body);

    // The game server text for an account: the engine reads who played and its exit code
    // from it, since the login hands the game nothing else but the cookie.
    std::string gameServerFor(const DemoAccount& account) const;

private:
    LoginReply passwordLogin(const std::string& user, const std::string& password);
    LoginReply cookieLogin(const std::string& cookie);
    LoginReply twoStepAnswer(const std::string& code, const std::string& token);
    LoginReply queueCheck(const std::string& token);
    LoginReply admit(const DemoAccount& account);

    std::string issueCookie(const DemoAccount& account);
    void loadCookies();
    void appendCookie(const std::string& hash, const std::string& account);

    struct QueuePlace {
        std::string account;
        int remaining = 0;
    };

    LoginDeskOptions options_;
    std::mutex mutex_;
    std::map<std::string, std::string> cookieOwners_;  // SHA-1 of a cookie -> account name
    std::map<std::string, std::string> twoStepTokens_; // token -> account name
    std::map<std::string, QueuePlace> queueTokens_;
};

// Random text for cookies and tokens: bytes from the system's generator, in hexadecimal.
std::string randomToken(std::size_t bytes);

} // namespace lks::demo
