#include "gui/settingsmenu.h"

#include <cmath>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QString>

#include "gui/browser.h"
#include "gui/frame.h"
#include "gui/usersettings.h"
#include "launcher/settings.h"
#include "patcher/Patcher.h"
#include "platform/console.h"
#include "platform/credentials.h"
#include "store/savedlogins.h"

namespace lks {
namespace {

// The window's look: the dark of the input boxes and the gold of the artwork's rims.
constexpr const char* kMenuCss =
    "QMenu { background-color: #181818; color: white; border: 1px solid #e2ba62;"
    " font-size: 13px; padding: 4px 0; }"
    "QMenu::item { padding: 6px 22px; }"
    "QMenu::item:selected { background-color: #483264; color: #ffecaa; }";

constexpr double kBytesPerMegabyte = 1'000'000;

std::string megabytesPerSecond(std::uint64_t bytesPerSecond) {
    if (bytesPerSecond == 0) {
        return "no limit";
    }
    return QString::number(static_cast<double>(bytesPerSecond) / kBytesPerMegabyte, 'f', 1)
               .toStdString() +
           " MB/s";
}

void replaceAll(std::string& text, const std::string& secret, const std::string& mark) {
    if (secret.empty()) {
        return;
    }
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + mark.size())) {
        text.replace(at, secret.size(), mark);
    }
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
    const QAction* chosen = menu.exec(anchor.mapToGlobal(QPoint(0, anchor.height())));
    if (chosen == limit) {
        askDownloadLimit(panel);
    } else if (chosen == folder) {
        openFolder(QString::fromStdString(settings().installDirectory));
    } else if (chosen == copy) {
        const std::string text = diagnosticsText(panel.pbox->text().toStdString());
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    } else if (chosen == verify) {
        verifyGameFilesOnNextRun();
    }
}

void askDownloadLimit(LauncherPanel& panel) {
    QInputDialog dialog(&panel);
    dialog.setWindowTitle("Download speed");
    dialog.setInputMode(QInputDialog::DoubleInput);
    dialog.setDoubleRange(0, 100000);
    dialog.setDoubleDecimals(1);
    dialog.setDoubleValue(static_cast<double>(savedDownloadRate().value_or(0)) / kBytesPerMegabyte);
    QString label = "Limit game downloads to this many MB/s (0 for no limit):";
    if (settings().downloadRateFromEnvironment) {
        label += "\nLKS_MAX_DOWNLOAD_RATE holds for this start (" +
                 QString::fromStdString(megabytesPerSecond(settings().maxDownloadRate)) + ").";
    }
    dialog.setLabelText(label);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const auto rate =
        static_cast<std::uint64_t>(std::llround(dialog.doubleValue() * kBytesPerMegabyte));
    saveDownloadRate(rate);
    setChosenDownloadRate(rate);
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
    text += "Download limit: " + megabytesPerSecond(downloadRateForNextRun()) +
            (current.downloadRateFromEnvironment ? " (LKS_MAX_DOWNLOAD_RATE)" : "") + "\n";
    const std::vector<std::string> lines = recentLines();
    text += "Last " + std::to_string(lines.size()) + " lines of output:\n";
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    // The output never carries secrets; the password box's content is taken out once more,
    // so a slip elsewhere cannot reach a report the player pastes in public.
    replaceAll(text, secret, "[hidden]");
    return text;
}

} // namespace lks
