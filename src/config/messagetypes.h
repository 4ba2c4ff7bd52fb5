#pragma once
// Messages between the launcher thread and the window, and the channels that carry them.
//
// A launcher-to-window message is a bare code or a record whose first element is the code.
// Window-to-launcher messages carry no code: a credentials record (user name, password,
// remember-me), a two-step answer (text, or none on cancel) or a retry answer (true).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lks {

enum MessageCode : std::int64_t {
    LAUNCHER_ERROR = 0,
    LAUNCHER_VERSION_UPDATE = 1,
    LAUNCHER_REQUEST_TFA = 2,
    LAUNCHER_STATUS = 3,
    LAUNCHER_PROGRESS = 4,
    LAUNCHER_PLAY_RETRY = 5,
    LAUNCHER_ENABLE_CONTROLS = 6,
    LAUNCHER_CLEAR_PASSWORD = 7,
    LAUNCHER_SAVE_USER = 8,
    LAUNCHER_HIDE = 997,
    LAUNCHER_SHOW = 998,
    LAUNCHER_EXIT = 999,
};

// One value inside a message: none, a flag, a whole number, a real number or a text.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

class Message {
public:
    using Record = std::vector<Value>;

    Message() = default;
    // A single value: a bare code, a two-step answer, a retry answer.
    Message(Value value) : form_(std::move(value)) {}
    Message(Record record) : form_(std::move(record)) {}

    static Message bare(std::int64_t code) { return Message(Value(code)); }
    static Message record(Record elements) { return Message(std::move(elements)); }
    static Message none() { return Message(Value(std::monostate{})); }

    bool isRecord() const { return std::holds_alternative<Record>(form_); }
    const Record& elements() const { return std::get<Record>(form_); }
    const Value& value() const { return std::get<Value>(form_); }

    // The code of a launcher-to-window message: the first element of a non-empty record
    // whose first element is a whole number, or the bare whole number itself.
    std::optional<std::int64_t> code() const;

    bool operator==(const Message&) const = default;

private:
    std::variant<Value, Record> form_;
};

// Builders for the launcher-to-window messages.
Message statusMessage(std::string text);
Message progressMessage(double percentage);
// With the progress bar's own text (percentage, speed, time left) as a third element.
Message progressMessage(double percentage, std::string barText);
Message errorMessage(std::string text);
Message fatalErrorMessage(std::string text);

// Readable form for test failures and diagnostics, e.g. (3, "text") or 999.
// Never used for lines the player or a log sees: records may hold secrets.
std::string describe(const Message& message);

} // namespace lks
