#include "net/http.h"

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_https_server.h"
#include "support/test_pki.h"

namespace lks::http {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ServerCert;
using testing::TestHttpsServer;
using testing::TestPki;

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override { setDefaultCaFile(TestPki::instance().caFile()); }
    void TearDown() override { setDefaultCaFile(""); }

    static RequestOptions withTimeout(std::chrono::milliseconds timeout) {
        RequestOptions options;
        options.timeout = timeout;
        return options;
    }

    // Runs the request and returns the kind of HttpError it threw.
    template <typename Request> static std::optional<ErrorKind> failureOf(Request request) {
        try {
            request();
        } catch (const HttpError& error) {

            return error.kind();
        }
        return std::nullopt;
    }

    TestHttpsServer server;
};

std::string bigBody(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    return body;
}

// A plain-HTTP peer on loopback that answers every connection with "plain" and counts them:
// the place a downgrading redirect would lead to.
class PlainHttpListener {
public:
    PlainHttpListener() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(socket_, 8) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("PlainHttpListener: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PlainHttpListener() {
        stop_ = true;
        thread_.join();
        ::close(socket_);
    }

    std::string url(std::string_view path) const {
        return "http://localhost:" + std::to_string(port_) + std::string(path);
    }
    int connections() const { return connections_; }

private:
    void serve() {
        while (!stop_) {
            pollfd waiting{socket_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) {
                continue;
            }
            const int peer = ::accept(socket_, nullptr, nullptr);
            if (peer < 0) {
                continue;
            }
            ++connections_;
            char request[4096];
            [[maybe_unused]] const auto got = ::recv(peer, request, sizeof request, 0);
            constexpr std::string_view reply =
                "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain";
            [[maybe_unused]] const auto sent = ::send(peer, reply.data(), reply.size(), 0);
            ::close(peer);
        }
    }

    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST_F(HttpTest, GetReturnsStatusHeadersAndBody) {
    Reply reply = Reply::json(R"(["a","b"])");
    reply.headers.emplace_back("X-Mirror-Count", "2");
    server.reply("/api/mirrors", reply);

    const Response response = get(server.url("/api/mirrors"));

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"(["a","b"])");
    EXPECT_EQ(response.header("x-mirror-count"), "2");
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(response.header("Content-Length"), "9");
    EXPECT_EQ(response.header("X-Absent"), std::nullopt);
    EXPECT_EQ(response.effectiveUrl, server.url("/api/mirrors"));
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].header("User-Agent"), std::nullopt);
}

TEST_F(HttpTest, RedirectsAreFollowedToTheFinalResponse) {
    Reply first = Reply::redirect("/hop2", 301);
    first.headers.emplace_back("X-Hop", "1");
    server.reply("/hop1", first);
    server.reply("/hop2", Reply::redirect(server.url("/final?x=1"), 307));
    server.reply("/final", Reply::text("landed"));

    const Response response = get(server.url("/hop1"));

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "landed");
    EXPECT_EQ(response.effectiveUrl, server.url("/final?x=1"));
    EXPECT_EQ(response.header("X-Hop"), std::nullopt) << "headers of a redirect leaked";
    EXPECT_EQ(server.requestCount("/final"), 1u);

    RequestOptions noFollow;
    noFollow.followRedirects = false;
    const Response unfollowed = get(server.url("/hop1"), noFollow);
    EXPECT_EQ(unfollowed.status, 301);
    EXPECT_EQ(unfollowed.header("Location"), "/hop2");
}

TEST_F(HttpTest, RedirectsToOtherSchemesAndEndlessRedirectsAreRefused) {
    server.reply("/to-ftp", Reply::redirect("ftp://localhost/file"));
    server.reply("/to-file", Reply::redirect("file:///etc/passwd"));
    server.reply("/to-mailto", Reply::redirect("MAILTO:someone@localhost"));
    server.reply("/loop", Reply::redirect("/loop"));
    for (const char* path : {"/to-ftp", "/to-file", "/to-mailto", "/loop"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(failureOf([&] { get(server.url(path)); }), ErrorKind::Redirect);
    }
    EXPECT_LE(server.requestCount("/loop"), 6u);
    EXPECT_EQ(failureOf([&] { get("ftp://localhost/x"); }), ErrorKind::Other);
}

TEST_F(HttpTest, HttpsRequestsNeverFollowARedirectToPlainHttp) {
    // The mirror list and the manifest carry no hash of their own: only TLS vouches for them.
    PlainHttpListener plain;
    server.reply("/to-http", Reply::redirect(plain.url("/content/patchmanifest.txt")));
    std::string upper = plain.url("/x");
    upper.replace(0, 4, "HTTP");
    server.reply("/to-upper-http", Reply::redirect(upper, 308));
    server.reply("/hop-then-http", Reply::redirect(server.url("/to-http"), 301));
    for (const char* path : {"/to-http", "/to-upper-http", "/hop-then-http"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(failureOf([&] { get(server.url(path)); }), ErrorKind::Redirect);
        EXPECT_EQ(failureOf([&] {
                      getStreamed(
                          server.url(path), {}, [](long, const Headers&) { return true; },
                          [](std::string_view) { return true; });
                  }),
                  ErrorKind::Redirect);
    }
    EXPECT_EQ(plain.connections(), 0);

    // The peer does answer: nothing but the refusal kept the requests above from it.
    EXPECT_EQ(get(plain.url("/direct")).body, "plain");
    EXPECT_EQ(plain.connections(), 1);
}

TEST_F(HttpTest, ErrorStatusIsReturnedUnlessSuccessIsRequired) {
    RequestOptions strict;
    strict.requireSuccess = true;
    for (int code : {404, 500, 503}) {
        SCOPED_TRACE(code);
        const std::string path = "/status/" + std::to_string(code);
        server.reply(path, Reply::withStatus(code));

        EXPECT_EQ(get(server.url(path)).status, code);
        try {
            get(server.url(path + "?token=secret-value"), strict);
            ADD_FAILURE() << "no HttpError";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.kind(), ErrorKind::Status);
            EXPECT_EQ(error.status(), code);
            const std::string message = error.what();
            EXPECT_NE(message.find(std::to_string(code)), std::string::npos) << message;
            EXPECT_NE(message.find(server.url(path)), std::string::npos) << message;
            EXPECT_EQ(message.find("secret-value"), std::string::npos) << message;
        }
    }
    server.reply("/created", Reply::text("made", 201));
    EXPECT_EQ(get(server.url("/created"), strict).status, 201);
}

TEST_F(HttpTest, BodiesWithoutContentLengthAreReadWhole) {
    const std::string body = bigBody(100000);
    server.reply("/chunked", Reply::chunked(body, 1000));
    server.reply("/close-delimited", Reply::closeDelimited(body));
    for (const char* path : {"/chunked", "/close-delimited"}) {
        SCOPED_TRACE(path);
        const Response response = get(server.url(path), withTimeout(5s));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.header("Content-Length"), std::nullopt);
        EXPECT_TRUE(response.body == body) << "got " << response.body.size() << " bytes";
    }
}

struct FaultCase {
    const char* name;
    Reply reply;
    ErrorKind expected;
};

TEST_F(HttpTest, FaultyServersFailWithTheirKind) {
    const std::vector<FaultCase> cases = {
        {"stall before any answer", Reply::stall(30s), ErrorKind::Timeout},
        {"stall inside the body", Reply::stallInBody("part", 100, 30s), ErrorKind::Timeout},
        {"body cut short", Reply::shortBody("only this", 1000), ErrorKind::BrokenBody},
        {"closed without answer", Reply::closeWithoutAnswer(), ErrorKind::NoStatusLine},
        {"garbage status line", Reply::garbageStatusLine(), ErrorKind::NoStatusLine},
        {"broken status code", Reply::raw("HTTP/1.1 abc\r\n\r\n"), ErrorKind::NoStatusLine},
        {"bad Content-Length", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nx"),
         ErrorKind::BrokenHeaders},
    };
    for (const FaultCase& fault : cases) {
        SCOPED_TRACE(fault.name);
        const std::string path = "/fault/" + std::to_string(&fault - cases.data());
        server.reply(path, fault.reply);
        EXPECT_EQ(failureOf([&] { get(server.url(path), withTimeout(1s)); }), fault.expected);
    }
}

TEST_F(HttpTest, ConnectionFailuresAreTold) {
    const int port = testing::unusedLoopbackPort();
    EXPECT_EQ(failureOf([&] { get("https://localhost:" + std::to_string(port) + "/"); }),
              ErrorKind::Connect);
    // Connected, but the TLS handshake never gets an answer.
    testing::SilentListener silent;
    EXPECT_EQ(failureOf([&] { get(silent.url("/"), withTimeout(1s)); }), ErrorKind::Timeout);
    // A connect bound of its own ends the handshake wait however long the data bound is.
    RequestOptions connectOnly = withTimeout(std::chrono::hours(1));
    connectOnly.connectTimeout = 1s;
    EXPECT_EQ(failureOf([&] { get(silent.url("/"), connectOnly); }), ErrorKind::Timeout);
}

TEST_F(HttpTest, OnlyATrustedCertificateForTheRightNameIsAccepted) {
    TestHttpsServer otherCa(ServerCert::OtherCa);
    TestHttpsServer wrongName(ServerCert::WrongName);
    for (TestHttpsServer* peer : {&server, &otherCa, &wrongName}) {
        peer->reply("/", Reply::text("hello"));
    }

    EXPECT_EQ(get(server.url("/")).body, "hello");
    EXPECT_EQ(failureOf([&] { get(otherCa.url("/")); }), ErrorKind::Tls);
    EXPECT_EQ(failureOf([&] { get(wrongName.url("/")); }), ErrorKind::Tls);
    EXPECT_TRUE(otherCa.requests().empty());
    EXPECT_TRUE(wrongName.requests().empty());

    // A request's own trust replaces the default one.
    RequestOptions trustOther;
    trustOther.caFile = TestPki::instance().otherCaFile();
    EXPECT_EQ(get(otherCa.url("/"), trustOther).body, "hello");
    EXPECT_EQ(failureOf([&] { get(server.url("/"), trustOther); }), ErrorKind::Tls);

    // The platform's authorities do not know the test CA.
    setDefaultCaFile("");
    EXPECT_EQ(failureOf([&] { get(server.url("/")); }), ErrorKind::Tls);
}

TEST_F(HttpTest, PostSendsTheBodyWithExactlyTheCallersHeaderSet) {
    server.onPost("/api/login", [](const testing::RecordedRequest& request) {
        return Reply::json("{\"success\":\"true\",\"echo\":\"" + request.body + "\"}");
    });
    RequestOptions options;
    options.headers = {{"Content-type", "application/x-www-form-urlencoded"},
                       {"User-Agent", "Quaylet/1.5.4 (linux2)"},
                       {"Accept", ""},
                       {"Accept-Encoding", "identity"}};
    const std::string body = formBody({{"username", "ann"}, {"password", "p&ss w"}});

    const Response response = post(server.url("/api/login?format=json"), body, options);

    EXPECT_EQ(response.status, 200);
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    const auto& request = received[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/login?format=json");
    EXPECT_EQ(request.body, "username=ann&password=p%26ss+w");
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) {
        names.insert(name);
    }
    const std::set<std::string> expected = {"Host", "Content-type", "User-Agent", "Content-Length",
                                            "Accept-Encoding"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(request.header("Host"), server.hostAndPort());
    EXPECT_EQ(request.header("Content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.header("User-Agent"), "Quaylet/1.5.4 (linux2)");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(request.header("Accept-Encoding"), "identity");

    // With only a content type, the client's defaults stay: Accept, no User-Agent.
    server.clearRequests();
    RequestOptions plain;
    plain.headers = {{"Content-type", "application/x-www-form-urlencoded"}};
    post(server.url("/api/login?format=json"), "queueToken=q", plain);
    const auto second = server.requests().at(0);
    EXPECT_EQ(second.header("Accept"), "*/*");
    EXPECT_EQ(second.header("User-Agent"), std::nullopt);
    EXPECT_EQ(second.header("Expect"), std::nullopt);
}

TEST_F(HttpTest, StreamedGetDeliversTheFinalResponseInPieces) {
    const std::string body = bigBody(1 << 20);
    Reply file = Reply::text(body, 200, "application/octet-stream");
    file.headers.emplace_back("X-File", "yes");
    server.reply("/patches/file.bz2", file);
    server.reply("/moved/file.bz2", Reply::redirect("/patches/file.bz2"));
    server.reply("/patches/chunked.bz2", Reply::chunked(body, 5000));

    for (const char* path : {"/moved/file.bz2", "/patches/chunked.bz2"}) {
        SCOPED_TRACE(path);
        int starts = 0;
        long startStatus = 0;
        Headers startHeaders;
        std::string joined;
        int pieces = 0;
        const long status = getStreamed(
            server.url(path), withTimeout(5s),
            [&](long code, const Headers& headers) {
                ++starts;
                startStatus = code;
                startHeaders = headers;
                return joined.empty();
            },
            [&](std::string_view piece) {
                EXPECT_EQ(starts, 1);
                joined.append(piece);
                ++pieces;
                return true;
            });
        EXPECT_EQ(status, 200);
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(startStatus, 200);
        EXPECT_GT(pieces, 1);
        EXPECT_TRUE(joined == body) << "got " << joined.size() << " bytes";
        bool sawLocation = false;
        for (const auto& [name, value] : startHeaders) {
            sawLocation = sawLocation || name == "Location";
        }
        EXPECT_FALSE(sawLocation) << "onStart saw the redirect's headers";
    }

    // A receiver that says stop ends the transfer.
    std::size_t received = 0;
    EXPECT_EQ(failureOf([&] {
                  getStreamed(
                      server.url("/patches/file.bz2"), {},
                      [](long, const Headers&) { return true; },
                      [&](std::string_view piece) {
                          received += piece.size();
                          return false;
                      });
              }),
              ErrorKind::Aborted);
    EXPECT_LT(received, body.size());

    // An error status with requireSuccess never reaches the handlers.
    RequestOptions strict;
    strict.requireSuccess = true;
    bool called = false;
    EXPECT_EQ(failureOf([&] {
                  getStreamed(
                      server.url("/patches/missing.bz2"), strict,
                      [&](long, const Headers&) { return called = true; },
                      [&](std::string_view) { return called = true; });
              }),
              ErrorKind::Status);
    EXPECT_FALSE(called);
}

TEST_F(HttpTest, BodiesPastTheCallersLimitAreRefused) {
    server.reply("/declared", Reply::text(bigBody(5000)));
    server.reply("/undeclared", Reply::chunked(bigBody(5000), 1000));
    RequestOptions limited;
    limited.maxBodyBytes = 4096;
    for (const char* path : {"/declared", "/undeclared"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(failureOf([&] { get(server.url(path), limited); }), ErrorKind::TooLarge);
    }
    limited.maxBodyBytes = 5000;
    EXPECT_EQ(get(server.url("/undeclared"), limited).body.size(), 5000u);
}

TEST_F(HttpTest, ConcurrentRequestsFromSeveralThreads) {
    server.onGet("/echo", [](const testing::RecordedRequest& request) {
        return Reply::text(request.target);
    });
    std::vector<std::thread> threads;
    std::vector<std::string> bodies(4);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                bodies[i] = get(server.url("/echo?n=" + std::to_string(i))).body;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(bodies[i], "/echo?n=" + std::to_string(i));
    }
}

TEST(FormEncodingTest, EncodesExactlyAsFormsDo) {
    const std::pair<std::string, std::string> table[] = {
        {"abcXYZ019", "abcXYZ019"},
        {"_.-~", "_.-~"},
        {"a b", "a+b"},
        {"&", "%26"},
        {"=", "%3D"},
        {"/", "%2F"},
        {"+", "%2B"},
        {"*", "%2A"},
        {"%", "%25"},
        {"\n", "%0A"},
        {"\xc3\xa9", "%C3%A9"}, // é
        {"", ""},
    };
    for (const auto& [plain, encoded] : table) {
        EXPECT_EQ(formEncode(plain), encoded) << plain;
    }
    EXPECT_EQ(formBody({{"username", "a b"}, {"persistent", "true"}}),
              "username=a+b&persistent=true");
    EXPECT_EQ(formBody({{"cookie", "x=y&z"}}), "cookie=x%3Dy%26z");
    EXPECT_EQ(formBody({}), "");
}

TEST(UrlPathEncodingTest, EncodesAllButUnreservedCharactersAndSlashesAndKeepsEscapes) {
    const std::pair<std::string, std::string> table[] = {
        {"maps/with space.pak", "maps/with%20space.pak"},
        {"sounds/#1 theme.ogg", "sounds/%231%20theme.ogg"},
        {"100% done?.txt", "100%25%20done%3F.txt"},
        {"d\xc3\xa9j\xc3\xa0/\xc3\xb1.dat", "d%C3%A9j%C3%A0/%C3%B1.dat"},
        // A name the manifest already gives encoded is sent as it is, never "%2520".
        {"maps/with%20space.pak", "maps/with%20space.pak"},
        {"d%C3%A9j%c3%a0.dat", "d%C3%A9j%c3%a0.dat"},
        // Only "%" and two hexadecimal digits is an escape; any other "%" is a percent sign.
        {"50%.bin", "50%25.bin"},
        {"%2", "%252"},
        {"%zz%4g", "%25zz%254g"},
        // Only the unreserved characters and "/" go out as they are: a server may read a
        // sub-delimiter as more than the name ("+" as a space).
        {"a+b&c=d;e,f.txt", "a%2Bb%26c%3Dd%3Be%2Cf.txt"},
        {"a:b@c!$'()*,;=~_.-", "a%3Ab%40c%21%24%27%28%29%2A%2C%3B%3D~_.-"},
        {"AZaz09/-._~", "AZaz09/-._~"},
        {"quote\"<>\\^`{|}[]", "quote%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
        {"tab\there\x7f", "tab%09here%7F"},
        {"", ""},
    };
    for (const auto& [path, encoded] : table) {
        EXPECT_EQ(encodeUrlPath(path), encoded) << path;
    }
}

} // namespace
} // namespace lks::http
