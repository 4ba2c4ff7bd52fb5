/*
 * Builds and reads launcher-to-window messages. Each builder puts a MessageCode, as an int64, as
 * the first element of a record; code() reads it back, and describe renders any message as
 * tuple-like text.
 */
#include "config/messagetypes.h"

#include <sstream>

namespace lks {

// An empty record has no code, nor does a record whose first element is not a whole number. A bare
// value of another kind, such as a text answer, also has none.
std::optional<std::int64_t> Message::code() const {
    if (isRecord()) {
        const Record& record = elements();
        if (!record.empty() && std::holds_alternative<std::int64_t>(record.front())) {
            return std::get<std::int64_t>(record.front());
        }
        return std::nullopt;
    }
    if (std::holds_alternative<std::int64_t>(value())) {
        return std::get<std::int64_t>(value());
    }
    return std::nullopt;
}

Message statusMessage(std::string text) {
    // std::int64_t{...} stores the code as the int64 alternative of Value, which is the only form
    // code() recognises.
    return Message::record({std::int64_t{LAUNCHER_STATUS}, std::move(text)});
}

Message progressMessage(double percentage) {
    return Message::record({std::int64_t{LAUNCHER_PROGRESS}, percentage});
}

Message progressMessage(double percentage, std::string barText) {
    return Message::record({std::int64_t{LAUNCHER_PROGRESS}, percentage, std::move(barText)});
}

Message errorMessage(std::string text) {
    return Message::record({std::int64_t{LAUNCHER_ERROR}, std::move(text)});
}

Message fatalErrorMessage(std::string text) {
    // Carries the same code as errorMessage. The trailing true is the only thing that marks the
    // error as fatal.
    return Message::record({std::int64_t{LAUNCHER_ERROR}, std::move(text), true});
}

namespace {

void describeValue(std::ostream& out, const Value& value) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out << "None";
            } else if constexpr (std::is_same_v<T, bool>) {
                out << (v ? "True" : "False");
            } else if constexpr (std::is_same_v<T, std::string>) {
                out << '"' << v << '"';
            } else {
                out << v;
            }
        },
        value);
}

} // namespace

// statusMessage("Hi") gives (3, "Hi"), Message::bare(999) gives 999, and Message::none() gives
// None.
std::string describe(const Message& message) {
    std::ostringstream out;
    if (!message.isRecord()) {
        describeValue(out, message.value());
        return out.str();
    }
    out << '(';
    bool first = true;
    for (const Value& element : message.elements()) {
        if (!first) {
            out << ", ";
        }
        first = false;
        describeValue(out, element);
    }
    out << ')';
    return out.str();
}

} // namespace lks
