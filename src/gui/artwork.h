#pragma once
// The window's artwork at the sharpest size there is for the screen. Every picture is drawn
// twice: "name.png" for screens at 100 %, "name@2x.png" at twice the size. On a screen scaled
// above 100 % (150 % is common) the larger one is scaled down, which stays crisp, instead of
// the smaller one being blown up.

#include <string>

#include <QPixmap>
#include <QSize>

namespace lks {

// The artwork file at `relativeName` (as for resource_path), for a screen with this device
// pixel ratio. A missing @2x file is no error: the 100 % picture serves.
QPixmap loadArtwork(const std::string& relativeName, qreal devicePixelRatio);
// The same for the screens this application shows on.
QPixmap loadArtwork(const std::string& relativeName);

// The size a picture takes in the window, whichever file it came from.
QSize logicalSize(const QPixmap& pixmap);

} // namespace lks
