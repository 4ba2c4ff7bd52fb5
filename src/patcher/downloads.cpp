// Fresh downloads of compressed copies and patch downloads, mirror by mirror.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "patcher/ManagedFile.h"
#include "patcher/ReplacementFile.h"
#include "patcher/cpuslots.h"
#include "platform/bz2.h"
#include "platform/console.h"
#include "platform/digest.h"
#include "platform/http.h"

namespace lks {
namespace {

constexpr std::size_t kMinReadSize = 4096;
// Reserving more than this up front for a patch body would trust a hostile Content-Length.
constexpr std::size_t kMaxPatchReserve = std::size_t{256} << 20;
// Received bytes are checked and decompressed in batches of the read size, but never more than
// this at once, so a huge declared length cannot make the batch buffer grow without bound.
constexpr std::size_t kMaxBatch = std::size_t{4} << 20;

std::atomic<std::int64_t>& stallTimeoutMs() {
    static std::atomic<std::int64_t> value{30'000};
    return value;
}

std::string mirrorFailedLine(const std::string& mirror, const std::string& failure) {
    return "Mirror " + mirror + " failed integrity checks, removing... " + failure;
}

void removeMirror(std::vector<std::string>& urls, const std::string& mirror) {
    const auto found = std::find(urls.begin(), urls.end(), mirror);
    if (found != urls.end()) {
        urls.erase(found);
    }
}

std::optional<std::string> findHeader(const http::Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return std::nullopt;
}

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
    const std::optional<std::string> header = findHeader(headers, "Content-Length");
    if (!header) {
        throw std::runtime_error("Reply has no Content-Length header");
    }
    std::string_view digits = trimmed(*header);
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        throw std::runtime_error("Reply's Content-Length is not a length: '" +
                                 std::string(trimmed(*header)) + "'");
    }
    return length;
}

bool isSuccess(long status) {
    return status >= 200 && status <= 299;
}

std::string statusFailure(long status) {
    return "The server answered with HTTP status " + std::to_string(status);
}

http::RequestOptions downloadOptions() {
    http::RequestOptions options;
    options.timeout = downloadStallTimeout();
    options.requireSuccess = true;
    return options;
}

bool hasStringMember(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string();
}

// Runs a streamed GET; a reason recorded by a handler that stopped the transfer wins over the
// client's own description of the abort.
void runStreamed(const std::string& url, const http::ResponseStartHandler& onStart,
                 const http::DataHandler& onData, std::optional<std::string>& stopReason) {
    try {
        const long status = http::getStreamed(url, downloadOptions(), onStart, onData);
        if (!stopReason && !isSuccess(status)) {
            stopReason = statusFailure(status);
        }
    } catch (const std::exception& failure) {
        if (!stopReason) {
            stopReason = failure.what();
        }
    }
    if (stopReason) {
        throw std::runtime_error(*stopReason);
    }
}

} // namespace

std::chrono::milliseconds downloadStallTimeout() {
    return std::chrono::milliseconds(stallTimeoutMs().load());
}

void setDownloadStallTimeout(std::chrono::milliseconds timeout) {
    stallTimeoutMs() = timeout.count();
}

std::size_t freshReadSize(std::uint64_t declaredLength) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(kMinReadSize, declaredLength / 100));
}

void ManagedFile::obtainFresh(std::vector<std::string>& urls) {
    const std::vector<std::string> snapshot = urls;
    for (const std::string& mirror : snapshot) {
        try {
            _obtainFresh(mirror + dl);
            return;
        } catch (const std::exception& failure) {
            writeLine(mirrorFailedLine(mirror, failure.what()));
            removeMirror(urls, mirror);
        }
    }
}

void ManagedFile::_obtainFresh(const std::string& url) {
    // The copy is checked while it arrives and decompressed into a file beside the target;
    // the target is replaced only after both hashes matched. A failed check leaves the checks
    // before it in the same order as if the whole copy had been held first.
    std::optional<std::string> stopReason;
    std::uint64_t declared = 0;
    std::uint64_t received = 0;
    std::size_t readSize = kMinReadSize;
    std::string pending;
    Sha1 compressedDigest;
    Sha1 contentDigest;
    ReplacementFile replacement(loc);
    bool replacementTried = false;
    std::optional<std::string> writeFailure;
    std::optional<std::string> decodeFailure;

    Bz2StreamDecompressor decoder([&](std::string_view out) {
        contentDigest.update(out);
        if (writeFailure) {
            return;
        }
        if (!replacementTried) {
            replacementTried = true;
            replacement.open();
        }
        try {
            replacement.write(out);
        } catch (const std::exception& failure) {
            writeFailure = failure.what();
        }
    });
    const auto consume = [&](std::string_view piece) {
        CpuSlot slot;
        compressedDigest.update(piece);
        if (decodeFailure) {
            return;
        }
        try {
            decoder.feed(piece);
        } catch (const std::exception& failure) {
            decodeFailure = failure.what();
        }
    };

    const auto onStart = [&](long status, const http::Headers& headers) {
        if (!isSuccess(status)) {
            stopReason = statusFailure(status);
            return false;
        }
        try {
            declared = declaredLength(headers);
        } catch (const std::exception& failure) {
            stopReason = failure.what();
            return false;
        }
        readSize = std::min(freshReadSize(declared), kMaxBatch);
        pending.reserve(readSize);
        return true;
    };
    const auto onData = [&](std::string_view piece) {
        received += piece.size();
        if (received > declared) {
            stopReason = "The server sent more than its declared Content-Length of " +
                         std::to_string(declared) + " bytes";
            return false;
        }
        pending.append(piece);
        if (pending.size() >= readSize) {
            consume(pending);
            pending.clear();
        }
        return true;
    };
    runStreamed(url, onStart, onData, stopReason);
    if (!pending.empty()) {
        consume(pending);
        pending.clear();
    }

    if (!compHash || compressedDigest.hexDigest() != *compHash) {
        throw std::runtime_error(
            "Downloaded and compressed fresh file did not match compHash! This is not good!");
    }
    if (!decodeFailure) {
        try {
            CpuSlot slot;
            decoder.finish();
        } catch (const std::exception& failure) {
            decodeFailure = failure.what();
        }
    }
    if (decodeFailure) {
        throw std::runtime_error(*decodeFailure);
    }
    if (contentDigest.hexDigest() != *hash) {
        throw std::runtime_error(
            "Downloaded and decompressed fresh file did not match hash! This is not good!");
    }
    if (!replacement.isOpen() && !replacement.open()) {
        writeLine("");
        throw std::runtime_error(*replacement.openError());
    }
    if (writeFailure) {
        throw std::runtime_error(*writeFailure);
    }
    if (std::optional<std::string> refused = replacement.targetWriteError()) {
        writeLine("");
        throw std::runtime_error(*refused);
    }
    replacement.commit();
}

std::optional<std::string> ManagedFile::downloadPatch(const Json& patch,
                                                      std::vector<std::string>& urls) {
    const std::vector<std::string> snapshot = urls;
    for (const std::string& mirror : snapshot) {
        try {
            return _downloadPatch(patch, mirror);
        } catch (const std::exception& failure) {
            writeLine(mirrorFailedLine(mirror, failure.what()));
            removeMirror(urls, mirror);
        }
    }
    return std::nullopt;
}

std::string ManagedFile::_downloadPatch(const Json& patch, const std::string& url) {
    if (!patch.is_object() || !hasStringMember(patch, "filename") ||
        !hasStringMember(patch, "patchHash") || !hasStringMember(patch, "compPatchHash")) {
        throw std::runtime_error(
            "Patch descriptor is not fully qualified; it has missing parameters");
    }
    std::optional<std::string> stopReason;
    std::optional<std::uint64_t> declared;
    std::uint64_t received = 0;
    std::string body;
    Sha1 compressedDigest;
    const auto onStart = [&](long status, const http::Headers& headers) {
        if (!isSuccess(status)) {
            stopReason = statusFailure(status);
            return false;
        }
        try {
            declared = declaredLength(headers);
            body.reserve(
                static_cast<std::size_t>(std::min<std::uint64_t>(*declared, kMaxPatchReserve)));
        } catch (const std::exception&) {
            // A patch needs no declared length; a chunked reply is fine.
        }
        return true;
    };
    const auto onData = [&](std::string_view piece) {
        received += piece.size();
        if (declared && received > *declared) {
            stopReason = "The server sent more than its declared Content-Length of " +
                         std::to_string(*declared) + " bytes";
            return false;
        }
        compressedDigest.update(piece);
        body.append(piece);
        return true;
    };
    runStreamed(url + patch["filename"].get<std::string>(), onStart, onData, stopReason);

    if (compressedDigest.hexDigest() != patch["compPatchHash"].get<std::string>()) {
        throw std::runtime_error("Hash of downloaded and compressed patch was invalid!");
    }
    CpuSlot slot;
    std::string decompressed = bz2Decompress(body);
    body = std::string();
    if (sha1Hex(decompressed) != patch["patchHash"].get<std::string>()) {
        throw std::runtime_error("Hash of downloaded and decompressed patch was invalid!");
    }
    return decompressed;
}

} // namespace lks
