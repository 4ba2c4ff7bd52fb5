/*
 * Builds the demo engine's view of its launch from LKS_PLAYCOOKIE, LKS_GAMESERVER,
 * LKS_PERSISTCOOKIE and the current directory. It then takes the server address, player name and
 * requested exit code from the game server text. The session becomes one JSON line that gives the
 * play cookie only as its SHA-1 and length. That line is appended to the file named by
 * LKS_ENGINE_RECORD when that variable is set and not empty.
 */
#include "engine_session.h"

#include <charconv>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "codec/digest.h"
#include "codec/json.h"

namespace lks::demo {
namespace {

std::optional<std::string> environmentValue(const char* name) {
    if (const char* value = std::getenv(name)) {
        return std::string(value);
    }
    return std::nullopt;
}

Json optionalText(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

} // namespace

EngineSession readEngineSession() {
    EngineSession session;
    session.playCookie = environmentValue("LKS_PLAYCOOKIE");
    session.gameServer = environmentValue("LKS_GAMESERVER");
    session.persistCookie = environmentValue("LKS_PERSISTCOOKIE");
    std::error_code error;
    // If the current directory cannot be read, the path is left empty instead of an exception
    // being thrown.
    session.workingDirectory = std::filesystem::current_path(error);
    parseGameServer(session);
    return session;
}

// Example: "game.example:7777?player=Ann&exit=19" gives address "game.example:7777", player "Ann"
// and exit code 19. Without '?', the whole text is the address. Pairs are read left to right, so a
// later one overrides an earlier one.
void parseGameServer(EngineSession& session) {
    session.player = "unknown player";
    session.exitCode = 0;
    const std::string text = session.gameServer.value_or("");
    const auto query = text.find('?');
    session.serverAddress = text.substr(0, query);
    if (query == std::string::npos) {
        return;
    }
    std::string_view rest = std::string_view(text).substr(query + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // A bare "player=" keeps the "unknown player" default set above.
        if (pair.starts_with("player=") && pair.size() > 7) {
            session.player = std::string(pair.substr(7));
        } else if (pair.starts_with("exit=")) {
            int code = 0;
            const auto digits = pair.substr(5);
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), code);
            // The value must be digits only, in 0..255. So "exit=300", "exit=-1" and "exit=7x"
            // leave the exit code unchanged.
            if (error == std::errc() && end == digits.data() + digits.size() && code >= 0 &&
                code <= 255) {
                session.exitCode = code;
            }
        }
    }
}

std::string cookieFingerprint(const EngineSession& session) {
    if (!session.playCookie) {
        return "no play cookie";
    }
    // Only the length and the first 8 hex digits of the digest appear, never the cookie itself.
    return std::to_string(session.playCookie->size()) + " characters, SHA-1 " +
           sha1Hex(*session.playCookie).substr(0, 8) + "...";
}

std::string sessionRecord(const EngineSession& session) {
    const Json record = {
        {"pid", static_cast<long>(getpid())},
        {"cwd", session.workingDirectory.string()},
        {"playCookieSha1", session.playCookie ? Json(sha1Hex(*session.playCookie)) : Json(nullptr)},
        {"playCookieLength", session.playCookie ? Json(session.playCookie->size()) : Json(nullptr)},
        {"gameServer", optionalText(session.gameServer)},
        {"persistCookie", optionalText(session.persistCookie)},
        {"player", session.player},
        {"exitCode", session.exitCode},
    };
    return record.dump();
}

void appendSessionRecord(const EngineSession& session) {
    const auto path = environmentValue("LKS_ENGINE_RECORD");
    if (!path || path->empty()) {
        return;
    }
    // Opening in append mode adds one line per launch, so several sessions pile up in the same
    // file.
    std::ofstream out(*path, std::ios::app);
    out << sessionRecord(session) << '\n';
}

} // namespace lks::demo
