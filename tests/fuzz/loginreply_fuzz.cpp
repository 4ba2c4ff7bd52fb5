// libFuzzer target for the login-reply reader: the decision `parseWebServerResponse` returns
// for a reply the account server (or anything pretending to be it) sends.
// Input layout: one byte for how the exchange ended (replied, no status line, body broke off),
// one for the status, then the body.
// The decision must follow the reply alone: no status line or 503 is ERR006 back to the
// credentials, another status than 200 is ERR002 naming it, a body that is not JSON (or broke
// off) is ERR001 and Off, a JSON object is the reply itself, and JSON of another shape is the
// unexpected failure the crash guard takes. No decision carries the reply's text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "config/localizer.h"
#include "launcher/launcher.h"

namespace {

lks::LKSLauncher& launcher() {
    static lks::MessageChannel input;
    static lks::MessageChannel output;
    static lks::LKSLauncher instance(input, output);
    return instance;
}

long statusFrom(std::uint8_t pick) {
    static constexpr long kOthers[] = {0, 503, 404, 500, 302, 100, 199, 201, 299, 999, -1};
    if (pick < 160) {
        return 200;
    }
    return kOthers[(pick - 160) % std::size(kOthers)];
}

bool isFailure(const lks::ReplyDecision& decision, const std::string& message, bool drop,
               const char* next) {
    const auto* failure = std::get_if<lks::ReplyFailure>(&decision);
    return failure && failure->message == message && failure->dropCredentials == drop &&
           failure->nextState == next;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    using Outcome = lks::LoginExchange::Outcome;
    lks::LoginExchange exchange;
    exchange.outcome = data[0] % 8 == 0   ? Outcome::NoStatusLine
                       : data[0] % 8 == 1 ? Outcome::BrokenBody
                                          : Outcome::Replied;
    exchange.status = exchange.outcome == Outcome::NoStatusLine ? 0 : statusFrom(data[1]);
    exchange.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);

    lks::LKSLauncher& reader = launcher();
    reader.connection = exchange;
    lks::ReplyDecision decision;
    try {
        decision = reader.parseWebServerResponse();
    } catch (const std::runtime_error&) {
        // Only a JSON reply that is not an object may escape, for the crash guard.
        const lks::Result<lks::Json> reply = lks::tryParseJson(exchange.body);
        if (exchange.outcome != Outcome::Replied || exchange.status != 200 || !reply ||
            reply->is_object()) {
            std::abort();
        }
        return 0;
    }

    const bool hasStatus = exchange.outcome == Outcome::Replied ||
                           (exchange.outcome == Outcome::BrokenBody && exchange.status != 0);
    const std::string serverDown = "ERR006: " + std::string(lks::text::ERR_AccServerDown);
    const std::string notJson = "ERR001: " + std::string(lks::text::ERR_JSONParseError);
    bool expected = false;
    if (exchange.outcome == Outcome::NoStatusLine || exchange.status == 503) {
        expected = isFailure(decision, serverDown, true, "GetCredentials");
    } else if (hasStatus && exchange.status != 200) {
        const std::string non200 =
            "ERR002: " + lks::text::fillNamed(lks::text::ERR_Non200Resp,
                                              {{"response", std::to_string(exchange.status)}});
        expected = isFailure(decision, non200, true, "GetCredentials");
    } else if (exchange.outcome == Outcome::BrokenBody) {
        expected = isFailure(decision, notJson, false, "Off");
    } else {
        const lks::Result<lks::Json> reply = lks::tryParseJson(exchange.body);
        if (reply) {
            const auto* object = std::get_if<lks::Json>(&decision);
            expected = object && reply->is_object() && *object == *reply;
        } else {
            expected = isFailure(decision, notJson, false, "Off");
        }
    }
    if (!expected) {
        std::abort();
    }
    return 0;
}
