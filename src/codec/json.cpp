#include "codec/json.h"

#include <cstdint>

#include "codec/utf8.h"

namespace lks {
namespace {

enum class Encoding { Utf8, Utf8Bom, Utf16Be, Utf16Le, Utf32Be, Utf32Le };

bool startsWith(std::string_view bytes, std::string_view prefix) {
    return bytes.substr(0, prefix.size()) == prefix;
}

// Byte-order marks first, then the pattern of zero bytes that ASCII text leaves in the
// first code units of each encoding.
Encoding detectEncoding(std::string_view b, std::size_t& bomLength) {
    using namespace std::string_view_literals;
    struct Bom {
        std::string_view bytes;
        Encoding encoding;
    };
    // UTF-32 LE before UTF-16 LE: its mark begins with the other's.
    static constexpr Bom kBoms[] = {
        {"\x00\x00\xFE\xFF"sv, Encoding::Utf32Be}, {"\xFF\xFE\x00\x00"sv, Encoding::Utf32Le},
        {"\xFE\xFF"sv, Encoding::Utf16Be},         {"\xFF\xFE"sv, Encoding::Utf16Le},
        {"\xEF\xBB\xBF"sv, Encoding::Utf8Bom},
    };
    for (const Bom& bom : kBoms) {
        if (startsWith(b, bom.bytes)) {
            bomLength = bom.bytes.size();
            return bom.encoding;
        }
    }
    bomLength = 0;
    auto zero = [&](std::size_t i) { return b[i] == '\0'; };
    if (b.size() >= 4) {
        if (zero(0)) {
            return zero(1) ? Encoding::Utf32Be : Encoding::Utf16Be;
        }
        if (zero(1)) {
            return (!zero(2) || !zero(3)) ? Encoding::Utf16Le : Encoding::Utf32Le;
        }
    } else if (b.size() == 2) {
        if (zero(0)) {
            return Encoding::Utf16Be;
        }
        if (zero(1)) {
            return Encoding::Utf16Le;
        }
    }
    return Encoding::Utf8;
}

std::uint32_t unit(std::string_view b, std::size_t at, std::size_t width, bool bigEndian) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const auto byte = static_cast<unsigned char>(b[at + (bigEndian ? i : width - 1 - i)]);
        value = (value << 8) | byte;
    }
    return value;
}

std::string decodeUtf16(std::string_view b, bool bigEndian) {
    if (b.size() % 2 != 0) {
        throw JsonError("UTF-16 text has an odd number of bytes");
    }
    std::string out;
    out.reserve(b.size() / 2);
    for (std::size_t i = 0; i < b.size(); i += 2) {
        std::uint32_t cp = unit(b, i, 2, bigEndian);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 4 > b.size()) {
                throw JsonError("UTF-16 text ends inside a surrogate pair");
            }
            const std::uint32_t low = unit(b, i + 2, 2, bigEndian);
            if (low < 0xDC00 || low > 0xDFFF) {
                throw JsonError("UTF-16 text has an unpaired surrogate");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            throw JsonError("UTF-16 text has an unpaired surrogate");
        }
        appendUtf8(out, cp);
    }
    return out;
}

std::string decodeUtf32(std::string_view b, bool bigEndian) {
    if (b.size() % 4 != 0) {
        throw JsonError("UTF-32 text length is not a multiple of four bytes");
    }
    std::string out;
    out.reserve(b.size() / 4);
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const std::uint32_t cp = unit(b, i, 4, bigEndian);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            throw JsonError("UTF-32 text holds an invalid code point");
        }
        appendUtf8(out, cp);
    }
    return out;
}

} // namespace

std::string jsonTextToUtf8(std::string_view bytes) {
    std::size_t bom = 0;
    const Encoding encoding = detectEncoding(bytes, bom);
    const std::string_view body = bytes.substr(bom);
    switch (encoding) {
    case Encoding::Utf16Be:
        return decodeUtf16(body, true);
    case Encoding::Utf16Le:
        return decodeUtf16(body, false);
    case Encoding::Utf32Be:
        return decodeUtf32(body, true);
    case Encoding::Utf32Le:
        return decodeUtf32(body, false);
    case Encoding::Utf8:
    case Encoding::Utf8Bom:
        break;
    }
    return std::string(body);
}

Json parseJson(std::string_view bytes) {
    const std::string text = jsonTextToUtf8(bytes);
    try {
        // The parser rejects invalid UTF-8 inside strings and anything after the value.
        return Json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw JsonError(error.what());
    }
}

Result<Json> tryParseJson(std::string_view bytes) {
    try {
        return parseJson(bytes);
    } catch (const JsonError& error) {
        return fail(error.what());
    }
}

} // namespace lks
