#pragma once
// One GET of a mirror download, its body handed on piece by piece as it arrives. Checks what
// the reply itself can tell: its status, its declared length, a body longer than declared,
// a mirror that stops sending.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lks {

enum class DeclaredLength { Required, Optional };

// What the reply's headers say, once they are in.
struct ReplyStart {
    long status = 0;                           // 200, or 206 for a part
    std::optional<std::uint64_t> declared;     // the body's Content-Length
    std::optional<std::uint64_t> rangeStart;   // 206: where the part begins (Content-Range)
    std::optional<std::uint64_t> completeSize; // 206: the whole file's size, when told
};
using LengthHandler = std::function<void(const ReplyStart& reply)>;
// Called for every piece of the body; a reason returned stops the transfer and becomes the
// request's failure.
using PieceHandler = std::function<std::optional<std::string>(std::string_view piece)>;

// A reply whose status lies outside 200-299; the text names the status.
class HttpStatusFailure : public std::runtime_error {
public:
    HttpStatusFailure(long status, const std::string& text)
        : std::runtime_error(text), status_(status) {}
    long status() const { return status_; }

private:
    long status_;
};

// Runs the request to its end. Throws std::runtime_error with the failure's text: a status
// outside 200-299, a missing or unreadable Content-Length where one is required, more bytes
// than declared, the client's own description of a network failure or a stall, or the
// reason a handler stopped it with. A status outside 200-299 is an HttpStatusFailure.
// With rangeFrom, only the bytes from that offset on are asked for; the handlers learn from
// the status (206 or 200) what they got.
void streamDownload(const std::string& url, DeclaredLength lengthRule,
                    const LengthHandler& onLength, const PieceHandler& onPiece,
                    std::optional<std::uint64_t> rangeFrom = std::nullopt);

} // namespace lks
