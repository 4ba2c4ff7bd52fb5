#include "net/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "net/proxy.h"
#include "net/transferengine.h"

namespace lks::http {
namespace {

constexpr std::string_view allowedProtocols = "http,https";
// Nothing that came over TLS may hand the request on to a plain connection: mirror lists and
// manifests carry no hash of their own, so TLS is all that vouches for them.
constexpr std::string_view secureRedirectProtocols = "https";

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw HttpError(ErrorKind::Other, "the HTTP client library could not be initialised");
        }
    });
}

std::mutex& defaultCaMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& defaultCaValue() {
    static std::string value;
    return value;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Query strings may carry tokens, so messages name a URL only up to its path.
std::string withoutQuery(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

// curl's own texts rarely quote the address; if one does, its query goes.
std::string withoutSecrets(std::string text, std::string_view url) {
    const auto start = url.find_first_of("?#");
    if (start == std::string_view::npos) {
        return text;
    }
    const std::string tail(url.substr(start));
    for (auto at = text.find(tail); at != std::string::npos; at = text.find(tail, at)) {
        text.erase(at, tail.size());
    }
    return text;
}

// The scheme of an absolute address in lower case; empty for a relative reference, which
// stays on the current scheme.
std::string schemeOf(std::string_view url) {
    const auto colon = url.find_first_of(":/?#");
    if (colon == std::string_view::npos || url[colon] != ':' || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return {};
    }
    const std::string_view scheme = url.substr(0, colon);
    const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (!valid) {
        return {};
    }
    std::string lower(scheme);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

struct CurlHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Everything the callbacks learn during one transfer. Callbacks never throw into curl: a
// failure is stored here, the transfer is aborted, and the failure is rethrown afterwards.
struct Transfer {
    const std::string* url = nullptr;
    const RequestOptions* options = nullptr;
    const ResponseStartHandler* onStart = nullptr;
    const DataHandler* onData = nullptr;

    // The response whose header block is being read or was read last.
    long status = 0;
    Headers headers;
    bool statusLineSeen = false; // of the current response
    bool headersComplete = false;
    std::optional<std::uint64_t> declaredLength;

    bool started = false; // onStart ran for the final response
    std::uint64_t bodyBytes = 0;
    std::exception_ptr failure;
    bool idleTimeout = false;
    bool tooSlow = false;

    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    // On the engine: the time its rate limit had held the transfer back at lastActivity, and
    // the window the minimum rate is measured over (its start, the bytes and the held time
    // then).
    std::chrono::steady_clock::duration heldAtLastActivity{};
    std::chrono::steady_clock::time_point lastActivityChecked{};
    std::chrono::steady_clock::time_point windowStart{};
    std::uint64_t bytesAtWindowStart = 0;
    std::chrono::steady_clock::duration heldAtWindowStart{};
    curl_off_t lastDownloaded = 0;
    curl_off_t lastUploaded = 0;

    void fail(ErrorKind kind, const std::string& what) {
        // Thrown for real: only a throw records, for a crash report, where the failure arose.
        try {
            throw HttpError(kind, what + ": " + withoutQuery(*url), status);
        } catch (const HttpError&) {
            failure = std::current_exception();
        }
    }
};

void parseHeaderLine(Transfer& transfer, std::string_view line) {
    line = trim(line);
    if (transfer.started) {
        return; // trailers of a chunked body are not headers of the response
    }
    if (line.starts_with("HTTP/")) {
        // A new response begins: a redirect's or an interim one's headers are forgotten.
        transfer.status = 0;
        transfer.headers.clear();
        transfer.declaredLength.reset();
        transfer.statusLineSeen = true;
        transfer.headersComplete = false;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            const std::string_view code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), transfer.status);
        }
        return;
    }
    if (line.empty()) {
        transfer.headersComplete = true;
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (equalsIgnoringCase(name, "Content-Length")) {
        std::uint64_t length = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), length);
        if (error == std::errc() && end == value.data() + value.size()) {
            transfer.declaredLength = length;
        }
    }
    transfer.headers.emplace_back(std::move(name), std::move(value));
}

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Refuses a redirect to a scheme we do not speak, or from https to http, before curl acts on
// it, so the failure is reported as a redirect and not as an unreadable reply. curl's own
// protocol list refuses them as well.
bool checkRedirectTarget(Transfer& transfer) {
    if (!transfer.options->followRedirects || !isRedirectStatus(transfer.status)) {
        return true;
    }
    const bool secure = schemeOf(*transfer.url) == "https";
    for (const auto& [name, value] : transfer.headers) {
        if (equalsIgnoringCase(name, "Location")) {
            const std::string scheme = schemeOf(value);
            if (!scheme.empty() && scheme != "https" && (secure || scheme != "http")) {
                transfer.fail(ErrorKind::Redirect,
                              "redirect to a \"" + scheme + "\" address refused");
                return false;
            }
        }
    }
    return true;
}

bool hasLocation(const Transfer& transfer) {
    return std::any_of(transfer.headers.begin(), transfer.headers.end(), [](const auto& header) {
        return equalsIgnoringCase(header.first, "Location");
    });
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer.lastActivity = std::chrono::steady_clock::now();
    parseHeaderLine(transfer, std::string_view(data, length));
    if (transfer.headersComplete) {
        if (!checkRedirectTarget(transfer)) {
            return 0;
        }
        if (transfer.options->followRedirects && isRedirectStatus(transfer.status) &&
            hasLocation(transfer)) {
            // curl goes on to the redirect's target: what fails next fails before its reply.
            transfer.statusLineSeen = false;
            transfer.headersComplete = false;
        }
    }
    return length;
}

bool startResponse(Transfer& transfer) {
    if (transfer.started) {
        return true;
    }
    transfer.started = true;
    const RequestOptions& options = *transfer.options;
    if (options.requireSuccess && (transfer.status < 200 || transfer.status > 299)) {
        transfer.fail(ErrorKind::Status, "HTTP status " + std::to_string(transfer.status));
        return false;
    }
    if (options.maxBodyBytes != 0 && transfer.declaredLength &&
        *transfer.declaredLength > options.maxBodyBytes) {
        transfer.fail(ErrorKind::TooLarge, "reply of " + std::to_string(*transfer.declaredLength) +
                                               " bytes is larger than the limit of " +
                                               std::to_string(options.maxBodyBytes));
        return false;
    }
    if (transfer.onStart && *transfer.onStart &&
        !(*transfer.onStart)(transfer.status, transfer.headers)) {
        transfer.fail(ErrorKind::Aborted, "transfer stopped by the receiver");
        return false;
    }
    return true;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer.lastActivity = std::chrono::steady_clock::now();
    try {
        if (!startResponse(transfer)) {
            return 0;
        }
        transfer.bodyBytes += length;
        if (transfer.declaredLength && transfer.bodyBytes > *transfer.declaredLength) {
            transfer.fail(ErrorKind::TooLarge, "reply body longer than its Content-Length");
            return 0;
        }
        const std::uint64_t limit = transfer.options->maxBodyBytes;
        if (limit != 0 && transfer.bodyBytes > limit) {
            transfer.fail(ErrorKind::TooLarge,
                          "reply body larger than the limit of " + std::to_string(limit));
            return 0;
        }
        if (!(*transfer.onData)(std::string_view(data, length))) {
            transfer.fail(ErrorKind::Aborted, "transfer stopped by the receiver");
            return 0;
        }
        // Time the receiver held the piece (a rate limit holding back the next read) is ours,
        // not the server's: the idle bound measures only the server's silence.
        transfer.lastActivity = std::chrono::steady_clock::now();
    } catch (...) {
        transfer.failure = std::current_exception();
        return 0;
    }
    return length;
}

// Bounds every single wait: the connection attempt is bounded by curl itself, and from
// then on any stretch without a byte going either way longer than the time-out ends it.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& transfer = *static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (downloaded != transfer.lastDownloaded || uploaded != transfer.lastUploaded) {
        transfer.lastDownloaded = downloaded;
        transfer.lastUploaded = uploaded;
        transfer.lastActivity = now;
        return 0;
    }
    if (transfer.options->timeout && now - transfer.lastActivity > *transfer.options->timeout) {
        transfer.idleTimeout = true;
        return 1;
    }
    return 0;
}

ErrorKind kindOf(CURLcode code, const Transfer& transfer) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return ErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
        return ErrorKind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
        return ErrorKind::Redirect;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // Also what curl reports for a reply that is not HTTP at all. Redirects to other
        // schemes were refused before curl saw them, and the first address is checked.
        return transfer.statusLineSeen ? ErrorKind::Other : ErrorKind::NoStatusLine;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
        if (!transfer.statusLineSeen) {
            return ErrorKind::NoStatusLine;
        }
        return transfer.headersComplete ? ErrorKind::BrokenBody : ErrorKind::BrokenHeaders;
    default:
        return ErrorKind::Other;
    }
}

HeaderList buildHeaderList(const Headers& headers, bool isPost) {
    curl_slist* list = nullptr;
    const auto append = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            throw std::bad_alloc();
        }
        list = grown;
    };
    bool expectNamed = false;
    for (const auto& [name, value] : headers) {
        expectNamed = expectNamed || equalsIgnoringCase(name, "Expect");
        // "Name:" removes a header curl adds by itself; "Name: value" sets or replaces it.
        append(value.empty() ? name + ":" : name + ": " + value);
    }
    if (isPost && !expectNamed) {
        // Never wait for "100 Continue": small forms gain nothing and some servers never send it.
        append("Expect:");
    }
    return HeaderList(list);
}

template <typename T> void setOption(CURL* handle, CURLoption option, T value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
        throw HttpError(ErrorKind::Other, "the HTTP client rejected a request option");
    }
}

struct PostBody {
    std::string_view bytes;
};

// Every request names its route itself, a direct one included: libcurl then reads no proxy
// variable of its own, and what the launcher does is what proxy.h says.
void applyProxyRoute(CURL* h, const ProxyRoute& route) {
    setOption(h, CURLOPT_PROXY, route.proxy.c_str());
    setOption(h, CURLOPT_NOPROXY, route.noProxy.c_str());
    if (!route.direct()) {
        // Even a plain http address goes through a tunnel: the proxy relays bytes and never
        // answers in the server's name. Its own reply to CONNECT is not the server's, so it
        // never reaches the header parser.
        setOption(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
        setOption(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
}

// A proxy that refuses or cannot be reached says so, and names itself and where it came
// from, so a player can tell a proxy setting from a dead server.
void describeProxyFailure(CURL* h, const ProxyRoute& route, ErrorKind& kind, std::string& detail) {
    const std::string proxy = displayProxy(route.proxy) + " (" + route.source + ")";
    long connectStatus = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    if (connectStatus != 0 && (connectStatus < 200 || connectStatus > 299)) {
        kind = ErrorKind::Connect;
        detail = "the proxy " + proxy + " refused the connection with HTTP status " +
                 std::to_string(connectStatus);
        return;
    }
    switch (kind) {
    case ErrorKind::Connect:
        detail = "could not reach the proxy " + proxy + ": " + detail;
        break;
    case ErrorKind::NoStatusLine:
    case ErrorKind::Timeout:
    case ErrorKind::Tls:
    case ErrorKind::Other:
        detail += " (through the proxy " + proxy + ")";
        break;
    default:
        break;
    }
}

bool isIdleTooLong(Transfer& transfer, std::chrono::steady_clock::duration heldBack) {
    const auto& limit = transfer.options->timeout;
    if (!limit) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (transfer.lastActivity != transfer.lastActivityChecked) {
        // Something arrived since the last look: the held time counts from here.
        transfer.lastActivityChecked = transfer.lastActivity;
        transfer.heldAtLastActivity = heldBack;
    }
    const auto silent = now - transfer.lastActivity - (heldBack - transfer.heldAtLastActivity);
    transfer.idleTimeout = silent > *limit;
    return transfer.idleTimeout;
}

bool isTooSlow(Transfer& transfer, std::chrono::steady_clock::duration heldBack) {
    const auto& rule = transfer.options->minimumRate;
    if (!rule || rule->bytesPerSecond == 0 || rule->window.count() <= 0) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto measured = now - transfer.windowStart - (heldBack - transfer.heldAtWindowStart);
    if (measured < rule->window) {
        return false;
    }
    const double seconds = std::chrono::duration<double>(rule->window).count();
    const double wanted = static_cast<double>(rule->bytesPerSecond) * seconds;
    if (static_cast<double>(transfer.bodyBytes - transfer.bytesAtWindowStart) < wanted) {
        transfer.tooSlow = true;
        return true;
    }
    transfer.windowStart = now;
    transfer.bytesAtWindowStart = transfer.bodyBytes;
    transfer.heldAtWindowStart = heldBack;
    return false;
}

// The same bounds on the engine, checked on this thread: the idle bound counts from the moment
// the request has its connection, so time spent waiting for a free one is nobody's silence.
EngineTransfer engineTransfer(CURL* h, Transfer& transfer) {
    EngineTransfer run;
    run.handle = h;
    run.onHeader = &onHeader;
    run.headerData = &transfer;
    run.onBody = &onBody;
    run.bodyData = &transfer;
    run.onConnected = [&transfer] {
        transfer.lastActivity = std::chrono::steady_clock::now();
        transfer.windowStart = transfer.lastActivity;
        transfer.bytesAtWindowStart = transfer.bodyBytes;
    };
    run.shouldGiveUp = [&transfer](std::chrono::steady_clock::duration heldBack) {
        return isIdleTooLong(transfer, heldBack) || isTooSlow(transfer, heldBack);
    };
    return run;
}

// One request on an easy handle of its own, performed here or on the transfer engine. The body
// goes to onData; the headers and status of the final response end up in the transfer record.
Transfer perform(const std::string& url, const RequestOptions& options,
                 const std::optional<PostBody>& post, const ResponseStartHandler* onStart,
                 const DataHandler& onData, std::string* effectiveUrl) {
    const std::string scheme = schemeOf(url);
    if (scheme != "http" && scheme != "https") {
        throw HttpError(ErrorKind::Other, "not an http or https address: " + withoutQuery(url));
    }
    initialiseCurlOnce();
    const CurlHandle ownHandle(curl_easy_init());
    CURL* h = ownHandle.get();
    if (h == nullptr) {
        throw HttpError(ErrorKind::Other, "the HTTP client could not start a request");
    }

    Transfer transfer;
    transfer.url = &url;
    transfer.options = &options;
    transfer.onStart = onStart;
    transfer.onData = &onData;

    char errorText[CURL_ERROR_SIZE] = {};
    setOption(h, CURLOPT_ERRORBUFFER, errorText);
    setOption(h, CURLOPT_URL, url.c_str());
    setOption(h, CURLOPT_NOSIGNAL, 1L);
    // HTTP/2 only on the engine's shared connections: there its streams carry many files.
    setOption(h, CURLOPT_HTTP_VERSION,
              static_cast<long>(options.reuseConnection ? CURL_HTTP_VERSION_2TLS
                                                        : CURL_HTTP_VERSION_1_1));
    if (options.rangeFrom) {
        const std::string range = std::to_string(*options.rangeFrom) + "-";
        setOption(h, CURLOPT_RANGE, range.c_str());
    }
    setOption(h, CURLOPT_HTTP09_ALLOWED, 0L);
    const bool secure = scheme == "https";
#if LIBCURL_VERSION_NUM >= 0x075500
    setOption(h, CURLOPT_PROTOCOLS_STR, allowedProtocols.data());
    setOption(h, CURLOPT_REDIR_PROTOCOLS_STR,
              secure ? secureRedirectProtocols.data() : allowedProtocols.data());
#else
    setOption(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    setOption(h, CURLOPT_REDIR_PROTOCOLS,
              secure ? static_cast<long>(CURLPROTO_HTTPS)
                     : static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    setOption(h, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
    setOption(h, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, options.maxRedirects)));

    const ProxyRoute route = proxyFor(url);
    applyProxyRoute(h, route);

    setOption(h, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string caFile = options.caFile.value_or(defaultCaFile());
    if (!caFile.empty()) {
        // Only this bundle is trusted, not the system's directory of authorities as well.
        setOption(h, CURLOPT_CAINFO, caFile.c_str());
        setOption(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else {
#ifdef _WIN32
        setOption(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    }

    if (options.timeout) {
        const long millis = static_cast<long>(std::max<std::int64_t>(1, options.timeout->count()));
        setOption(h, CURLOPT_CONNECTTIMEOUT_MS, millis);
    }
    if (options.timeout && !options.reuseConnection) {
        setOption(h, CURLOPT_NOPROGRESS, 0L);
        setOption(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
        setOption(h, CURLOPT_XFERINFODATA, &transfer);
    }

    if (options.connectTimeout) {
        const long millis =
            static_cast<long>(std::max<std::int64_t>(1, options.connectTimeout->count()));
        setOption(h, CURLOPT_CONNECTTIMEOUT_MS, millis);
    }

    HeaderList headerList = buildHeaderList(options.headers, post.has_value());
    if (headerList) {
        setOption(h, CURLOPT_HTTPHEADER, headerList.get());
    }
    if (post) {
        setOption(h, CURLOPT_POST, 1L);
        setOption(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->bytes.size()));
        // Never a null pointer: curl would then read the body from standard input.
        setOption(h, CURLOPT_POSTFIELDS, post->bytes.empty() ? "" : post->bytes.data());
    }

    setOption(h, CURLOPT_HEADERFUNCTION, &onHeader);
    setOption(h, CURLOPT_HEADERDATA, &transfer);
    setOption(h, CURLOPT_WRITEFUNCTION, &onBody);
    setOption(h, CURLOPT_WRITEDATA, &transfer);

    const CURLcode result = options.reuseConnection ? performOnEngine(engineTransfer(h, transfer))
                                                    : curl_easy_perform(h);
    if (transfer.failure) {
        std::rethrow_exception(transfer.failure);
    }
    if (result == CURLE_ABORTED_BY_CALLBACK && transfer.tooSlow && !transfer.idleTimeout) {
        const MinimumRate& rule = *options.minimumRate;
        transfer.fail(ErrorKind::Timeout, "slower than " + std::to_string(rule.bytesPerSecond) +
                                              " bytes/s for " +
                                              std::to_string(rule.window.count()) + " ms");
        std::rethrow_exception(transfer.failure);
    }
    if (result == CURLE_ABORTED_BY_CALLBACK && transfer.idleTimeout) {
        ErrorKind kind = ErrorKind::Timeout;
        std::string detail = "no data for " + std::to_string(options.timeout->count()) + " ms";
        if (!route.direct()) {
            describeProxyFailure(h, route, kind, detail);
        }
        transfer.fail(kind, detail);
        std::rethrow_exception(transfer.failure);
    }
    if (result != CURLE_OK) {
        std::string detail = errorText[0] != '\0' ? std::string(trim(errorText))
                                                  : std::string(curl_easy_strerror(result));
        ErrorKind kind = kindOf(result, transfer);
        if (!route.direct()) {
            describeProxyFailure(h, route, kind, detail);
        }
        transfer.fail(kind, withoutSecrets(std::move(detail), url));
        std::rethrow_exception(transfer.failure);
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.status = status;
    if (!startResponse(transfer)) {
        std::rethrow_exception(transfer.failure);
    }
    if (effectiveUrl != nullptr) {
        const char* finalUrl = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &finalUrl);
        *effectiveUrl = finalUrl != nullptr ? finalUrl : url;
    }
    return transfer;
}

Response collect(const std::string& url, const RequestOptions& options,
                 const std::optional<PostBody>& post) {
    Response response;
    const DataHandler append = [&response](std::string_view piece) {
        response.body.append(piece);
        return true;
    };
    Transfer transfer = perform(url, options, post, nullptr, append, &response.effectiveUrl);
    response.status = transfer.status;
    response.headers = std::move(transfer.headers);
    return response;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '~';
}

} // namespace

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

void setDefaultCaFile(std::string caFile) {
    std::lock_guard lock(defaultCaMutex());
    defaultCaValue() = std::move(caFile);
}

std::string defaultCaFile() {
    std::lock_guard lock(defaultCaMutex());
    return defaultCaValue();
}

Response get(const std::string& url, const RequestOptions& options) {
    return collect(url, options, std::nullopt);
}

Response post(const std::string& url, std::string_view body, const RequestOptions& options) {
    return collect(url, options, PostBody{body});
}

long getStreamed(const std::string& url, const RequestOptions& options,
                 const ResponseStartHandler& onStart, const DataHandler& onData) {
    return perform(url, options, std::nullopt, &onStart, onData, nullptr).status;
}

namespace {

// Unreserved bytes and `kept` stay as they are, a space becomes `space` when that is set, and
// every other byte "%XX" in upper-case hex.
std::string percentEncode(std::string_view text, char kept, std::optional<char> space) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size() * 3);
    for (const char raw : text) {
        const auto c = static_cast<unsigned char>(raw);
        if (isUnreserved(c) || (kept != '\0' && raw == kept)) {
            encoded += static_cast<char>(c);
        } else if (c == ' ' && space) {
            encoded += *space;
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}

} // namespace

std::string formEncode(std::string_view text) {
    return percentEncode(text, '\0', '+');
}

std::string encodeUrlPath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string encoded;
    encoded.reserve(path.size() * 3);
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        // A manifest may give a path already encoded: its escapes are kept, not encoded again.
        const bool escape =
            c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2]);
        if (isUnreserved(c) || escape || c == '/') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}

std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) {
            body += '&';
        }
        body += formEncode(name);
        body += '=';
        body += formEncode(value);
    }
    return body;
}

} // namespace lks::http
