#include "gui/buttons.h"

#include <QMouseEvent>

#include "gui/artwork.h"
#include "gui/frame.h"
#include "gui/styles.h"

namespace lks {
namespace {

QPixmap buttonImage(const QString& folder, const char* state) {
    return loadArtwork("resources/" + folder.toStdString() + "/" + std::string(state) + ".png");
}

} // namespace

ImageButton::ImageButton(LauncherPanel& owner, const QString& name)
    : QLabel(&owner), panel_(owner) {
    setMouseTracking(true);
    normal = buttonImage(name, "normal");
    hover = buttonImage(name, "hover");
    depressed = buttonImage(name, "depressed");
    isHovering = false;
    isDepressed = false;
    enabled = true;
    setPixmap(normal);
    resize(logicalSize(normal));
    setStyleSheet(styles::BUTTON_CSS);
}

void ImageButton::enterEvent(QEvent*) {
    isHovering = true;
    if (!hover.isNull() && !isDepressed && enabled) {
        setPixmap(hover);
        repaint();
    }
}

void ImageButton::leaveEvent(QEvent*) {
    isHovering = false;
    if (!isDepressed) {
        setPixmap(normal);
        repaint();
    }
}

void ImageButton::mousePressEvent(QMouseEvent* event) {
    // Taken in every case, so a press on a button never starts a window drag.
    event->accept();
    if (!enabled) {
        return;
    }
    isDepressed = true;
    if (!depressed.isNull()) {
        setPixmap(depressed);
    }
}

void ImageButton::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (!enabled) {
        setPixmap(normal);
        repaint();
        return;
    }
    isDepressed = false;
    setPixmap(isHovering && !hover.isNull() ? hover : normal);
    repaint();
    Clicked();
}

XButton::XButton(LauncherPanel& owner) : ImageButton(owner, "XButton") {}

void XButton::Clicked() {
    panel_.frame->close();
}

MButton::MButton(LauncherPanel& owner) : ImageButton(owner, "MButton") {}

void MButton::Clicked() {
    setPixmap(normal);
    repaint();
    panel_.frame->setWindowState(Qt::WindowMinimized);
}

GoButton::GoButton(LauncherPanel& owner) : ImageButton(owner, "GoButton") {}

void GoButton::Clicked() {
    // The controls are locked at once, also while the cookie look-up of the name shown is
    // still under way: what is posted then is what was shown when go was pressed.
    panel_.postCredentialsWhenLookedUp();
    panel_.SetLoginControlsEditable(false);
}

} // namespace lks
