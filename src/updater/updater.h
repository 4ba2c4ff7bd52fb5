#pragma once
// The Windows update service: WinSparkle, loaded at run time, checks the update feed in the
// background and may ask the launcher to quit so that the new version can be installed.

#include "launcher/channel.h"

namespace lks {

class Updater {
public:
    // Loads and configures the library and starts it. Without the library, or without the
    // key that lets it check the updates it downloads, it stays off and the launcher runs on.
    explicit Updater(MessageChannel& launcherToGui);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Starts a background check and returns at once.
    void checkForUpdates();

    // The library's two questions; it may ask them from any of its threads.
    static int canShutdown();
    static void requestShutdown();

private:
    MessageChannel& launcherToGui_;
};

} // namespace lks
