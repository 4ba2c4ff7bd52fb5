/*
 * Runs one streamed HTTP GET for a game download. At the reply's start it checks the status, reads
 * Content-Length and, for a 206, Content-Range, and hands these to the caller's length handler.
 * Each piece is counted into the shared download meter, held to the declared length and passed to
 * the piece handler. Any reason to stop, whether from a handler, the status or the HTTP client,
 * ends in one throw: HttpStatusFailure when a status is known, std::runtime_error otherwise.
 */
#include "patcher/downloadrequest.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "config/settings.h"
#include "net/http.h"
#include "patcher/ManagedFile.h"
#include "patcher/downloadmeter.h"

namespace lks {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The declared length of a reply, or the reason it has none that can be used.
std::uint64_t declaredLength(const http::Headers& headers) {
    const std::optional<std::string> header = http::findHeader(headers, "Content-Length");
    if (!header) {
        throw std::runtime_error("Reply has no Content-Length header");
    }
    std::string_view digits = trimmed(*header);
    // from_chars rejects a leading '+', so it is stripped first: " +1024 " gives 1024.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // Rejects an empty value, trailing text ("12abc") and numbers too large for 64 bits (out of
    // range).
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        throw std::runtime_error("Reply's Content-Length is not a length: '" +
                                 std::string(trimmed(*header)) + "'");
    }
    return length;
}

// "bytes FIRST-LAST/SIZE" of a 206 reply; SIZE may be "*".
void readContentRange(const http::Headers& headers, ReplyStart& reply) {
    const std::optional<std::string> header = http::findHeader(headers, "Content-Range");
    if (!header) {
        return;
    }
    // A missing or malformed header is not an error; rangeStart and completeSize simply stay
    // unset.
    std::string_view text = trimmed(*header);
    if (!text.starts_with("bytes ")) {
        return;
    }
    text.remove_prefix(6);
    std::uint64_t first = 0;
    const auto [firstEnd, firstError] =
        std::from_chars(text.data(), text.data() + text.size(), first);
    // "bytes 100-199/1000" gives rangeStart 100 and completeSize 1000; LAST is not read.
    if (firstError != std::errc() || firstEnd == text.data() + text.size() || *firstEnd != '-') {
        return;
    }
    reply.rangeStart = first;
    const std::size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        std::uint64_t size = 0;
        const std::string_view sizeText = text.substr(slash + 1);
        const auto [sizeEnd, sizeError] =
            std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
        // A "*" size fails to parse and leaves completeSize unset.
        if (sizeError == std::errc() && sizeEnd == sizeText.data() + sizeText.size()) {
            reply.completeSize = size;
        }
    }
}

bool isSuccess(long status) {
    return status >= 200 && status <= 299;
}

std::string statusFailure(long status) {
    return "The server answered with HTTP status " + std::to_string(status);
}

} // namespace

void streamDownload(const std::string& url, DeclaredLength lengthRule,
                    const LengthHandler& onLength, const PieceHandler& onPiece,
                    std::optional<std::uint64_t> rangeFrom) {
    // The download counts as under way until the function returns or throws.
    const ActiveDownload underWay;
    DownloadMeter& meter = downloadMeter();
    std::optional<std::string> stopReason;
    std::optional<long> failedStatus;
    std::optional<std::uint64_t> declared;
    std::uint64_t received = 0;
    // Returning false from this handler stops the transfer; the reason is kept in stopReason.
    const auto onStart = [&](long status, const http::Headers& headers) {
        if (!isSuccess(status)) {
            failedStatus = status;
            stopReason = statusFailure(status);
            return false;
        }
        // With DeclaredLength::Optional, a missing or unusable length leaves declared unset, and
        // the received count is then never checked.
        try {
            declared = declaredLength(headers);
        } catch (const std::exception& failure) {
            if (lengthRule == DeclaredLength::Required) {
                stopReason = failure.what();
                return false;
            }
        }
        ReplyStart reply{status, declared, std::nullopt, std::nullopt};
        if (status == 206) {
            readContentRange(headers, reply);
        }
        try {
            onLength(reply);
        } catch (const std::exception& failure) {
            stopReason = failure.what();
            return false;
        }
        return true;
    };
    // The meter counts every piece, including the one that overruns the declared length.
    const auto onData = [&](std::string_view piece) {
        meter.received(piece.size());
        received += piece.size();
        if (declared && received > *declared) {
            stopReason = "The server sent more than its declared Content-Length of " +
                         std::to_string(*declared) + " bytes";
            return false;
        }
        // The piece handler returns a reason to stop, or none to continue.
        stopReason = onPiece(piece);
        return !stopReason;
    };

    http::RequestOptions options;
    options.timeout = timeouts().downloadStall;
    options.minimumRate =
        http::MinimumRate{timeouts().downloadSlowestRate, timeouts().downloadSlowWindow};
    options.requireSuccess = true;
    options.reuseConnection = true;
    options.rangeFrom = rangeFrom;
    try {
        const long status = http::getStreamed(url, options, onStart, onData);
        // A non-2xx status that ends without any handler stopping still counts as a failure.
        if (!stopReason && !isSuccess(status)) {
            failedStatus = status;
            stopReason = statusFailure(status);
        }
    } catch (const std::exception& failure) {
        // A reason recorded by a handler that stopped the transfer wins over the client's
        // own description of the abort.
        if (!stopReason) {
            stopReason = failure.what();
            // The status is kept only when the client's error is a status failure, so the throw
            // below can name it.
            const auto* status = dynamic_cast<const http::HttpError*>(&failure);
            if (status && status->kind() == http::ErrorKind::Status) {
                failedStatus = status->status();
            }
        }
    }
    // failedStatus is never set without a stopReason, so the reason is always present here.
    if (failedStatus) {
        throw HttpStatusFailure(*failedStatus, *stopReason);
    }
    if (stopReason) {
        throw std::runtime_error(*stopReason);
    }
}

} // namespace lks
