/*
 * Builds the Reply values that the test server's handlers return. Each factory fills the fields of
 * one Mode and leaves the rest at their defaults, and several build on others: redirect starts
 * from withStatus, chunkedRepeated from chunked, and every fault is a Raw reply. Raw faults that
 * need HTTP framing get their status line and headers from rawHead, whose reason phrases come from
 * the same table statusLine uses.
 */
#include "support/reply.h"

namespace lks::testing {
namespace {

// Codes missing from the table still get a phrase, so 418 gives "HTTP/1.1 418 Status" rather than
// an empty reason.
const char* reasonPhrase(int code) {
    switch (code) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

std::string rawHead(int code, const std::string& extraHeaders) {
    // extraHeaders must end in their own CRLF, and the final CRLF ends the head, so callers append
    // the body directly: shortBody puts "Content-Length: 10\r\n" here and then five bytes after
    // it.
    return statusLine(code) + "\r\nContent-Type: application/octet-stream\r\n" + extraHeaders +
           "\r\n";
}

} // namespace

std::string statusLine(int code) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(code);
}

Reply Reply::text(std::string body, int status, std::string contentType) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

Reply Reply::json(std::string body, int status) {
    return text(std::move(body), status, "application/json");
}

Reply Reply::withStatus(int code) {
    // The body names the status, so 404 answers "404 Not Found\n" as text/plain.
    return text(std::to_string(code) + " " + reasonPhrase(code) + "\n", code);
}

Reply Reply::redirect(std::string location, int code) {
    Reply reply = withStatus(code);
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

Reply Reply::generated(std::uint64_t length, Generator generator) {
    Reply reply;
    reply.mode = Mode::Generated;
    reply.contentType = "application/octet-stream";
    reply.generatedLength = length;
    reply.generator = std::move(generator);
    return reply;
}

Reply Reply::chunked(std::string body, std::size_t pieceSize) {
    Reply reply = text(std::move(body), 200, "application/octet-stream");
    reply.mode = Mode::Chunked;
    // A piece size of zero is raised to one, so every chunk carries at least one byte.
    reply.pieceSize = pieceSize == 0 ? 1 : pieceSize;
    return reply;
}

Reply Reply::chunkedRepeated(std::string body, std::uint64_t length) {
    // Sent in 64 KiB chunks, and the server counts against repeatedTo instead of the body's own
    // size.
    Reply reply = chunked(std::move(body), 64 * 1024);
    reply.repeatedTo = length;
    return reply;
}

Reply Reply::paced(std::string body, std::size_t pieceSize, Duration interval,
                   std::string contentType) {
    Reply reply = text(std::move(body), 200, std::move(contentType));
    // Stays in Mode::Normal. A nonzero pieceInterval is what makes the server pace it, and a piece
    // size of zero becomes one byte.
    reply.pieceSize = pieceSize == 0 ? 1 : pieceSize;
    reply.pieceInterval = interval;
    return reply;
}

Reply Reply::raw(std::string bytes, Duration delayBefore, Duration holdAfter) {
    Reply reply;
    reply.mode = Mode::Raw;
    reply.rawBytes = std::move(bytes);
    reply.delayBefore = delayBefore;
    reply.holdAfter = holdAfter;
    return reply;
}

Reply Reply::closeWithoutAnswer() {
    return raw("");
}

Reply Reply::resetWithoutAnswer() {
    Reply reply = raw("");
    reply.resetAtEnd = true;
    return reply;
}

Reply Reply::garbageStatusLine() {
    return raw("SSH-2.0-NotHttp garbage where a status line belongs\r\n\r\n");
}

Reply Reply::closeDelimited(std::string body, int status) {
    // The head says Connection: close and gives no length, so the client only knows the body has
    // ended when the connection closes.
    return raw(rawHead(status, "Connection: close\r\n") + body);
}

Reply Reply::shortBody(std::string body, std::size_t declaredLength) {
    return raw(rawHead(200, "Content-Length: " + std::to_string(declaredLength) + "\r\n") + body);
}

Reply Reply::stall(Duration duration) {
    return raw("", duration);
}

Reply Reply::stallInBody(std::string firstPart, std::size_t declaredLength, Duration duration) {
    return raw(rawHead(200, "Content-Length: " + std::to_string(declaredLength) + "\r\n") +
                   firstPart,
               Duration(0), duration);
}

} // namespace lks::testing
