/*
 * Loads a picture, preferring the @2x file when the ratio is above 1 and that file exists and
 * decodes. It marks that file with ratio 2 so it is drawn at its logical size; otherwise the plain
 * file is used.
 */
#include "gui/artwork.h"

#include <QFileInfo>
#include <QGuiApplication>

#include "gui/resourcepath.h"

namespace lks {
namespace {

std::string doubleSizeName(const std::string& relativeName) {
    const std::size_t dot = relativeName.rfind('.');
    return dot == std::string::npos
               ? relativeName + "@2x"
               : relativeName.substr(0, dot) + "@2x" + relativeName.substr(dot);
}

} // namespace

QPixmap loadArtwork(const std::string& relativeName, qreal devicePixelRatio) {
    if (devicePixelRatio > 1.0) {
        const QString larger = QString::fromStdString(resource_path(doubleSizeName(relativeName)));
        if (QFileInfo::exists(larger)) {
            QPixmap pixmap(larger);
            if (!pixmap.isNull()) {
                pixmap.setDevicePixelRatio(2.0);
                return pixmap;
            }
        }
    }
    return QPixmap(QString::fromStdString(resource_path(relativeName)));
}

QPixmap loadArtwork(const std::string& relativeName) {
    return loadArtwork(relativeName, qApp != nullptr ? qApp->devicePixelRatio() : 1.0);
}

QSize logicalSize(const QPixmap& pixmap) {
    const qreal ratio = pixmap.devicePixelRatio();
    // A 200 x 100 pixmap at ratio 2 takes 100 x 50 in the window.
    return ratio > 0 ? (QSizeF(pixmap.size()) / ratio).toSize() : pixmap.size();
}

} // namespace lks
