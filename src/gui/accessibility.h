#pragma once
// The window as assistive technology sees it (Qt's AT-SPI bridge on Linux): every control
// with a role, a name and, where it helps, a description, and a keyboard path through the
// login. The window is drawn from pictures, so without this its buttons are unnamed labels.

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QWidget;

namespace lks {

// The panel's controls that assistive technology needs to know; the panel hands them over,
// so that this unit needs nothing of the panel itself.
struct PanelControls {
    QWidget* xButton;
    QWidget* mButton;
    QWidget* goButton;
    QWidget* settingsButton;
    QWidget* news;
    QComboBox* ubox;
    QLineEdit* pbox;
    QCheckBox* rememberMe;
    QLabel* label;
    QProgressBar* progress;
};

// Names the panel's controls, gives the image buttons the push-button role with a press
// action and the news view the document role, and sets the Tab order: user name, password,
// Remember Me, Play, then the settings, minimise and close buttons and the news.
void makeAccessible(const PanelControls& panel);

} // namespace lks
