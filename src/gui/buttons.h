#pragma once
// Clickable pictures used instead of push buttons: close, minimise, go and settings.

#include <QLabel>
#include <QPixmap>

namespace lks {

class LauncherPanel;

// Shows one of three images (normal, hover, depressed) by pointer position and mouse state,
// and calls Clicked() when a press it took is released, wherever the pointer is by then.
// Every mouse button counts alike. `enabled` is the button's own flag: the widget itself
// stays enabled so it keeps receiving the events that restore its normal image.
class ImageButton : public QLabel {
    Q_OBJECT

public:
    ImageButton(LauncherPanel& panel, const QString& name);

    bool enabled = true;

    virtual void Clicked() {}
    // A press by keyboard (Space, Enter) or by assistive technology: clicks when `enabled`.
    void press();

    bool hovering() const { return isHovering; }
    bool depressedNow() const { return isDepressed; }
    const QPixmap& normalImage() const { return normal; }
    const QPixmap& hoverImage() const { return hover; }
    const QPixmap& depressedImage() const { return depressed; }

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

    LauncherPanel& panel_;
    QPixmap normal;
    QPixmap hover;
    QPixmap depressed;
    bool isHovering = false;
    bool isDepressed = false;
};

class XButton : public ImageButton {
    Q_OBJECT
public:
    explicit XButton(LauncherPanel& owner);
    void Clicked() override;
};

class MButton : public ImageButton {
    Q_OBJECT
public:
    explicit MButton(LauncherPanel& owner);
    void Clicked() override;
};

class GoButton : public ImageButton {
    Q_OBJECT
public:
    explicit GoButton(LauncherPanel& owner);
    void Clicked() override;
};

// Opens the settings menu under itself (settingsmenu.h).
class SettingsButton : public ImageButton {
    Q_OBJECT
public:
    explicit SettingsButton(LauncherPanel& owner);
    void Clicked() override;
};

} // namespace lks
