/*
 * Keeps the player's download limit as text in an INI file in the generic config location, reads
 * it back and applies it at start. Each call opens the file anew.
 */
#include "gui/usersettings.h"

#include <QSettings>
#include <QStandardPaths>

#include "config/settings.h"

namespace lks {
namespace {

constexpr const char* kDownloadRateKey = "downloads/maxBytesPerSecond";

} // namespace

QString userSettingsFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           "/larkspire/launcher.ini";
}

std::optional<std::uint64_t> savedDownloadRate() {
    const QSettings file(userSettingsFile(), QSettings::IniFormat);
    bool ok = false;
    // Read as text: a missing key or a value that is not a whole number leaves ok false, so
    // nothing.
    const qulonglong rate = file.value(kDownloadRateKey).toString().toULongLong(&ok);
    return ok ? std::optional<std::uint64_t>(rate) : std::nullopt;
}

bool saveDownloadRate(std::uint64_t bytesPerSecond) {
    QSettings file(userSettingsFile(), QSettings::IniFormat);
    file.setValue(kDownloadRateKey, QString::number(bytesPerSecond));
    // sync writes at once, so status tells whether this write reached the file.
    file.sync();
    return file.status() == QSettings::NoError;
}

void applySavedChoices() {
    if (const std::optional<std::uint64_t> rate = savedDownloadRate()) {
        setChosenDownloadRate(*rate);
    }
}

} // namespace lks
