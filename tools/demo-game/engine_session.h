#pragma once
// What the demo engine learns from the launcher: the play cookie, the game server and the
// remember-me mark in its environment, and its working directory. The demo service's game
// server text also names the player and the exit code the engine is to end with.

#include <filesystem>
#include <optional>
#include <string>

namespace lks::demo {

struct EngineSession {
    std::optional<std::string> playCookie;
    std::optional<std::string> gameServer;
    std::optional<std::string> persistCookie;
    std::filesystem::path workingDirectory;

    std::string serverAddress; // the game server text before any "?"
    std::string player;        // "player=" of the game server text, or "unknown player"
    int exitCode = 0;          // "exit=" of the game server text, or 0
};

// Reads LKS_PLAYCOOKIE, LKS_GAMESERVER and LKS_PERSISTCOOKIE and the working directory.
EngineSession readEngineSession();
// Splits the game server text into address, player and exit code.
void parseGameServer(EngineSession& session);

// The cookie as it may be shown: its length and the start of its SHA-1, never the cookie.
std::string cookieFingerprint(const EngineSession& session);

// One JSON line for the end-to-end tests: environment, working directory and exit code,
// with the cookie's SHA-1 in place of the cookie.
std::string sessionRecord(const EngineSession& session);
// Appends the record to the file named by LKS_ENGINE_RECORD, when that is set.
void appendSessionRecord(const EngineSession& session);

} // namespace lks::demo
