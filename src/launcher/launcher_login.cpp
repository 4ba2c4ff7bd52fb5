// The account login exchange: one HTTPS POST per step, each on a connection of its own,
// and the states that read the replies.

#include "launcher/launcher.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "config/localizer.h"
#include "config/settings.h"
#include "platform/secrets.h"
#include "store/savedlogins.h"

namespace lks {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A login reply is a small JSON object; a body far larger is not one.
constexpr std::uint64_t kMaxReplyBytes = 1 << 20;

const http::Headers& contentTypeOnly() {
    // The follow-up requests of a login carry no User-Agent of their own.
    static const http::Headers headers{
        {"Content-type", "application/x-www-form-urlencoded"},
        {"User-Agent", ""},
    };
    return headers;
}

// What every login request adds to its own headers: no "Accept: */*" or "Expect" from the
// HTTP client (an empty value removes a header), and a request for an uncompressed reply.
http::Headers withClientHeaders(const http::Headers& own) {
    http::Headers headers = own;
    headers.emplace_back("Accept", "");
    headers.emplace_back("Expect", "");
    headers.emplace_back("Accept-Encoding", "identity");
    return headers;
}

// The outcome of a login: a text; absent means "false". A JSON boolean or any other value
// is not one of the outcomes and yields the empty text.
std::string successOf(const Json& reply) {
    const auto found = reply.find("success");
    if (found == reply.end()) {
        return "false";
    }
    return found->is_string() ? found->get<std::string>() : std::string();
}

// A member's text; the fallback when the member is absent or null, or for another JSON
// value its JSON text.
std::string memberText(const Json& reply, const char* name, const std::string& fallback) {
    const auto found = reply.find(name);
    if (found == reply.end() || found->is_null()) {
        return fallback;
    }
    return found->is_string() ? found->get<std::string>() : found->dump();
}

std::optional<std::string> optionalMember(const Json& reply, const char* name) {
    const auto found = reply.find(name);
    if (found == reply.end() || found->is_null()) {
        return std::nullopt;
    }
    return found->is_string() ? found->get<std::string>() : found->dump();
}

// The queue wait in whole seconds: a number loses its fraction, a text of decimal digits is
// read as a number; anything else is not a wait.
// Longer than any queue could last; keeps the wait and its conversions in range.
constexpr double kLongestWait = 1e9;

// The queue wait in whole seconds: a number loses its fraction, a text of decimal digits is
// read as a number; anything else is not a wait.
std::int64_t queueWait(const Json& reply) {
    const auto found = reply.find("eta");
    if (found == reply.end()) {
        return 5;
    }
    double seconds = 0;
    if (found->is_number()) {
        seconds = std::trunc(found->get<double>());
    } else if (found->is_string()) {
        const std::string text = found->get<std::string>();
        std::size_t used = 0;
        try {
            seconds = static_cast<double>(std::stoll(text, &used, 10));
        } catch (const std::exception&) {
            used = 0;
        }
        while (used < text.size() && std::isspace(static_cast<unsigned char>(text[used]))) {
            ++used;
        }
        if (used == 0 || used != text.size()) {
            throw std::invalid_argument("The login queue's wait is not a whole number: \"" + text +
                                        "\"");
        }
    } else {
        throw std::invalid_argument("The login queue's wait is not a number");
    }
    if (!(std::fabs(seconds) <= kLongestWait)) {
        throw std::out_of_range("The login queue's wait is out of range");
    }
    return static_cast<std::int64_t>(seconds);
}

std::string valueText(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    if (const auto* flag = std::get_if<bool>(&value)) {
        return *flag ? "True" : "False";
    }
    if (const auto* whole = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*whole);
    }
    if (const auto* real = std::get_if<double>(&value)) {
        return Json(*real).dump();
    }
    return "";
}

} // namespace

void LKSLauncher::sendLoginRequest(const Fields& fields, const http::Headers& headers) {
    http::RequestOptions options;
    options.connectTimeout = timeouts().loginConnect;
    options.timeout = timeouts().login;
    options.headers = withClientHeaders(headers);
    options.followRedirects = false;
    options.maxBodyBytes = kMaxReplyBytes;
    if (!settings().caFile.empty()) {
        options.caFile = settings().caFile;
    }
    // A new exchange replaces (and so closes) whatever the previous one left behind.
    connection.reset();
    LoginExchange exchange;
    try {
        http::Response response = http::post(settings().loginUrl, http::formBody(fields), options);
        exchange.status = response.status;
        exchange.body = std::move(response.body);
    } catch (const http::HttpError& error) {
        // Failures to reach the server at all (name lookup, refused, TLS) are not the
        // login's to handle and go on to the crash guard.
        switch (error.kind()) {
        case http::ErrorKind::NoStatusLine:
        case http::ErrorKind::Timeout:
            exchange.outcome = LoginExchange::Outcome::NoStatusLine;
            break;
        case http::ErrorKind::BrokenBody:
        case http::ErrorKind::TooLarge:
            exchange.outcome = LoginExchange::Outcome::BrokenBody;
            exchange.status = error.status();
            break;
        default:
            throw;
        }
    }
    connection = std::move(exchange);
}

ReplyDecision LKSLauncher::parseWebServerResponse() const {
    if (!connection) {
        throw std::logic_error("No login request is waiting for its reply");
    }
    const LoginExchange& exchange = *connection;
    const bool hasStatus =
        exchange.outcome == LoginExchange::Outcome::Replied ||
        (exchange.outcome == LoginExchange::Outcome::BrokenBody && exchange.status != 0);
    if (exchange.outcome == LoginExchange::Outcome::NoStatusLine || exchange.status == 503) {
        return ReplyFailure{"ERR006: " + std::string(text::ERR_AccServerDown), true,
                            "GetCredentials"};
    }
    if (hasStatus && exchange.status != 200) {
        return ReplyFailure{"ERR002: " +
                                text::fillNamed(text::ERR_Non200Resp,
                                                {{"response", std::to_string(exchange.status)}}),
                            true, "GetCredentials"};
    }
    const Result<Json> reply = exchange.outcome == LoginExchange::Outcome::Replied
                                   ? tryParseJson(exchange.body)
                                   : fail("the reply's body broke off");
    if (!reply) {
        return ReplyFailure{"ERR001: " + std::string(text::ERR_JSONParseError), false, "Off"};
    }
    if (!reply->is_object()) {
        throw std::runtime_error("The account server's reply is not a JSON object");
    }
    return ReplyDecision(std::in_place_type<Json>, *reply);
}

std::string LKSLauncher::reportFailedReply(const ReplyFailure& failure) {
    sendOutput(errorMessage(failure.message));
    if (failure.dropCredentials) {
        credentials.reset();
    }
    return failure.nextState;
}

void LKSLauncher::enterSubmitCredentials(const StateArgs& args) {
    const std::string& username = std::get<std::string>(args.at(0));
    const std::string& password = std::get<std::string>(args.at(1));
    const bool rememberMe = std::get<bool>(args.at(2));
    keepOutOfReports(password);

    sendOutput(statusMessage(std::string(text::GUI_Authing)));
    // The window puts a saved account's cookie into the password box; sending it back
    // unchanged means "log in with the saved cookie".
    const std::optional<std::string> saved = get_cookie_for_login(username);
    if (saved && *saved == password) {
        sendLoginRequest({{"cookie", *saved}}, HEADERS());
        request("RememberMeLogin");
        return;
    }
    sendLoginRequest({{"username", username},
                      {"password", password},
                      {"persistent", rememberMe ? "true" : "false"}},
                     HEADERS());
    request("LoginResponse");
}

void LKSLauncher::refuseLogin(const Json& reply, bool clearPassword) {
    sendOutput(errorMessage(memberText(reply, "banner", std::string(text::ERR_InvalidLogin))));
    credentials.reset();
    if (clearPassword) {
        sendOutput(Message::bare(LAUNCHER_CLEAR_PASSWORD));
    }
    request("GetCredentials");
}

std::optional<Json> LKSLauncher::takeReply() {
    ReplyDecision decision = parseWebServerResponse();
    if (const auto* failure = std::get_if<ReplyFailure>(&decision)) {
        request(reportFailedReply(*failure));
        return std::nullopt;
    }
    // Read whole: the exchange is over.
    connection.reset();
    return std::get<Json>(std::move(decision));
}

void LKSLauncher::enterRememberMeLogin() {
    const std::optional<Json> reply = takeReply();
    if (!reply) {
        return;
    }
    const std::string success = successOf(*reply);
    const std::string server = memberText(*reply, "gameserver", "no-server");
    if (success != "true" || server == "no-server") {
        refuseLogin(*reply, false);
        return;
    }
    // The cookie that was sent is the one the game gets; the reply's is not used.
    cookie = credentials->password;
    gameserver = server;
    request("LaunchGame");
}

void LKSLauncher::enterLoginResponse() {
    const std::optional<Json> taken = takeReply();
    if (!taken) {
        return;
    }
    const Json& reply = *taken;
    const std::string success = successOf(reply);
    if (success == "true") {
        cookie = memberText(reply, "cookie", "NoCookieGiven");
        keepOutOfReports(*cookie);
        gameserver = memberText(reply, "gameserver", "NoServerGiven");
        request("LaunchGame");
    } else if (success == "partial") {
        authToken = optionalMember(reply, "responseToken");
        keepOutOfReports(authToken.value_or(""));
        authBanner = memberText(reply, "banner", "");
        request("GetTFACode");
    } else if (success == "delayed") {
        const std::int64_t wait = queueWait(reply);
        sendOutput(statusMessage(text::fill(text::GUI_Queue, {std::to_string(wait)})));
        queueToken = optionalMember(reply, "queueToken");
        keepOutOfReports(queueToken.value_or(""));
        request("Delayed", {wait});
    } else {
        // "false", and any outcome this launcher does not know, which would otherwise leave
        // the window locked with nothing to drive it.
        refuseLogin(reply, true);
    }
}

void LKSLauncher::enterGetTFACode() {
    if (!authToken) {
        sendOutput(errorMessage("ERR005: " + std::string(text::ERR_TFAWithoutToken)));
        request("Off");
        return;
    }
    sendOutput(statusMessage(""));
    sendOutput(Message::record({std::int64_t{LAUNCHER_REQUEST_TFA}, authBanner.value_or("")}));
    const Message answer = input.take();
    if (answer.isRecord()) {
        throw std::invalid_argument("Expected the two-step answer from the window");
    }
    if (std::holds_alternative<std::monostate>(answer.value())) {
        appToken.reset();
        credentials.reset();
        request("GetCredentials");
        return;
    }
    appToken = valueText(answer.value());
    keepOutOfReports(*appToken);
    request("SubmitTFACode");
}

void LKSLauncher::enterSubmitTFACode() {
    sendOutput(statusMessage(std::string(text::GUI_Authing)));
    sendLoginRequest({{"appToken", appToken.value_or("")}, {"authToken", authToken.value_or("")}},
                     contentTypeOnly());
    request("LoginResponse");
}

void LKSLauncher::enterDelayed(const StateArgs& args) {
    if (!queueToken) {
        sendOutput(errorMessage("ERR007: " + std::string(text::ERR_DelayWithoutToken)));
        request("Off");
        return;
    }
    const std::int64_t wait = std::get<std::int64_t>(args.at(0));
    sleep_(std::chrono::seconds(std::max<std::int64_t>(wait, 1)));
    request("CheckQueue");
}

void LKSLauncher::enterCheckQueue() {
    sendLoginRequest({{"queueToken", queueToken.value_or("")}}, contentTypeOnly());
    request("LoginResponse");
}

} // namespace lks
