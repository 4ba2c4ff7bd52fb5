#pragma once
// HTTPS client over libcurl. Blocking calls, one easy handle per request, safe to use from
// any thread. Certificate and host-name verification are always on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lks::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header with that name, whatever the case of either.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

enum class ErrorKind {
    Connect,       // name lookup failed, connection refused or unreachable
    Tls,           // handshake or certificate/host-name check failed
    Timeout,       // no connection or no data within the time-out
    NoStatusLine,  // the server closed without answering or sent no valid HTTP status line
    BrokenHeaders, // the reply broke off or misbehaved after its status line, before the body
    BrokenBody,    // the connection broke or misbehaved while the body was read
    Status,        // final status outside 200-299 where the request asked for success
    Redirect,      // too many redirects, a redirect to a scheme other than http/https, or
                   // one from https to http
    TooLarge,      // the body went past the declared Content-Length or the caller's limit
    Aborted,       // a streaming callback stopped the transfer
    Other,
};

class HttpError : public std::runtime_error {
public:
    HttpError(ErrorKind kind, std::string message, long status = 0)
        : std::runtime_error(std::move(message)), kind_(kind), status_(status) {}
    ErrorKind kind() const { return kind_; }
    long status() const { return status_; }

private:
    ErrorKind kind_;
    long status_;
};

// A transfer that brings in fewer than bytesPerSecond on average over a whole window has
// stalled as surely as one that brings in nothing: a server that trickles is cut off.
struct MinimumRate {
    std::uint64_t bytesPerSecond = 0;
    std::chrono::milliseconds window{0};
};

struct RequestOptions {
    // Bounds the connection attempt and every single wait for data, not the whole transfer.
    std::optional<std::chrono::milliseconds> timeout;
    // A separate, usually shorter bound for the connection attempt alone (TCP and TLS).
    std::optional<std::chrono::milliseconds> connectTimeout;
    // Headers of our own, sent with their names spelled as given. Without any, a GET carries
    // only "Host" and "Accept: */*", a POST also "Content-Length" and "Content-Type:
    // application/x-www-form-urlencoded"; no "User-Agent", no "Accept-Encoding" (bodies are
    // never decoded) and never "Expect: 100-continue".
    // A pair with a value replaces the client's own header of that name (any spelling);
    // a pair with an empty value removes it, e.g. {"Accept", ""}. An exact login header set:
    //   {{"Content-type", "application/x-www-form-urlencoded"}, {"User-Agent", "..."},
    //    {"Accept", ""}, {"Accept-Encoding", "identity"}}
    Headers headers;
    // A final status outside 200-299 throws HttpError(ErrorKind::Status).
    bool requireSuccess = false;
    bool followRedirects = true;
    int maxRedirects = 5;
    // Overrides the process-wide trust (see setDefaultCaFile) for this request.
    std::optional<std::string> caFile;
    // Largest body accepted; 0 means no limit of our own.
    std::uint64_t maxBodyBytes = 0;
    // Runs on the process's transfer engine (transferengine.h), whose connections stay alive
    // for the next request from any thread: a mirror far away costs three round trips less
    // per file. HTTP/2 is offered and, where the server speaks it, requests to one host share
    // one connection; over HTTP/1.1 a few connections per host carry them. Every bound above
    // still holds for each request; the handlers still run on the calling thread.
    bool reuseConnection = false;
    // On the transfer engine only: the slowest a transfer may go, measured from the moment it
    // has its connection. Time the engine's rate limit held it back does not count.
    std::optional<MinimumRate> minimumRate;
    // Asks only for the bytes from this offset on (a Range request). A server that ignores
    // it answers 200 with the whole body; one that honours it, 206 with Content-Range.
    std::optional<std::uint64_t> rangeFrom;
};

struct Response {
    long status = 0;
    Headers headers; // of the final response, names as the server sent them
    std::string body;
    std::string effectiveUrl;

    // findHeader on this response's headers.
    std::optional<std::string> header(std::string_view name) const {
        return findHeader(headers, name);
    }
};

// Called once the final response's status line and headers are in; returning false aborts.
using ResponseStartHandler = std::function<bool(long status, const Headers& headers)>;
// Called for every piece of the body as it arrives; returning false aborts.
using DataHandler = std::function<bool(std::string_view piece)>;

// The CA bundle every request trusts unless it names its own; empty means the platform's
// trusted authorities. Installed once at start-up from the deployment profile.
void setDefaultCaFile(std::string caFile);
std::string defaultCaFile();

// Transport failures throw HttpError; an HTTP error status is returned unless
// options.requireSuccess is set. Requests speak HTTP/1.1 and follow redirects to http and
// https addresses only; an https request never follows one to http. Messages name the URL
// without its query and never hold a body.
Response get(const std::string& url, const RequestOptions& options = {});
Response post(const std::string& url, std::string_view body, const RequestOptions& options = {});

// Streams the body of a GET to the handlers instead of collecting it. onStart runs once, with
// the final response's status and headers (never a redirect's), before the first piece, or
// after the transfer for an empty body; with requireSuccess an error status throws before
// onStart. Exceptions thrown by the handlers stop the transfer and reach the caller.
// Returns the status.
long getStreamed(const std::string& url, const RequestOptions& options,
                 const ResponseStartHandler& onStart, const DataHandler& onData);

// application/x-www-form-urlencoded: UTF-8 bytes, letters, digits and "_.-~" unchanged,
// space as "+", every other byte as "%XX" in upper-case hex.
std::string formEncode(std::string_view text);

// A relative path made safe for a URL: every byte but the unreserved characters (letters,
// digits, "-._~") and "/" as "%XX". A file name with a space, "#", "?" or a non-ASCII letter
// then names that file. The sub-delimiters ("+&=;,!$'()*"), ":" and "@" are encoded too,
// although a path may hold them: some servers and object stores read them as more than the
// name ("+" as a space). A "%" followed by two hexadecimal digits is an escape already and
// stays as it is, so an encoded path is not encoded twice; any other "%" becomes "%25".
std::string encodeUrlPath(std::string_view path);
// name=value pairs joined with "&", names and values encoded alike.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields);

} // namespace lks::http
