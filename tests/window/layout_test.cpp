// The window's controls: positions, sizes, style sheets, texts and the frame's settings.

#include <QCheckBox>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>

#include "gui/artwork.h"
#include "gui/buttons.h"
#include "gui/newsview.h"
#include "windowtestsupport.h"

namespace lks::testing {
namespace {

// The style sheets written out as the artwork was drawn for them, byte for byte: comparing with
// the constants the window itself uses would let a typo in them through.
const QString kLauncherCss = "\nQProgressBar\n{\n    color: white;\n}\nQMainWindow\n{\n    "
                             "background: transparent;\n    font-family: Arial;\n}\n";
// Applied only to pbox in the table below; the user-name combo box has its own kComboBoxCss even
// though both boxes share the same dark background.
const QString kLineEditCss = "\nQLineEdit {\n    font-size: 13px;\n    border: none;\n    "
                             "background-color: #181818;\n    color: white;\n}\n";
// Shared by newsTitle, label and versionLabel, so a change here must still match all three
// controls.
const QString kLabelCss = "\nQLabel\n{\n    color:white;\n    font-size: 13px;\n}\n";
const QString kCheckBoxCss = "\nQCheckBox\n{\n    color:white;\n    font-size: 13px;\n}\n";
const QString kComboBoxCss = "\nQComboBox\n{\n    border: none;\n    background-color: "
                             "#181818;\n    color: white;\n}\n";
const QString kNewsViewCss = "\nQTextBrowser\n{\n    background: transparent;\n    border: "
                             "0;\n}\nQTextEdit\n{\n    background: transparent;\n    border: "
                             "0;\n}\n";
const QString kButtonCss = "background:transparent;";

using LayoutTest = WindowTest;

// One expected control. The table built from these rows must list controls in the order the panel
// creates them, because the loop below matches rows to the panel's children index by index.
struct ControlRow {
    const char* name;
    QWidget* widget;
    QPoint position;
    QSize size; // invalid: the control's own size
    QString styleSheet;
};

TEST_F(LayoutTest, EveryControlSitsAtItsPlaceWithItsStyle) {
    openWindow();
    LauncherPanel& p = panel();
    // A default-constructed QSize is invalid (-1 x -1), so the size check is skipped for
    // rememberMe; its size is not fixed.
    const QSize own;
    const std::vector<ControlRow> rows = {
        {"xButton", p.xButton, {740, 49}, QSize(34, 34), kButtonCss},
        {"newsTitle", p.newsTitle, {180, 140}, {100, 100}, kLabelCss},
        {"news", p.news, {55, 205}, {285, 145}, kNewsViewCss},
        {"label", p.label, {548, 140}, {187, 75}, kLabelCss},
        {"progress", p.progress, {548, 200}, {175, 15}, ""},
        {"mButton", p.mButton, {685, 49}, QSize(34, 34), kButtonCss},
        {"rememberMe", p.rememberMe, {515, 400}, own, kCheckBoxCss},
        {"ubox", p.ubox, {515, 323}, {214, 29}, kComboBoxCss},
        {"pbox", p.pbox, {515, 364}, {214, 29}, kLineEditCss},
        {"goButton", p.goButton, {747, 345}, QSize(96, 62), kButtonCss},
        {"versionLabel", p.versionLabel, {100, 130}, {187, 23}, kLabelCss},
        {"settingsButton", p.settingsButton, {630, 49}, QSize(34, 34), kButtonCss},
    };
    std::vector<QWidget*> created;
    int hiddenLabels = 0;
    // QObject::children() returns children in the order they were added. Children that are not
    // widgets, such as layouts, give a null qobject_cast and are skipped.
    for (QObject* child : p.children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        auto* label = qobject_cast<QLabel*>(child);
        // The buddy check comes before the widget branch, so the hidden accessibility label is
        // never counted among the created controls.
        if (label && label->buddy() == p.ubox) {
            // Never drawn: it only tells screen readers what the user-name box is for.
            EXPECT_TRUE(label->isHidden());
            EXPECT_EQ(label->text(), "User name");
            ++hiddenLabels;
        } else if (widget) {
            created.push_back(widget);
        }
    }
    EXPECT_EQ(hiddenLabels, 1);
    // This is an ASSERT rather than an EXPECT so that created[i] below never reads past the end
    // when the counts differ.
    ASSERT_EQ(created.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ControlRow& row = rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(created[i], row.widget) << "stacked in creation order";
        EXPECT_EQ(row.widget->pos(), row.position);
        if (row.size.isValid()) {
            EXPECT_EQ(row.widget->size(), row.size);
        }
        // Both sides are converted to std::string so that gtest can print both style sheets as
        // text when they differ.
        EXPECT_EQ(row.widget->styleSheet().toStdString(), row.styleSheet.toStdString());
    }
    // With the default resources base the images load. MissingArtworkIsNoError checks the opposite
    // case.
    EXPECT_FALSE(p.xButton->normalImage().isNull()) << "the committed artwork is found";
}

TEST_F(LayoutTest, TextsAndSettingsOfTheControls) {
    openWindow();
    LauncherPanel& p = panel();
    EXPECT_EQ(p.newsTitle->text(), "<h1>News</h1>");
    EXPECT_EQ(p.versionLabel->text(), "Larkspire Launcher v1.5.4");
    EXPECT_EQ(p.rememberMe->text(), "Remember Me");
    EXPECT_EQ(p.rememberMe->checkState(), Qt::Unchecked);
    EXPECT_EQ(p.ubox->toolTip(), "Enter your Larkspire account username here (or choose a saved "
                                 "account from the dropdown)");
    EXPECT_EQ(p.pbox->toolTip(), "Enter your Larkspire account password here");
    EXPECT_TRUE(p.ubox->isEditable());
    // view() returns a QAbstractItemView. The ASSERT stops the test before the cast result is
    // dereferenced if the drop-down is not a QListView.
    auto* dropDown = qobject_cast<QListView*>(p.ubox->view());
    ASSERT_NE(dropDown, nullptr);
    EXPECT_EQ(dropDown->styleSheet(), "QListView::item{height: 40px}");
    EXPECT_EQ(p.pbox->echoMode(), QLineEdit::Password);
    EXPECT_EQ(p.label->alignment(), Qt::AlignTop | Qt::AlignHCenter);
    EXPECT_TRUE(p.label->wordWrap());
    EXPECT_EQ(p.progress->minimum(), 0);
    EXPECT_EQ(p.progress->maximum(), 100);
    EXPECT_TRUE(p.progress->isHidden());
    EXPECT_TRUE(p.news->isReadOnly());
    EXPECT_EQ(p.news->frameShape(), QFrame::NoFrame);
    // The viewport carries the same sheet as the news view itself, so the transparent background
    // is set on both layers.
    EXPECT_EQ(p.news->viewport()->styleSheet().toStdString(), kNewsViewCss.toStdString());
    // goButton exposes an enabled field, which is read here instead of QWidget::isEnabled().
    EXPECT_TRUE(p.goButton->enabled);
    EXPECT_TRUE(p.ubox->isEnabled());
    EXPECT_TRUE(p.pbox->isEnabled());
}

TEST_F(LayoutTest, FrameIsFramelessTranslucentAndCarriesTheIcons) {
    LauncherFrame& window = openWindow();
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(window.windowTitle(), "Larkspire Launcher");
    EXPECT_EQ(window.size(), QSize(900, 680));
    EXPECT_EQ(window.styleSheet().toStdString(), kLauncherCss.toStdString());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(panel().geometry(), QRect(0, 0, 900, 680));
    EXPECT_EQ(panel().parentWidget(), &window);
    // Checks that the background pixmap covers the whole 900 x 680 panel, which also fills the
    // whole frame.
    EXPECT_EQ(logicalSize(panel().pixmap(Qt::ReturnByValue)), QSize(900, 680));
    // QIcon::availableSizes() does not promise an order. All sizes are square, so sorting by width
    // alone makes the comparison independent of order.
    QList<QSize> sizes = window.windowIcon().availableSizes();
    std::sort(sizes.begin(), sizes.end(),
              [](const QSize& a, const QSize& b) { return a.width() < b.width(); });
    EXPECT_EQ(sizes, (QList<QSize>{{48, 48}, {64, 64}, {128, 128}, {256, 256}}));
}

TEST_F(LayoutTest, MissingArtworkIsNoError) {
    // Points resources at the game directory, which holds no artwork. The window must still open,
    // with zero-sized image buttons and no window icon.
    resourcesBase = game.path().string();
    openWindow();
    EXPECT_TRUE(panel().xButton->normalImage().isNull());
    EXPECT_EQ(panel().xButton->size(), QSize(0, 0));
    EXPECT_TRUE(frame->windowIcon().availableSizes().isEmpty());
    EXPECT_TRUE(frame->isVisible());
}

} // namespace
} // namespace lks::testing
