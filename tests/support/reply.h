#pragma once
// What a TestHttpsServer handler answers: an ordinary reply, or one of the faults a real
// server or network can produce.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lks::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    using Duration = std::chrono::milliseconds;
    enum class Mode {
        Normal,  // status, headers, body with Content-Length
        Chunked, // status, headers, body in chunked transfer coding (no Content-Length)
        Raw,     // exactly rawBytes, then the TLS connection is closed
        // status, headers, generatedLength bytes with Content-Length, made piece by piece by
        // generator as they leave (an answer too large to hold)
        Generated,
    };
    // Generated: the `size` bytes at `offset` of the body.
    using Generator = std::function<std::string(std::uint64_t offset, std::size_t size)>;

    int status = 200;
    HeaderList headers;
    std::string body;
    std::string contentType = "text/plain";

    Mode mode = Mode::Normal;
    std::size_t pieceSize = 4096;      // Chunked: bytes per chunk
    std::uint64_t repeatedTo = 0;      // Chunked: when set, the body again and again to this length
    std::string rawBytes;              // Raw: what the connection gets, nothing of our own added
    Duration delayBefore{0};           // Raw: silence before the bytes
    Duration holdAfter{0};             // Raw: silence after the bytes, before the close
    bool resetAtEnd = false;           // Raw: end with a TCP reset instead of TLS close_notify
    Duration pieceInterval{0};         // Normal: when set, the body goes out pieceSize bytes at a
                                       // time with this pause before each piece (a slow mirror)
    Generator generator;               // Generated: the body's bytes
    std::uint64_t generatedLength = 0; // Generated: the body's length, declared and sent

    // ---- ordinary replies
    static Reply text(std::string body, int status = 200, std::string contentType = "text/plain");
    static Reply json(std::string body, int status = 200);
    static Reply withStatus(int code); // a short text body naming the status
    static Reply redirect(std::string location, int code = 302);
    static Reply chunked(std::string body, std::size_t pieceSize = 4096);
    // Chunked, body repeated until length bytes went out: a long answer that costs the test
    // no memory.
    static Reply chunkedRepeated(std::string body, std::uint64_t length);
    // With Content-Length, but paced: pieceSize bytes, then a pause of interval, and so on.
    static Reply paced(std::string body, std::size_t pieceSize, Duration interval,
                       std::string contentType = "application/octet-stream");
    // A body of `length` bytes with Content-Length, made as it leaves; it is counted in
    // bodyBytesSent() (what the connection took).
    static Reply generated(std::uint64_t length, Generator generator);

    // ---- faults. Every wait ends early when the server stops, so no test hangs in teardown.
    static Reply raw(std::string bytes, Duration delayBefore = Duration(0),
                     Duration holdAfter = Duration(0));
    // Accepts the request and closes the connection without a byte.
    static Reply closeWithoutAnswer();
    // Something that is not an HTTP status line, then the close.
    static Reply garbageStatusLine();
    // A body without Content-Length or chunking: its end is the close of the connection.
    static Reply closeDelimited(std::string body, int status = 200);
    // Declares declaredLength bytes, sends body (shorter), closes.
    static Reply shortBody(std::string body, std::size_t declaredLength);
    // Accepts the request and sends nothing for the duration, then closes.
    static Reply stall(Duration duration);
    // Accepts the request and resets the connection (TCP RST) without a byte.
    static Reply resetWithoutAnswer();
    // Sends the headers (declaring declaredLength) and firstPart, then nothing for the
    // duration, then closes.
    static Reply stallInBody(std::string firstPart, std::size_t declaredLength, Duration duration);
};

// The status line of code with its usual reason phrase, e.g. "HTTP/1.1 404 Not Found".
std::string statusLine(int code);

} // namespace lks::testing
