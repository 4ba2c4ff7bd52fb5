// The window's end of launcherToGui: one message per poll tick, each handled completely
// (with any dialog it opens) before the next is taken.

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QUrl>

#include "config/localizer.h"
#include "gui/browser.h"
#include "gui/frame.h"
#include "gui/qtext.h"
#include "platform/secrets.h"

namespace lks {
namespace {

// Throws out_of_range unless the message is a record with more than `index` elements, so every
// reader below fails the same way on a short or non-record message.
const Value& element(const Message& message, std::size_t index) {
    if (!message.isRecord() || message.elements().size() <= index) {
        // The message itself is not quoted: records may hold passwords or cookies.
        throw std::out_of_range("message " + std::to_string(message.code().value_or(-1)) +
                                " has no element " + std::to_string(index));
    }
    return message.elements()[index];
}

// Only a string element is accepted; a number or flag at that index throws instead of being
// converted.
std::string textAt(const Message& message, std::size_t index) {
    const Value& value = element(message, index);
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    throw std::invalid_argument("element " + std::to_string(index) + " of a message is not a text");
}

// A text the sender may leave out (release notes, the two-step banner): none reads as empty.
std::string optionalTextAt(const Message& message, std::size_t index) {
    // Only an absent or monostate element reads as empty; an element that is present but not a
    // string still throws through textAt.
    if (!message.isRecord() || message.elements().size() <= index ||
        std::holds_alternative<std::monostate>(message.elements()[index])) {
        return {};
    }
    return textAt(message, index);
}

// Accepts either whole or real numbers and returns both as double, so callers need not know which
// the sender used.
double numberAt(const Message& message, std::size_t index) {
    const Value& value = element(message, index);
    if (const auto* whole = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*whole);
    }
    if (const auto* real = std::get_if<double>(&value)) {
        return *real;
    }
    throw std::invalid_argument("element " + std::to_string(index) +
                                " of a message is not a number");
}

// A whole number passes unchanged; a real is truncated toward zero (3.7 gives 3, -2.5 gives -2)
// and must lie within ±9e18, just inside the int64 range. NaN fails both comparisons and throws.
std::int64_t wholeNumberAt(const Message& message, std::size_t index) {
    const Value& value = element(message, index);
    if (const auto* whole = std::get_if<std::int64_t>(&value)) {
        return *whole;
    }
    const double real = std::trunc(numberAt(message, index));
    if (!(real >= -9.0e18 && real <= 9.0e18)) {
        throw std::invalid_argument("element " + std::to_string(index) +
                                    " of a message is not a whole number");
    }
    return static_cast<std::int64_t>(real);
}

// A message box shows rich text with live links that open with any scheme, past
// openInBrowser; text from the server is shown as it is.
void showsServerText(QMessageBox& box) {
    // Plain text keeps markup in server text from being read as rich text.
    box.setTextFormat(Qt::PlainText);
}

// Only a bool true at element 2 counts; a short record or any other type there reads as not fatal.
bool isFatal(const Message& message) {
    if (!message.isRecord() || message.elements().size() < 3) {
        return false;
    }
    const auto* flag = std::get_if<bool>(&message.elements()[2]);
    return flag != nullptr && *flag;
}

} // namespace

// Runs on the poll timer; dialogs opened while handling run a nested event loop in which the timer
// keeps firing, so the flag keeps those ticks from taking a second message.
void LauncherPanel::PollInput() {
    if (input == nullptr || handlingMessage_) {
        return;
    }
    std::optional<Message> next = input->tryTake();
    if (!next) {
        return;
    }
    handlingMessage_ = true;
    // The guard clears the flag even when a handler throws (for instance a missing element), so
    // polling does not stop for good after one bad message.
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{handlingMessage_};
    HandleInput(*next);
}

// Messages without a code and codes not listed are dropped without effect.
void LauncherPanel::HandleInput(const Message& message) {
    const std::optional<std::int64_t> code = message.code();
    if (!code) {
        return;
    }
    switch (*code) {
    case LAUNCHER_ERROR:
        showError(message);
        break;
    case LAUNCHER_VERSION_UPDATE:
        showUpdateNotice(message);
        break;
    case LAUNCHER_REQUEST_TFA:
        askTwoStepCode(message);
        break;
    case LAUNCHER_STATUS:
        SetStatusLabel(textAt(message, 1));
        break;
    case LAUNCHER_PROGRESS:
        showProgress(message);
        break;
    case LAUNCHER_PLAY_RETRY:
        askRetry(message);
        break;
    case LAUNCHER_ENABLE_CONTROLS:
        SetLoginControlsEditable(true);
        break;
    case LAUNCHER_CLEAR_PASSWORD:
        // The box is empty now, so it no longer counts as holding any account's saved cookie.
        pbox->setText(QString());
        pboxCookieOf_.reset();
        break;
    case LAUNCHER_SAVE_USER:
        refreshSavedUser(message);
        break;
    case LAUNCHER_HIDE:
        frame->hide();
        break;
    case LAUNCHER_SHOW:
        frame->show();
        break;
    case LAUNCHER_EXIT:
        frame->close();
        break;
    default:
        break;
    }
}

// A fatal error closes the window only after the box is dismissed; the controls are unlocked in
// both cases.
void LauncherPanel::showError(const Message& message) {
    QMessageBox box(QMessageBox::Critical, qs(text::GUI_Error), qs(textAt(message, 1)),
                    QMessageBox::Ok, this);
    showsServerText(box);
    box.exec();
    if (isFatal(message)) {
        frame->close();
    }
    SetLoginControlsEditable(true);
}

// Elements 1 and 3 are required and element 2 may be left out; the address is opened only after
// the notice is dismissed, and the window closes in any case.
void LauncherPanel::showUpdateNotice(const Message& message) {
    const std::string version = textAt(message, 1);
    const std::string notes = optionalTextAt(message, 2);
    const std::string address = textAt(message, 3);
    QMessageBox box(QMessageBox::Critical, qs(text::LauncherUpdateHeader),
                    qs(text::fill(text::LauncherUpdateAvailabile, {version, notes})),
                    QMessageBox::Ok, this);
    showsServerText(box);
    box.exec();
    openInBrowser(QUrl(QString::fromStdString(address)));
    frame->close();
}

// An accepted code leaves the controls locked while the launcher carries on; a cancel posts an
// empty message and unlocks them.
void LauncherPanel::askTwoStepCode(const Message& message) {
    QInputDialog dialog(this);
    dialog.setLabelText(qs(optionalTextAt(message, 1)));
    dialog.setWindowTitle(qs(text::GUI_TFA));
    dialog.setWhatsThis(qs(text::GUI_TFAWhatsThis));
    dialog.resize(360, 130);
    if (dialog.exec() == QDialog::Accepted) {
        const std::string code = dialog.textValue().toStdString();
        keepOutOfReports(code);
        if (output != nullptr) {
            output->post(Message(Value(code)));
        }
        return;
    }
    if (output != nullptr) {
        output->post(Message::none());
    }
    SetLoginControlsEditable(true);
}

void LauncherPanel::showProgress(const Message& message) {
    // Truncated first, so 42.9 shows as 42 and anything from -1.9 to -1.0 counts as -1 and hides
    // the bar.
    const double percentage = std::trunc(numberAt(message, 1));
    if (percentage == -1) {
        progress->hide();
        return;
    }
    progress->show();
    // The bar's own text, when the sender gives one, says how fast files arrive; without it
    // the bar shows the percentage alone.
    const std::string barText = optionalTextAt(message, 2);
    progress->setFormat(barText.empty() ? QStringLiteral("%p %") : QString::fromStdString(barText));
    // Out of range (or not a number at all): the bar ignores it and keeps its value.
    const bool representable =
        std::isfinite(percentage) && percentage >= INT_MIN && percentage <= INT_MAX;
    // -1 lies outside the 0 to 100 range, so the bar keeps its previous value; a representable
    // value above 100 is ignored in the same way.
    progress->setValue(representable ? static_cast<int>(percentage) : -1);
}

void LauncherPanel::askRetry(const Message& message) {
    const std::int64_t exitCode = wholeNumberAt(message, 1);
    QMessageBox question(QMessageBox::Question, qs(text::GUI_CrashedTitle),
                         qs(text::fill(text::GUI_CrashedQuestion, {std::to_string(exitCode)})),
                         QMessageBox::No | QMessageBox::Yes, this);
    // Yes is the default button, so Enter retries by posting true; No closes the window.
    question.setDefaultButton(QMessageBox::Yes);
    if (question.exec() == QMessageBox::Yes) {
        if (output != nullptr) {
            output->post(Message(Value(true)));
        }
        return;
    }
    frame->close();
}

void LauncherPanel::refreshSavedUser(const Message& message) {
    const std::string name = textAt(message, 1);
    const std::string cookie = textAt(message, 2);
    // The callback runs only after the refilled list is in the box, so the name set here is not
    // overwritten by the fill; shownName trims it, so the cookie is recorded under the same
    // trimmed name that later comparisons use.
    loadSavedUsernames([this, name, cookie] {
        ubox->lineEdit()->setText(QString::fromStdString(name));
        // The launcher's fill counts as the store's: it gives way when another name is shown.
        showStoreCookie(shownName(), cookie);
    });
}

} // namespace lks
