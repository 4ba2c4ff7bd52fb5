#include "gui/frame.h"

#include <chrono>

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPalette>
#include <QProgressBar>
#include <QTimer>
#include <QWindow>

#include "config/localizer.h"
#include "config/settings.h"
#include "gui/accessibility.h"
#include "gui/application.h"
#include "gui/artwork.h"
#include "gui/buttons.h"
#include "gui/newsview.h"
#include "gui/qtext.h"
#include "gui/resourcepath.h"
#include "gui/storecalls.h"
#include "gui/styles.h"
#include "gui/usersettings.h"
#include "platform/console.h"
#include "platform/crashreport.h"
#include "platform/secrets.h"
#include "store/savedlogins.h"

namespace lks {
namespace {

QString resource(const std::string& name) {
    return QString::fromStdString(resource_path(name));
}

// A compositor owns window placement on Wayland; there the drag is handed to it.
bool windowSystemMovesWindows() {
    return QGuiApplication::platformName().startsWith("wayland");
}

// A store call for the panel, counted while it is under way (see storeCallsPending).
template <typename Result, typename Call, typename Done>
void askStore(LauncherPanel& panel, Call call, Done done) {
    ++panel.storeCallsPending;
    callStore<Result>(&panel, std::move(call),
                      [&panel, done = std::move(done)](const Result& result) mutable {
                          struct Settle {
                              int& pending;
                              ~Settle() { --pending; }
                          } settle{panel.storeCallsPending};
                          done(result);
                      });
}

} // namespace

LauncherFrame::LauncherFrame(const QString& title, MessageChannel& input, MessageChannel& output)
    : QMainWindow(nullptr, Qt::FramelessWindowHint) {
    setWindowTitle(title);
    resize(900, 680);
    QIcon icon;
    for (const int size : {48, 64, 128, 256}) {
        const std::string name =
            "resources/icons/icon_" + std::to_string(size) + "x" + std::to_string(size);
        icon.addFile(resource(name));
    }
    setWindowIcon(icon);
    setStyleSheet(styles::LAUNCHER_CSS);
    setAttribute(Qt::WA_TranslucentBackground);
    panel = new LauncherPanel(this);
    panel->output = &output;
    panel->input = &input;
    show();
}

LauncherPanel::LauncherPanel(LauncherFrame* parent) : QLabel(parent), frame(parent) {
    setMouseTracking(true);
    resize(900, 680);

    xButton = new XButton(*this);
    xButton->move(740, 49);

    setPixmap(loadArtwork("resources/Background.png"));

    newsTitle = new QLabel(this);
    newsTitle->move(180, 140);
    newsTitle->resize(100, 100);
    newsTitle->setStyleSheet(styles::LABEL_CSS);
    newsTitle->setText("<h1>News</h1>");
    newsTitle->installEventFilter(this);

    news = new NewsView(this);
    news->move(55, 205);
    news->resize(285, 145);
    news->setUrl(QUrl(QString::fromStdString(settings().newsUrl)));

    label = new QLabel(this);
    label->move(548, 140);
    label->resize(187, 75);
    label->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    label->installEventFilter(this);
    label->setStyleSheet(styles::LABEL_CSS);
    label->setWordWrap(true);

    progress = new QProgressBar(this);
    progress->resize(175, 15);
    progress->move(548, 200);
    progress->setRange(0, 100);
    // The bar's text carries the speed and the time left as well: a smaller font lets it fit
    // in the bar, and a dark groove keeps the white text readable where the bar is empty.
    QFont barFont = progress->font();
    barFont.setPixelSize(10);
    progress->setFont(barFont);
    progress->setAlignment(Qt::AlignCenter);
    QPalette barPalette = progress->palette();
    barPalette.setColor(QPalette::Base, QColor(20, 20, 32, 200));
    progress->setPalette(barPalette);

    mButton = new MButton(*this);
    mButton->move(685, 49);

    rememberMe = new QCheckBox("Remember Me", this);
    rememberMe->setStyleSheet(styles::CHECKBOX_CSS);
    rememberMe->move(515, 400);
    connect(rememberMe, &QCheckBox::stateChanged, this, &LauncherPanel::rememberMeStateChanged);

    ubox = new QComboBox(this);
    ubox->move(515, 323);
    ubox->resize(214, 29);
    ubox->setEditable(true);
    ubox->setStyleSheet(styles::COMBOBOX_CSS);
    ubox->setToolTip("Enter your Larkspire account username here (or choose a saved account "
                     "from the dropdown)");
    auto* dropDown = new QListView(ubox);
    dropDown->setStyleSheet(styles::DROPDOWN_CSS);
    ubox->setView(dropDown);
    uboxInitialized = false;

    pbox = new QLineEdit(this);
    pbox->move(515, 364);
    pbox->resize(214, 29);
    pbox->setStyleSheet(styles::LINEEDIT_CSS);
    pbox->setEchoMode(QLineEdit::Password);
    pbox->setToolTip("Enter your Larkspire account password here");

    connect(pbox, &QLineEdit::textEdited, this, [this] { pboxCookieOf_.reset(); });
    goLimit_ = new QTimer(this);
    goLimit_->setSingleShot(true);
    connect(goLimit_, &QTimer::timeout, this, [this] {
        abandonedLookup_ = goWaitsFor_;
        dropStoreCookie();
        postCredentials();
    });

    connect(ubox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &LauncherPanel::lookupUser);
    loadSavedUsernames();

    goButton = new GoButton(*this);
    goButton->move(747, 345);

    dragging = false;

    connect(ubox->lineEdit(), &QLineEdit::returnPressed, this, &LauncherPanel::OnEnterPressed);
    connect(pbox, &QLineEdit::returnPressed, this, &LauncherPanel::OnEnterPressed);

    auto* pollTimer = new QTimer(this);
    pollTimer->setInterval(LAUNCHER_DATA_CHECK_INTERVAL);
    connect(pollTimer, &QTimer::timeout, this, &LauncherPanel::PollInput);
    pollTimer->start();

    versionLabel = new QLabel(this);
    versionLabel->move(100, 130);
    versionLabel->resize(187, 23);
    versionLabel->setStyleSheet(styles::LABEL_CSS);
    versionLabel->installEventFilter(this);
    versionLabel->setText(qs(text::fill(text::GUI_VersionLabel, {settings().Version})));

    settingsButton = new SettingsButton(*this);
    settingsButton->move(630, 49);
    applySavedChoices();
    makeAccessible({.xButton = xButton,
                    .mButton = mButton,
                    .goButton = goButton,
                    .settingsButton = settingsButton,
                    .news = news,
                    .ubox = ubox,
                    .pbox = pbox,
                    .rememberMe = rememberMe,
                    .label = label,
                    .progress = progress});

    setWindowFailureHandler(
        this, [this](const std::exception_ptr& failure) { handleException(failure); });

    show();
    progress->hide();
}

LauncherPanel::~LauncherPanel() {
    clearWindowFailureHandler(this);
}

void LauncherPanel::loadSavedUsernames(std::function<void()> then) {
    askStore<SavedLogins>(
        *this, [] { return get_saved_logins(); },
        [this, then = std::move(then)](const SavedLogins& store) {
            fillUserBox(store);
            if (then) {
                then();
            }
        });
}

void LauncherPanel::fillUserBox(const SavedLogins& store) {
    uboxInitialized = false;
    // Set back even when filling fails, so later picks keep recording the selection.
    struct MarkInitialized {
        bool& flag;
        ~MarkInitialized() { flag = true; }
    } markInitialized{uboxInitialized};

    // The list arrives after the window is up: a name the player typed meanwhile stays.
    const bool typedByPlayer = ubox->lineEdit()->isModified();
    const QString typed = ubox->currentText();
    ubox->clear();
    const std::vector<std::string> names = store.names();
    for (const std::string& name : names) {
        ubox->addItem(QString::fromStdString(name));
    }
    // A selection past the end of the list (left behind when an account was forgotten)
    // keeps the first account current rather than an empty box beside its cookie.
    if (!typedByPlayer && store.selected >= 0 &&
        store.selected < static_cast<std::int64_t>(names.size())) {
        ubox->setCurrentIndex(static_cast<int>(store.selected));
    }
    if (typedByPlayer) {
        ubox->setEditText(typed);
        ubox->lineEdit()->setModified(true);
    }
}

void LauncherPanel::lookupUser(int) {
    const QString current = ubox->currentText();
    if (current.trimmed().isEmpty()) {
        return;
    }
    // A pick while the box is being filled is the stored selection, not the player's.
    lookUp(current, true, uboxInitialized);
}

std::string LauncherPanel::shownName() const {
    return ubox->currentText().trimmed().toStdString();
}

void LauncherPanel::lookUp(const QString& shown, bool fromTheList, bool picked) {
    const std::string name = shown.trimmed().toStdString();
    const std::uint64_t id = latestLookup_.id + 1;
    latestLookup_ = {id, name};
    askStore<std::optional<std::string>>(
        *this, [name] { return get_cookie_for_login(name); },
        [this, id, name, shown, fromTheList, picked](const std::optional<std::string>& cookie) {
            // Every look-up of the box's own reports its answer, also one for a name no
            // longer shown; the one go makes for a typed name is its own business.
            if (!cookie && fromTheList) {
                writeLine("Failed to find cookie for " + shown.toStdString() + ".");
            }
            const bool stillShown = shownName() == name && id != abandonedLookup_;
            if (latestLookup_.id == id) {
                latestLookup_.answered = true;
                // An answer dropped because another name was shown meanwhile says nothing
                // about what the password box holds now.
                latestLookup_.applied = stillShown;
            }
            if (stillShown) {
                showLookedUpCookie(name, cookie, fromTheList);
                if (cookie && picked) {
                    askStore<bool>(
                        *this,
                        [name] {
                            select_login(name);
                            return true;
                        },
                        [](bool) {});
                }
            }
            if (goWaitsFor_ == id) {
                if (!stillShown) {
                    dropStoreCookie();
                }
                postCredentials();
            }
        });
}

void LauncherPanel::showLookedUpCookie(const std::string& name,
                                       const std::optional<std::string>& cookie,
                                       bool overTypedPassword) {
    if (cookie) {
        if (overTypedPassword || pboxCookieOf_ || pbox->text().isEmpty()) {
            showStoreCookie(name, *cookie);
            rememberMe->setCheckState(Qt::Checked);
        }
    } else {
        // Another account's cookie must not go out as this name's password.
        dropStoreCookie();
    }
}

void LauncherPanel::showStoreCookie(const std::string& name, const std::string& cookie) {
    keepOutOfReports(cookie);
    pbox->setText(QString::fromStdString(cookie));
    pboxCookieOf_ = name;
}

void LauncherPanel::dropStoreCookie() {
    if (pboxCookieOf_) {
        pbox->clear();
        pboxCookieOf_.reset();
    }
}

void LauncherPanel::postCredentialsWhenLookedUp() {
    const std::string name = shownName();
    if (name.empty()) {
        // No account is named, so no saved cookie belongs in the password slot.
        dropStoreCookie();
        postCredentials();
        return;
    }
    const bool boxHoldsNoOtherAccountsCookie = !pboxCookieOf_ || *pboxCookieOf_ == name;
    const bool latestIsForThisName =
        latestLookup_.name == name && latestLookup_.id != abandonedLookup_;
    if (latestIsForThisName && latestLookup_.applied && boxHoldsNoOtherAccountsCookie) {
        postCredentials();
        return;
    }
    if (!latestIsForThisName || latestLookup_.answered) {
        lookUp(ubox->currentText(), false, false);
    }
    goWaitsFor_ = latestLookup_.id;
    // As long as the store itself may take for one look-up; past that the name counts as
    // having no cookie. The window goes on painting meanwhile.
    const std::chrono::milliseconds limit = timeouts().credentialPrompt + timeouts().credentialCall;
    goLimit_->start(static_cast<int>(limit.count()));
}

void LauncherPanel::postCredentials() {
    goWaitsFor_ = 0;
    goLimit_->stop();
    // Whatever path led here, a cookie the store or the launcher put in the password box goes
    // out only under its own account's name.
    if (pboxCookieOf_ && *pboxCookieOf_ != shownName()) {
        dropStoreCookie();
    }
    const std::string password = pbox->text().toStdString();
    keepOutOfReports(password);
    Message::Record credentials{
        ubox->currentText().toStdString(),
        password,
        rememberMe->checkState() == Qt::Checked,
    };
    if (output != nullptr) {
        output->post(Message::record(std::move(credentials)));
    }
}

void LauncherPanel::rememberMeStateChanged(int) {
    if (rememberMe->checkState() != Qt::Unchecked || ubox == nullptr) {
        return;
    }
    const std::string current = ubox->currentText().toStdString();
    askStore<SavedLogins>(
        *this, [] { return get_saved_logins(); },
        [this, current](const SavedLogins& saved) {
            // Asked only while the box is still unticked beside the same name.
            if (!saved.contains(current) || rememberMe->checkState() != Qt::Unchecked ||
                ubox->currentText().toStdString() != current) {
                return;
            }
            QMessageBox question(QMessageBox::Question, "Saved Accounts",
                                 qs(text::fill(text::GUI_FORGET_SAVED_LOGIN, {current})),
                                 QMessageBox::No | QMessageBox::Yes);
            if (question.exec() == QMessageBox::Yes) {
                pbox->clear();
                pboxCookieOf_.reset();
                // The forgotten name, typed or picked, makes way for the next account.
                ubox->lineEdit()->setModified(false);
                askStore<bool>(
                    *this, [current] { return remove_login(current); },
                    [this](bool) { loadSavedUsernames(); });
            } else {
                rememberMe->setCheckState(Qt::Checked);
            }
        });
}

void LauncherPanel::OnEnterPressed() {
    goButton->Clicked();
}

void LauncherPanel::SetLoginControlsEditable(bool areEditable) {
    ubox->setEnabled(areEditable);
    pbox->setEnabled(areEditable);
    goButton->enabled = areEditable;
    if (areEditable) {
        progress->hide();
        SetStatusLabel("");
    }
}

void LauncherPanel::SetStatusLabel(const std::string& text) {
    label->setText(qs(text::fill(text::StatusLabelTemplate, {text})));
}

void LauncherPanel::handleException(const std::exception_ptr& failure) {
    // The player is told in every case, also when crash.txt could not be written (the report
    // is then on standard error only): a window whose handler failed half-way is not left
    // running as if nothing had happened.
    writeCrashReport(failure);
    if (input != nullptr) {
        input->post(fatalErrorMessage(std::string(text::ERR_UnknownTraceback)));
    }
}

void LauncherPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        return;
    }
    if (windowSystemMovesWindows() && frame->windowHandle() != nullptr) {
        frame->windowHandle()->startSystemMove();
        return;
    }
    lastMousePos = event->globalPos();
    dragging = true;
}

void LauncherPanel::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging) {
        return;
    }
    const QPoint position = event->globalPos();
    frame->move(frame->pos() + (position - lastMousePos));
    lastMousePos = position;
}

void LauncherPanel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        dragging = false;
    }
}

void LauncherPanel::leaveEvent(QEvent*) {
    dragging = false;
}

bool LauncherPanel::eventFilter(QObject* watched, QEvent* event) {
    // The labels' own release handling is replaced by the panel's, so a drag that began on
    // a label ends with the release Qt delivers to that label.
    if (event->type() == QEvent::MouseButtonRelease &&
        (watched == newsTitle || watched == label || watched == versionLabel)) {
        mouseReleaseEvent(static_cast<QMouseEvent*>(event));
        return true;
    }
    return QLabel::eventFilter(watched, event);
}

} // namespace lks
