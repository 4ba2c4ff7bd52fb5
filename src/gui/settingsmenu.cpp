/*
 * Builds the settings button's menu and carries out the chosen entry. showSettingsMenu runs the
 * menu modally and hands the choice to the helpers here or to calls declared elsewhere.
 * askDownloadLimit converts between the MB/s the player sees and the bytes per second that the
 * user settings and patch runs keep. diagnosticsText gathers settings, the log location and recent
 * output into one text and strips every registered secret before returning it.
 */
#include "gui/settingsmenu.h"

#include <cmath>
#include <filesystem>
#include <optional>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QString>

#include "config/settings.h"
#include "gui/browser.h"
#include "gui/frame.h"
#include "gui/usersettings.h"
#include "patcher/Patcher.h"
#include "platform/console.h"
#include "platform/credentials.h"
#include "platform/logfile.h"
#include "platform/secrets.h"
#include "store/savedlogins.h"

namespace lks {
namespace {

// The window's look: the dark of the input boxes and the gold of the artwork's rims.
constexpr const char* kMenuCss =
    "QMenu { background-color: #181818; color: white; border: 1px solid #e2ba62;"
    " font-size: 13px; padding: 4px 0; }"
    "QMenu::item { padding: 6px 22px; }"
    "QMenu::item:selected { background-color: #483264; color: #ffecaa; }";

// Decimal megabytes: 1 MB/s is 1000000 bytes per second, both in the dialog and in the
// diagnostics.
constexpr double kBytesPerMegabyte = 1'000'000;

// Zero is the no-limit value; otherwise one decimal, so 2500000 gives "2.5 MB/s" and 1234567 gives
// "1.2 MB/s".
std::string megabytesPerSecond(std::uint64_t bytesPerSecond) {
    if (bytesPerSecond == 0) {
        return "no limit";
    }
    return QString::number(static_cast<double>(bytesPerSecond) / kBytesPerMegabyte, 'f', 1)
               .toStdString() +
           " MB/s";
}

// A path as the player reads it, whatever the system's code page.
QString pathText(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.wstring());
#else
    return QString::fromStdString(path.string());
#endif
}

} // namespace

void showSettingsMenu(LauncherPanel& panel, QWidget& anchor) {
    QMenu menu(&panel);
    menu.setObjectName("settingsMenu");
    menu.setAccessibleName("Settings");
    menu.setStyleSheet(kMenuCss);
    QAction* limit = menu.addAction(QString::fromUtf8(kLimitDownloadSpeedEntry));
    QAction* folder = menu.addAction(kOpenGameFolderEntry);
    QAction* copy = menu.addAction(kCopyDiagnosticsEntry);
    QAction* verify = menu.addAction(kVerifyGameFilesEntry);
    QAction* logFolder = menu.addAction(kOpenLogFolderEntry);
    // exec blocks until the player picks or dismisses the menu, which opens at the anchor's
    // bottom-left corner in screen coordinates; a dismissal returns null, which matches no entry
    // below.
    const QAction* chosen = menu.exec(anchor.mapToGlobal(QPoint(0, anchor.height())));
    if (chosen == limit) {
        askDownloadLimit(panel);
    } else if (chosen == folder) {
        openFolder(QString::fromStdString(settings().installDirectory));
    } else if (chosen == copy) {
        // Only the clipboard receives the finished text; the password box's contents go in solely
        // as the secret to be taken out.
        const std::string text = diagnosticsText(panel.pbox->text().toStdString());
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    } else if (chosen == verify) {
        verifyGameFilesOnNextRun();
    } else if (chosen == logFolder) {
        openLogFolder();
    }
}

void openLogFolder() {
    const std::optional<std::filesystem::path> file = logFilePath();
    // With no log file, the default log folder is used; when that is unknown too, nothing opens.
    const std::optional<std::filesystem::path> folder =
        file ? std::optional(file->parent_path()) : defaultLogFolder();
    if (folder) {
        openFolder(pathText(*folder));
    }
}

void askDownloadLimit(LauncherPanel& panel) {
    QInputDialog dialog(&panel);
    dialog.setWindowTitle("Download speed");
    dialog.setInputMode(QInputDialog::DoubleInput);
    // 0 is no limit; one decimal matches the precision megabytesPerSecond shows.
    dialog.setDoubleRange(0, 100000);
    dialog.setDoubleDecimals(1);
    // The saved rate is in bytes per second, so 2500000 shows as 2.5; no saved choice shows as 0.
    dialog.setDoubleValue(static_cast<double>(savedDownloadRate().value_or(0)) / kBytesPerMegabyte);
    QString label = "Limit game downloads to this many MB/s (0 for no limit):";
    // The environment rate governs this start, so it is shown beside the field; what the player
    // enters is still kept for the next starts.
    if (settings().downloadRateFromEnvironment) {
        label += "\nLKS_MAX_DOWNLOAD_RATE holds for this start (" +
                 QString::fromStdString(megabytesPerSecond(settings().maxDownloadRate)) + ").";
    }
    dialog.setLabelText(label);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    // Back to whole bytes per second, rounded: 2.5 gives 2500000, 0.1 gives 100000, and 0 stays 0,
    // no limit.
    const auto rate =
        static_cast<std::uint64_t>(std::llround(dialog.doubleValue() * kBytesPerMegabyte));
    // Applied before saving, so a failed write still limits this run, as the warning below tells
    // the player.
    setChosenDownloadRate(rate);
    if (!saveDownloadRate(rate)) {
        QMessageBox failed(QMessageBox::Warning, "Download speed",
                           "The limit holds until the launcher closes, but it could not be kept "
                           "for the next starts: " +
                               userSettingsFile() + " cannot be written.",
                           QMessageBox::Ok, &panel);
        failed.exec();
    }
}

std::string diagnosticsText(const std::string& secret) {
    const Settings& current = settings();
    std::string text;
    text += "Larkspire Launcher " + current.Version + "\n";
    text += "Platform: " + getPlatform() + "\n";
    text += "Settings profile: " + current.profileName + "\n";
    text += "Credential store: " + credentials::facilityName() +
            (usingCredentialStore() ? " (in use)\n" : " (not available: the .users file)\n");
    text += "Game folder: " + current.installDirectory + "\n";
    // The rate the next patch run will use, marked when it comes from the environment rather than
    // the player's choice.
    text += "Download limit: " + megabytesPerSecond(downloadRateForNextRun()) +
            (current.downloadRateFromEnvironment ? " (LKS_MAX_DOWNLOAD_RATE)" : "") + "\n";
    const std::optional<std::filesystem::path> logFile = logFilePath();
    text +=
        "Log file: " + (logFile ? pathText(*logFile).toStdString() : std::string("none")) + "\n";
    const std::vector<std::string> lines = recentLines();
    text += "Last " + std::to_string(lines.size()) + " lines of output:\n";
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    // The output never carries secrets; every one the launcher has held is taken out once
    // more, so a slip elsewhere cannot reach a report the player pastes in public.
    keepOutOfReports(secret);
    return withSecretsHidden(std::move(text));
}

} // namespace lks
