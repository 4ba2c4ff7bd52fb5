#include "codec/json.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Builds the value the way nlohmann's own parser does (a repeated member keeps its first
// place and takes its last value), but finds a member by its name through an index once an
// object is large. The ordered object searches its members one by one for every new name:
// a manifest of 20,000 files took over a second to read, and the time grows with the square
// of the number of files.
class OrderedJsonBuilder {
public:
    using string_t = Json::string_t;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using binary_t = Json::binary_t;

    Json take() { return std::move(root_); }

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, const string_t&) { return put(value); }
    bool string(string_t& value) { return put(std::move(value)); }
    bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t) {
        refuseDeeperNesting();
        open_.push_back({place(Json::object()), {}});
        return true;
    }
    bool key(string_t& name) {
        OpenValue& object = open_.back();
        Members& members = membersOf(*object.value);
        if (const std::size_t at = find(object, name); at != kAbsent) {
            next_ = &members[at].second;
        } else {
            members.emplace_back(std::move(name), nullptr);
            next_ = &members.back().second;
        }
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        refuseDeeperNesting();
        open_.push_back({place(Json::array()), {}});
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
        throw error;
    }

private:
    // Copying or comparing a value recurses once per level: without a bound, a few hundred
    // kilobytes of brackets from a server would overflow a thread's stack (1 MiB on Windows).
    void refuseDeeperNesting() const {
        if (open_.size() >= kMaxJsonDepth) {
            throw JsonError("JSON text is nested deeper than " + std::to_string(kMaxJsonDepth) +
                            " levels");
        }
    }

    static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
    // Below this many members a search one by one is faster than keeping an index.
    static constexpr std::size_t kIndexedFrom = 32;

    // The object's members as the vector they are kept in, without the by-name lookups.
    using Members = Json::object_t::Container;
    static Members& membersOf(Json& object) { return *object.get_ptr<Json::object_t*>(); }

    struct OpenValue {
        Json* value;
        std::unordered_map<std::string, std::size_t> places; // member name -> index
    };

    static std::size_t find(OpenValue& object, const std::string& name) {
        const Members& members = membersOf(*object.value);
        if (members.size() < kIndexedFrom) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == name) {
                    return i;
                }
            }
            return kAbsent;
        }
        for (std::size_t i = object.places.size(); i < members.size(); ++i) {
            object.places.emplace(members[i].first, i);
        }
        const auto found = object.places.find(name);
        return found == object.places.end() ? kAbsent : found->second;
    }

    // Where a new value goes: the root, the end of the open array, or the member just named.
    // Open values never move while they are open: only the innermost one grows.
    Json* place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& container = *open_.back().value;
        if (container.is_array()) {
            container.get_ptr<Json::array_t*>()->push_back(std::move(value));
            return &container.get_ptr<Json::array_t*>()->back();
        }
        *next_ = std::move(value);
        return next_;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }

    Json root_;
    std::vector<OpenValue> open_;
    Json* next_ = nullptr;
};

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
    // The library's reader takes a NUL byte for the end of the text and ignores what follows
    // it; JSON allows none outside an escape, so the whole text is refused instead.
    if (const std::size_t at = text.find('\0'); at != std::string::npos) {
        throw JsonError("JSON text holds a NUL byte at offset " + std::to_string(at));
    }
    try {
        // The parser rejects invalid UTF-8 inside strings and anything after the value.
        OrderedJsonBuilder builder;
        Json::sax_parse(text, &builder);
        return builder.take();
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
