#pragma once
// The outcome of an operation whose failure is ordinary (a reply that is not JSON, a source
// that gave no answer): its value, or the text that says why there is none. Failures that
// the behaviour describes as "fails with ..." stay exceptions carrying that text.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lks {

// The failing side of a Result; converts to a Result of any type.
struct Failure {
    std::string text;
};

inline Failure fail(std::string text) {
    return Failure{std::move(text)};
}

template <typename T> class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.text)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The value; asking a failed Result for it throws std::bad_variant_access.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Why there is no value; asking a successful Result throws std::bad_variant_access.
    const std::string& error() const { return std::get<1>(state_); }

private:
    std::variant<T, std::string> state_;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : error_(std::move(failure.text)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    // Why it failed; only for a failed Result.
    const std::string& error() const { return error_.value(); }

private:
    std::optional<std::string> error_;
};

} // namespace lks
