// Fresh downloads of compressed copies and patch downloads, mirror by mirror.

#include <algorithm>
#include <stdexcept>

#include "codec/bz2.h"
#include "codec/digest.h"
#include "net/http.h"
#include "patcher/ManagedFile.h"
#include "patcher/cpuslots.h"
#include "patcher/diskguard.h"
#include "patcher/downloadrequest.h"
#include "patcher/freshdownload.h"
#include "patcher/gamefilewrite.h"
#include "platform/console.h"

namespace lks {
namespace {

constexpr std::size_t kMinReadSize = 4096;
// The largest patch body taken, with a Content-Length or without one (a chunked reply or
// one that ends with its connection): a body is held in memory whole, and a patch this big
// is worth less than the fresh copy it would spare.
constexpr std::uint64_t kMaxPatchBytes = std::uint64_t{256} << 20;

std::string patchTooLarge() {
    return "The patch is larger than the limit of " + std::to_string(kMaxPatchBytes) + " bytes";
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

bool hasStringMember(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string();
}

} // namespace

std::size_t freshReadSize(std::uint64_t declaredLength) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(kMinReadSize, declaredLength / 100));
}

bool ManagedFile::obtainFresh(std::vector<std::string>& urls) {
    const std::vector<std::string> snapshot = urls;
    // One download across the mirrors: a copy cut off at one goes on at the next.
    FreshDownload download(loc, compHash, *hash);
    try {
        if (download.finishKeptCopy()) {
            return true;
        }
        for (const std::string& mirror : snapshot) {
            try {
                download.attempt(mirror + http::encodeUrlPath(dl));
                return true;
            } catch (const NotEnoughDiskSpace& full) {
                // Every mirror would meet the same disk.
                writeLine(diskShortageLine(name, full.shortage));
                return false;
            } catch (const GameFileNotWritten&) {
                throw;
            } catch (const std::exception& failure) {
                writeLine(mirrorFailedLine(mirror, failure.what()));
                removeMirror(urls, mirror);
            }
        }
    } catch (const GameFileNotWritten& failure) {
        // The copy passed its checks; every mirror would meet the same disk.
        writeLine(gameFileNotWrittenLine(name, failure.what()));
    }
    return false;
}

void ManagedFile::_obtainFresh(const std::string& url) {
    // The copy is checked while it arrives and decompressed into a file beside the target;
    // the target is replaced only after both hashes matched.
    FreshDownload(loc, compHash, hash.value_or("")).attempt(url);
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
    std::string body;
    Sha1 compressedDigest;
    // A patch needs no declared length; a chunked reply is fine.
    streamDownload(
        url + http::encodeUrlPath(patch["filename"].get<std::string>()), DeclaredLength::Optional,
        [&](const ReplyStart& reply) {
            if (reply.declared) {
                if (*reply.declared > kMaxPatchBytes) {
                    throw std::runtime_error(patchTooLarge());
                }
                body.reserve(static_cast<std::size_t>(*reply.declared));
            }
        },
        [&](std::string_view piece) -> std::optional<std::string> {
            if (piece.size() > kMaxPatchBytes - body.size()) {
                return patchTooLarge();
            }
            compressedDigest.update(piece);
            body.append(piece);
            return std::nullopt;
        });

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
