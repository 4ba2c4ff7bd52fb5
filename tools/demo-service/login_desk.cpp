/*
 * Answers the launcher's login form posts for the demo accounts. handle parses the form body and
 * chooses by which fields are present: a user name means a password login, then a cookie, then a
 * two-step code with its token, then a queue token. Logins needing a second step or a queue get
 * one-use random tokens kept in maps; each later answer consumes its token, and a successful path
 * ends in admit, which issues a fresh cookie. Cookies are remembered only as SHA-1 hashes mapped
 * to account names, in memory and, when a cookie file is set, in that file, which the constructor
 * reloads. All of handle's work runs under one mutex.
 */
#include "login_desk.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/rand.h>

#include "codec/digest.h"
#include "codec/json.h"

namespace lks::demo {
namespace {

const DemoAccount* findAccount(const std::string& name) {
    for (const auto& account : demoAccounts()) {
        if (account.name == name) {
            return &account;
        }
    }
    return nullptr;
}

const std::string* field(const FormFields& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

// Every answer from these helpers is HTTP 200; success or refusal lives in the JSON field
// "success", as the string "false", "partial", "delayed" or "true".
LoginReply reply(const Json& json, std::string summary) {
    return {200, json.dump(), std::move(summary)};
}

// Without a banner the JSON carries only "success", leaving the launcher its own wording.
LoginReply refusal(std::string summary, const std::string& banner = {}) {
    Json json = {{"success", "false"}};
    if (!banner.empty()) {
        json["banner"] = banner;
    }
    return reply(json, std::move(summary));
}

// The value of one hex digit in either case, or -1, which formDecode uses to keep a bad escape as
// literal text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

// A function-local static, so the references and pointers that findAccount hands out stay valid
// for the program's life.
const std::vector<DemoAccount>& demoAccounts() {
    static const std::vector<DemoAccount> accounts = {
        {"demo", "larkspire", LoginFlow::Plain, 0, "plain password login; the game ends with 0"},
        {"twostep", "larkspire", LoginFlow::TwoStep, 0,
         "asks for the two-step code " + std::string(kTwoStepCode)},
        {"queued", "larkspire", LoginFlow::Queued, 0, "waits in the login queue for a few seconds"},
        {"banned", "larkspire", LoginFlow::Refused, 0, "refused, with the server's own text"},
        {"forgetme", "larkspire", LoginFlow::Plain, 19,
         "the game ends with 19: the launcher forgets the saved account"},
        {"crasher", "larkspire", LoginFlow::Plain, 3,
         "the game crashes (exit code 3): the launcher offers a retry"},
    };
    return accounts;
}

// "+" becomes a space and "%41" becomes "A"; a "%" without two hex digits after it is kept as is,
// so "100%" stays "100%".
std::string formDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Splits on "&" and then at the first "="; empty pairs, as in "a=1&&b=2", are skipped, a name
// without "=" gets an empty value, and repeated names are all kept in order, of which field
// returns the first.
FormFields parseForm(std::string_view body) {
    FormFields fields;
    while (!body.empty()) {
        const auto amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) {
            fields.emplace_back(formDecode(pair), std::string());
        } else {
            fields.emplace_back(formDecode(pair.substr(0, eq)), formDecode(pair.substr(eq + 1)));
        }
    }
    return fields;
}

// Returns 2 * bytes lowercase hex digits from OpenSSL's generator, so 16 bytes give 32 characters;
// throws when the generator fails.
std::string randomToken(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("no random bytes available for a token");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (const unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

LoginDesk::LoginDesk(LoginDeskOptions options) : options_(std::move(options)) {
    loadCookies();
}

// Example with "localhost:7777": account "forgetme" gives
// "localhost:7777?player=forgetme&exit=19", which the engine splits back into address, player and
// exit code.
std::string LoginDesk::gameServerFor(const DemoAccount& account) const {
    return options_.gameServer + "?player=" + account.name +
           "&exit=" + std::to_string(account.gameExitCode);
}

LoginReply LoginDesk::handle(std::string_view body) {
    const FormFields fields = parseForm(body);
    std::lock_guard lock(mutex_);
    // This order decides when a body holds several fields: a user name wins over a cookie, and a
    // code counts only together with authToken.
    if (const auto* user = field(fields, "username")) {
        const auto* password = field(fields, "password");
        return passwordLogin(*user, password ? *password : std::string());
    }
    if (const auto* cookie = field(fields, "cookie")) {
        return cookieLogin(*cookie);
    }
    const auto* code = field(fields, "appToken");
    const auto* authToken = field(fields, "authToken");
    if (code && authToken) {
        return twoStepAnswer(*code, *authToken);
    }
    if (const auto* queueToken = field(fields, "queueToken")) {
        return queueCheck(*queueToken);
    }
    return {400, Json{{"success", "false"}, {"banner", "Malformed login request."}}.dump(),
            "malformed login request"};
}

// A missing password is compared as an empty string, and an unknown user gets the same refusal as
// a wrong password.
LoginReply LoginDesk::passwordLogin(const std::string& user, const std::string& password) {
    const DemoAccount* account = findAccount(user);
    if (!account || account->password != password) {
        // No banner: the launcher shows its own text for a wrong password.
        return refusal("password login of '" + user + "': wrong user name or password");
    }
    switch (account->flow) {
    case LoginFlow::Refused:
        return refusal("password login of '" + user + "': refused",
                       "This account is suspended for the demo. Try the account \"demo\".");
    case LoginFlow::TwoStep: {
        const std::string token = randomToken(16);
        twoStepTokens_[token] = account->name;
        return reply({{"success", "partial"},
                      {"banner", "Enter the code from your authenticator app (demo code: " +
                                     std::string(kTwoStepCode) + ")."},
                      {"responseToken", token}},
                     "password login of '" + user + "': two-step code asked");
    }
    case LoginFlow::Queued: {
        const std::string token = randomToken(16);
        // The place starts at queueSteps; with zero or fewer steps it is removed again and the
        // account admitted at once, so no queue token is handed out.
        queueTokens_[token] = {account->name, options_.queueSteps};
        if (options_.queueSteps <= 0) {
            queueTokens_.erase(token);
            return admit(*account);
        }
        return reply({{"success", "delayed"},
                      {"eta", options_.queueSteps},
                      {"queueToken", token},
                      {"banner", "The realm is busy; you are in the login queue."}},
                     "password login of '" + user + "': queued");
    }
    case LoginFlow::Plain:
        break;
    }
    return admit(*account);
}

LoginReply LoginDesk::cookieLogin(const std::string& cookie) {
    const auto owner = cookieOwners_.find(sha1Hex(cookie));
    const DemoAccount* account =
        owner == cookieOwners_.end() ? nullptr : findAccount(owner->second);
    // A refused account cannot log in with an old cookie either, and a known hash whose account
    // name no longer exists counts as unknown.
    if (!account || account->flow == LoginFlow::Refused) {
        return refusal("cookie login: unknown cookie",
                       "Your saved login has expired. Please enter your password.");
    }
    // The launcher plays with the cookie it saved, so none is sent back.
    return reply({{"success", "true"}, {"gameserver", gameServerFor(*account)}},
                 "cookie login of '" + account->name + "': admitted");
}

LoginReply LoginDesk::twoStepAnswer(const std::string& code, const std::string& token) {
    const auto pending = twoStepTokens_.find(token);
    if (pending == twoStepTokens_.end()) {
        return refusal("two-step answer: unknown token",
                       "Your login took too long. Please log in again.");
    }
    const std::string name = pending->second;
    twoStepTokens_.erase(pending); // one answer per token, right or wrong
    if (code != kTwoStepCode) {
        return refusal("two-step answer for '" + name + "': wrong code",
                       "That code is not right. Please log in again.");
    }
    // findAccount finds the name here, because tokens are stored only with names that
    // passwordLogin has already found.
    return admit(*findAccount(name));
}

LoginReply LoginDesk::queueCheck(const std::string& token) {
    const auto place = queueTokens_.find(token);
    if (place == queueTokens_.end()) {
        return refusal("queue check: unknown token", "You lost your place in the queue.");
    }
    // The old token is gone whatever happens next. Example with 3 steps: the login answers eta 3,
    // the first check "2", the second "1", and the third admits.
    QueuePlace next = place->second;
    queueTokens_.erase(place);
    next.remaining -= 1;
    if (next.remaining <= 0) {
        return admit(*findAccount(next.account));
    }
    // A new token each pass: the launcher has to send back the newest one. Later waits come
    // as text, which the exchange allows as well.
    const std::string newToken = randomToken(16);
    queueTokens_[newToken] = next;
    return reply(
        {{"success", "delayed"}, {"eta", std::to_string(next.remaining)}, {"queueToken", newToken}},
        "queue check for '" + next.account + "': " + std::to_string(next.remaining) + " to go");
}

LoginReply LoginDesk::admit(const DemoAccount& account) {
    return reply({{"success", "true"},
                  {"cookie", issueCookie(account)},
                  {"gameserver", gameServerFor(account)}},
                 "login of '" + account.name + "': admitted");
}

// Only the hash is stored in the map and the file; the plain cookie leaves only in this reply.
std::string LoginDesk::issueCookie(const DemoAccount& account) {
    const std::string cookie = randomToken(24);
    const std::string hash = sha1Hex(cookie);
    cookieOwners_[hash] = account.name;
    appendCookie(hash, account.name);
    return cookie;
}

// A missing file leaves the map empty. Each line needs a 40-character hash and a name separated by
// whitespace, other lines are skipped, and a later line for the same hash overrides an earlier
// one.
void LoginDesk::loadCookies() {
    if (options_.cookieFile.empty()) {
        return;
    }
    std::ifstream in(options_.cookieFile);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream parts(line);
        std::string hash;
        std::string name;
        if (parts >> hash >> name && hash.size() == 40) {
            cookieOwners_[hash] = name;
        }
    }
}

// Directory errors are ignored; if the file cannot be written, the cookie still works from memory
// until the service restarts.
void LoginDesk::appendCookie(const std::string& hash, const std::string& account) {
    if (options_.cookieFile.empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(options_.cookieFile.parent_path(), ignored);
    std::ofstream out(options_.cookieFile, std::ios::app);
    out << hash << ' ' << account << '\n';
}

} // namespace lks::demo
