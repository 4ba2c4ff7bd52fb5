// LKSEngine, the demo game engine: shows who logged in and to which game server, records its
// environment for the end-to-end tests, and ends with the exit code its account asks for.
//
// LKS_ENGINE_RECORD   file that gets one JSON line per run (the cookie only as its SHA-1)
// LKS_ENGINE_AUTOCLOSE seconds until the game ends by itself (window: never by default;
//                      console: 3)
// LKS_ENGINE_CONSOLE  "1": text on standard output even where a window could open

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "engine_session.h"

#ifdef LKS_ENGINE_WINDOW
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#endif

namespace {

// Reads LKS_ENGINE_AUTOCLOSE as seconds. Unset, empty, trailing text, negative values or values
// above 86400 (one day) all give nullopt, so each caller uses its own default. Example: "2.5"
// gives 2.5, while "abc" gives nullopt because strtod stops at once and leaves end on 'a'.
std::optional<double> autoCloseSeconds() {
    const char* text = std::getenv("LKS_ENGINE_AUTOCLOSE");
    if (!text || !*text) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // end must reach the terminator, since strtod leaves it on the first character it could not
    // use; "3s" is therefore rejected.
    if (*end != '\0' || seconds < 0 || seconds > 86400) {
        return std::nullopt;
    }
    return seconds;
}

// Only 0 and 19 get their own wording; any other code, negative ones included, reads as a crash,
// for example 3 gives "crashes (exit code 3)".
std::string exitMeaning(int code) {
    if (code == 0) {
        return "ends normally (exit code 0)";
    }
    if (code == 19) {
        return "asks the launcher to forget this account (exit code 19)";
    }
    return "crashes (exit code " + std::to_string(code) + ")";
}

int runOnConsole(const lks::demo::EngineSession& session) {
    std::cout << "Larkspire demo engine\n"
              << "  player:      " << session.player << "\n"
              << "  game server: " << session.serverAddress << "\n"
              << "  play cookie: " << lks::demo::cookieFingerprint(session) << "\n"
              << "  remembered:  " << (session.persistCookie ? "yes" : "no") << "\n"
              << "  this game " << exitMeaning(session.exitCode) << std::endl;
    // Without an autoclose value the console run pauses 3 seconds before exiting so the text can
    // be read; a value of 0 exits at once.
    const double seconds = autoCloseSeconds().value_or(3.0);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return session.exitCode;
}

#ifdef LKS_ENGINE_WINDOW
// LKS_ENGINE_CONSOLE set to exactly "1" forces the console. Otherwise any nonempty DISPLAY,
// WAYLAND_DISPLAY or QT_QPA_PLATFORM counts as a display, so a headless run with none of them set
// uses the console even in a window build.
bool displayAvailable() {
    const char* console = std::getenv("LKS_ENGINE_CONSOLE");
    if (console && std::string(console) == "1") {
        return false;
    }
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            return true;
        }
    }
    return false;
}

int runInWindow(const lks::demo::EngineSession& session, int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Larkspire");
    window.setObjectName("LKSEngine");
    window.setStyleSheet("QWidget { background: #141a2e; color: #f2e8d0; font-size: 11pt; }"
                         "QPushButton { background: #6b4f8a; padding: 6px 14px; }");
    // The layout and labels get the window as parent, so Qt deletes them together with the window
    // when this function returns.
    auto* layout = new QVBoxLayout(&window);
    auto addLine = [&](const std::string& text) {
        auto* label = new QLabel(QString::fromStdString(text), &window);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(label);
    };
    addLine("<b>Welcome to Larkspire, " + session.player + "!</b>");
    addLine("Game server: " + session.serverAddress);
    addLine("Play cookie: " + lks::demo::cookieFingerprint(session));
    addLine(std::string("Remember Me: ") + (session.persistCookie ? "yes" : "no"));
    addLine("Leaving this game " + exitMeaning(session.exitCode) + ".");
    auto* leave = new QPushButton("Leave the game", &window);
    layout->addWidget(leave);
    QObject::connect(leave, &QPushButton::clicked, &window, &QWidget::close);
    // Only an autoclose value arms the timer; without one the window stays until the button or the
    // window manager closes it. Seconds become milliseconds, for example 1.5 gives 1500.
    if (const auto seconds = autoCloseSeconds()) {
        QTimer::singleShot(static_cast<int>(*seconds * 1000), &window, &QWidget::close);
    }
    window.resize(460, 220);
    window.show();
    // exec returns once the last window closes; its own result is dropped, so the exit code always
    // comes from the session.
    app.exec();
    return session.exitCode;
}
#endif

} // namespace

int main(int argc, char** argv) {
    const lks::demo::EngineSession session = lks::demo::readEngineSession();
    // The record is appended before anything is shown, so the tests get their line whichever way
    // the game then ends.
    lks::demo::appendSessionRecord(session);
#ifdef LKS_ENGINE_WINDOW
    if (displayAvailable()) {
        return runInWindow(session, argc, argv);
    }
#else
    (void)argc;
    (void)argv;
#endif
    return runOnConsole(session);
}
