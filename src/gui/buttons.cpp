#include "gui/buttons.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "gui/artwork.h"
#include "gui/frame.h"
#include "gui/settingsmenu.h"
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
    // Reached with Tab only: a mouse click leaves the focus where the keyboard put it.
    setFocusPolicy(Qt::TabFocus);
}

void ImageButton::press() {
    if (!enabled) {
        return;
    }
    setPixmap(isHovering && !hover.isNull() ? hover : normal);
    repaint();
    Clicked();
}

void ImageButton::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        if (!event->isAutoRepeat()) {
            press();
        }
        return;
    default:
        QLabel::keyPressEvent(event);
    }
}

void ImageButton::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    if (!hasFocus()) {
        return;
    }
    // The focus mark: a gold ring like the buttons' own rims, following the button's shape.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 236, 170), 2, Qt::DotLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = width() == height() ? ring.width() / 2 : 14;
    painter.drawRoundedRect(ring, radius, radius);
}

void ImageButton::focusInEvent(QFocusEvent* event) {
    QLabel::focusInEvent(event);
    update();
}

void ImageButton::focusOutEvent(QFocusEvent* event) {
    QLabel::focusOutEvent(event);
    update();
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

SettingsButton::SettingsButton(LauncherPanel& owner) : ImageButton(owner, "SettingsButton") {}

void SettingsButton::Clicked() {
    setPixmap(normal);
    repaint();
    showSettingsMenu(panel_, *this);
}

} // namespace lks
