#pragma once
// The launcher window: a frameless, translucent 900 x 680 main window covered by one panel
// that shows the background picture and carries every control at a fixed position.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <QLabel>
#include <QMainWindow>
#include <QPoint>

#include "launcher/channel.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QProgressBar;
class QTimer;

namespace lks {

class SavedLogins;
class GoButton;
class LauncherFrame;
class MButton;
class NewsView;
class SettingsButton;
class XButton;

class LauncherPanel : public QLabel {
    Q_OBJECT

public:
    static constexpr int LAUNCHER_DATA_CHECK_INTERVAL = 100; // milliseconds

    explicit LauncherPanel(LauncherFrame* parent);
    ~LauncherPanel() override;

    // Fills the user box from the store, off the window thread; `then` runs once it is filled.
    void loadSavedUsernames(std::function<void()> then = {});
    void OnEnterPressed();
    // Posts the credentials shown once the cookie of the name shown has been looked up, so
    // that one account's cookie never goes out under another account's name. Called by the
    // go button after it locked the login controls.
    void postCredentialsWhenLookedUp();
    void SetLoginControlsEditable(bool areEditable);
    void SetStatusLabel(const std::string& text);
    void PollInput();
    void HandleInput(const Message& message);
    // Writes the crash report for a failure that escaped a window handler and queues the
    // fatal error message behind whatever the launcher has posted already.
    void handleException(const std::exception_ptr& failure);

    LauncherFrame* frame;
    XButton* xButton = nullptr;
    MButton* mButton = nullptr;
    GoButton* goButton = nullptr;
    QLabel* newsTitle = nullptr;
    NewsView* news = nullptr;
    QLabel* label = nullptr;
    QProgressBar* progress = nullptr;
    QCheckBox* rememberMe = nullptr;
    QComboBox* ubox = nullptr;
    QLineEdit* pbox = nullptr;
    QLabel* versionLabel = nullptr;
    // Beside the minimise button: the download limit, the game folder, the diagnostics.
    SettingsButton* settingsButton = nullptr;
    bool uboxInitialized = false;
    bool dragging = false;
    QPoint lastMousePos;
    MessageChannel* input = nullptr;  // launcherToGui
    MessageChannel* output = nullptr; // guiToLauncher
    // Store calls made and not yet answered (they run off the window thread).
    int storeCallsPending = 0;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fillUserBox(const SavedLogins& store);
    void lookupUser(int index);
    // Asks the store for the cookie of the name shown. `fromTheList`: the box's current
    // entry changed, so the cookie replaces whatever the password box holds and a pick is
    // recorded; otherwise (a name typed and sent with go) a password the player typed stays.
    void lookUp(const QString& shown, bool fromTheList, bool picked);
    void showLookedUpCookie(const std::string& name, const std::optional<std::string>& cookie,
                            bool overTypedPassword);
    // Puts an account's saved cookie into the password box, which then counts as the store's.
    void showStoreCookie(const std::string& name, const std::string& cookie);
    // Empties the password box when it holds a saved cookie; a typed password stays.
    void dropStoreCookie();
    std::string shownName() const;
    void postCredentials();
    void rememberMeStateChanged(int state);

    void showError(const Message& message);
    void showUpdateNotice(const Message& message);
    void askTwoStepCode(const Message& message);
    void showProgress(const Message& message);
    void askRetry(const Message& message);
    void refreshSavedUser(const Message& message);

    // True while a message (and any dialog it opened) is being handled, so a nested event
    // loop never takes the next message early.
    bool handlingMessage_ = false;

    // The latest cookie look-up: its number, the name asked for, whether its answer is in and
    // whether it was applied to the boxes (it is not when another name was shown by then).
    struct Lookup {
        std::uint64_t id = 0;
        std::string name;
        bool answered = false;
        bool applied = false;
    };
    Lookup latestLookup_;
    // The look-up a pressed go (or Enter) waits for before it posts; 0 when none waits.
    std::uint64_t goWaitsFor_ = 0;
    // A look-up that a go gave up waiting for: its late answer fills in nothing.
    std::uint64_t abandonedLookup_ = 0;
    QTimer* goLimit_ = nullptr;
    // The account whose saved cookie the password box holds (put there by a look-up or by
    // the launcher after a save); none while it holds what the player typed.
    std::optional<std::string> pboxCookieOf_;
};

class LauncherFrame : public QMainWindow {
    Q_OBJECT

public:
    LauncherFrame(const QString& title, MessageChannel& input, MessageChannel& output);

    LauncherPanel* panel = nullptr;
};

} // namespace lks
