#include "gui/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include "gui/buttons.h"
#include "gui/newsview.h"

namespace lks {
namespace {

// An image button as a push button: its own `enabled` flag decides whether it can be
// pressed, since the widget itself always stays enabled.
class ImageButtonAccessible : public QAccessibleWidget {
public:
    explicit ImageButtonAccessible(ImageButton* button)
        : QAccessibleWidget(button, QAccessible::Button) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.focusable = true;
        state.disabled = !button()->enabled;
        return state;
    }

    QStringList actionNames() const override {
        return QStringList{pressAction()} << QAccessibleWidget::actionNames();
    }

    void doAction(const QString& actionName) override {
        if (actionName == pressAction()) {
            button()->press();
            return;
        }
        QAccessibleWidget::doAction(actionName);
    }

    QStringList keyBindingsForAction(const QString& actionName) const override {
        if (actionName == pressAction()) {
            return {QStringLiteral("space"), QStringLiteral("Return")};
        }
        return QAccessibleWidget::keyBindingsForAction(actionName);
    }

private:
    ImageButton* button() const { return static_cast<ImageButton*>(widget()); }
};

// The news as a read-only document whose text a screen reader can read out.
class NewsAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit NewsAccessible(NewsView* view) : QAccessibleWidget(view, QAccessible::Document) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.multiLine = true;
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }

    void selection(int, int* startOffset, int* endOffset) const override {
        *startOffset = 0;
        *endOffset = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override {
        return plain().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return plain().size(); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        *startOffset = offset;
        *endOffset = offset;
        return {};
    }

private:
    QString plain() const { return static_cast<NewsView*>(widget())->toPlainText(); }
};

QAccessibleInterface* launcherAccessibles(const QString&, QObject* object) {
    if (auto* button = qobject_cast<ImageButton*>(object)) {
        return new ImageButtonAccessible(button);
    }
    if (auto* view = qobject_cast<NewsView*>(object)) {
        return new NewsAccessible(view);
    }
    return nullptr;
}

} // namespace

void makeAccessible(const PanelControls& panel) {
    static const bool installed = [] {
        QAccessible::installFactory(launcherAccessibles);
        return true;
    }();
    (void)installed;

    panel.xButton->setAccessibleName("Close");
    panel.mButton->setAccessibleName("Minimize");
    panel.goButton->setAccessibleName("Play");
    panel.goButton->setAccessibleDescription("Log in and start the game");
    panel.settingsButton->setAccessibleName("Settings");
    panel.settingsButton->setAccessibleDescription(
        "Download speed limit, game folder and diagnostics");
    panel.news->setAccessibleName("News");
    panel.ubox->setAccessibleName("User name");
    panel.ubox->lineEdit()->setAccessibleName("User name");
    // On Linux Qt names an editable combo box by the text it holds; screen readers learn what
    // the box is for from the label whose buddy it is. The background picture already shows
    // the word to the eye, so the label itself stays hidden.
    auto* userNameLabel = new QLabel("User name", panel.ubox->parentWidget());
    userNameLabel->setBuddy(panel.ubox);
    userNameLabel->hide();
    panel.pbox->setAccessibleName("Password");
    // The label's own text is its name, so every new status is announced as a name change.
    panel.label->setAccessibleDescription("Status");
    panel.progress->setAccessibleName("Progress");

    QWidget::setTabOrder(panel.ubox, panel.pbox);
    QWidget::setTabOrder(panel.pbox, panel.rememberMe);
    QWidget::setTabOrder(panel.rememberMe, panel.goButton);
    QWidget::setTabOrder(panel.goButton, panel.settingsButton);
    QWidget::setTabOrder(panel.settingsButton, panel.mButton);
    QWidget::setTabOrder(panel.mButton, panel.xButton);
    QWidget::setTabOrder(panel.xButton, panel.news);
}

} // namespace lks
