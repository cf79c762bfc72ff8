/*
 * Exercises the HTTP layer from two sides: the router, request, response, listener and compression
 * code are called directly, and a running server is driven over loopback sockets. In the socket
 * tests a fixture opens a listener on a port the system picks, hands it to a server with the
 * test's router, and a small blocking client sends hand-written bytes and parses what comes back.
 * The client keeps surplus bytes between reads, so responses have to be read in the order their
 * requests were sent. Handlers run on the server's threads while the test body runs on its own, so
 * what they share is atomic or under a mutex. The TLS tests reuse the fixture with a throwaway
 * certificate and run OpenSSL over the client's descriptor.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/compress.h"
#include "internal/platform/http/server.h"
#include "tests/support/gunzip.h"

namespace telvora::platform::http {
namespace {

using namespace std::chrono_literals;

// ---- A tiny blocking client over a raw socket ----

struct RawResponse {
    // Stays 0 when the connection ends, or the receive time-out passes, before a whole header
    // block has arrived.
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case; last line wins
    std::string body;
    // Status and headers can be filled in while this is still false: Read returns early when the
    // body stops short of its declared length.
    bool ok = false;  // a whole response was read
};

// Speaks bytes rather than HTTP: Send passes on whatever text it is given, so a test can write
// malformed framing, half a request or several requests at once. The object owns its descriptor
// and closes it at the end of its scope, which some tests use as the moment the client goes away.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // With this limit a receive fails after five seconds without data, so a server that never
        // answers makes the test fail instead of hanging it.
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The outcome is kept rather than asserted, because the shutdown test accepts a refused
        // connection as a correct result.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() {
        // Reset has closed the descriptor already and left -1 here; closing the old number again
        // could hit a descriptor opened since then.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool Connected() const { return connected_; }
    int Fd() const { return fd_; }

    // Loops because send may accept only part of a large text, such as the 8 MiB body. False means
    // the connection failed part way, and some of the data may have gone out by then.
    bool Send(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a connection the server has closed into an error
            // return; without it the default SIGPIPE would end the whole test process.
            const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Reads one response; head_only for the answer to a HEAD request.
    RawResponse Read(bool head_only = false) {
        RawResponse response;
        std::size_t end;
        // One receive may bring part of a header block or several responses, so the search runs on
        // the gathered bytes and asks for more only while the blank line is missing.
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                return response;
            }
        }
        const std::string head = pending_.substr(0, end);
        // Drops the head and its four-byte terminator, which leaves the start of the body, or of
        // the next pipelined response, at the front.
        pending_.erase(0, end + 4);
        // The status digits follow the nine characters of "HTTP/1.1 ": in "HTTP/1.1 200 OK"
        // positions 9 to 11 are "200".
        response.status = std::atoi(head.substr(9, 3).c_str());
        std::size_t line_start = head.find("\r\n");
        while (line_start != std::string::npos) {
            line_start += 2;
            const auto line_end = head.find("\r\n", line_start);
            // On the last header line no further line break is found, so the count is huge and
            // substr clamps it to the end of the head. The same npos then ends the loop.
            const std::string line = head.substr(line_start, line_end - line_start);
            const auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name) {
                c = static_cast<char>(std::tolower(c));
            }
            // Expects exactly one space after the colon: in "content-length: 3" the colon is at 14
            // and the value starts at 16. A repeated header overwrites the earlier value, so tests
            // of repeated response headers need another way to look.
            response.headers[name] = line.substr(colon + 2);
            line_start = line_end;
        }
        // A response without Content-Length is taken to have no body; chunked responses are not
        // decoded here.
        std::size_t length = 0;
        if (auto found = response.headers.find("content-length"); found != response.headers.end()) {
            length = std::stoul(found->second);
        }
        // The answer to HEAD announces the length GET would have, and a 1xx answer has no body.
        // Waiting for those bytes would swallow the next response or run into the time-out.
        if (head_only || response.status / 100 == 1) {
            length = 0;
        }
        while (pending_.size() < length) {
            if (!fill()) {
                return response;
            }
        }
        // Takes just the declared length; anything beyond it stays queued for the next Read.
        response.body = pending_.substr(0, length);
        pending_.erase(0, length);
        response.ok = true;
        return response;
    }

    // True once the server has closed the connection (end of stream or reset).
    bool ClosedByPeer() {
        char byte;
        // A time-out (EAGAIN) means the connection is still open, so it counts as false. A data
        // byte also gives false and is lost, and bytes already in pending_ are not looked at, so
        // call this once the expected responses have been read.
        const ssize_t size = ::recv(fd_, &byte, 1, 0);
        return size == 0 || (size < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // Drops the connection with a reset instead of an orderly close.
    void Reset() {
        // Lingering switched on with zero seconds makes close discard unsent data and send a
        // reset, where a plain close would end the connection in an orderly way.
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd_);
        fd_ = -1;
    }

private:
    // Close, error and time-out all come back as false; callers that must tell them apart use
    // ClosedByPeer.
    bool fill() {
        char chunk[16384];
        const ssize_t size = ::recv(fd_, chunk, sizeof chunk, 0);
        if (size <= 0) {
            return false;
        }
        pending_.append(chunk, static_cast<std::size_t>(size));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    // Bytes received but not yet returned. With pipelined requests the second response often
    // arrives together with the first, and this is where it waits.
    std::string pending_;
};

// extra must consist of whole header lines, each with its own "\r\n", because the final "\r\n"
// added here is what ends the header block.
std::string get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// ---- Router, request and response without a socket ----

TEST(Router, LongestPatternWinsAndExactMatchesOnlyItself) {
    Router router;
    const auto named = [](std::string name) {
        // The name is copied into the handler, since the parameter is gone by the time the router
        // calls it.
        return [name](Request&, Response& response) { response.SetBody(name); };
    };
    router.Handle("/", named("root"));
    router.Handle("/healthz", named("healthz"));
    router.Handle("/api/v1/ingest", named("ingest"));
    router.Handle("/fonts/", named("fonts"));
    router.Handle("/fonts/special/", named("special"));

    // The last member is read according to the status: a Location for 301, otherwise the body,
    // which names the handler that was chosen.
    struct Case {
        std::string path;
        int status;
        std::string body_or_location;
    };
    const std::vector<Case> cases = {
        {"/", 200, "root"},
        {"/anything/else", 200, "root"},
        {"/healthz", 200, "healthz"},
        {"/healthz/", 200, "root"},  // exact pattern: no subtree below it
        {"/healthzx", 200, "root"},
        {"/api/v1/ingest", 200, "ingest"},
        {"/api/v1/ingest/x", 200, "root"},
        {"/fonts/", 200, "fonts"},
        {"/fonts/inter.woff2", 200, "fonts"},
        {"/fonts/special/a", 200, "special"},
        {"/fonts", 301, "/fonts/"},  // subtree root without its slash
        {"/fonts/../api/v1/ingest", 301, "/api/v1/ingest"},
        {"//healthz", 301, "/healthz"},
        {"/fonts/./a", 301, "/fonts/a"},
    };
    for (const auto& c : cases) {
        // Requests are built by hand and the router is called as a function, so these cases need
        // no socket or server.
        Request request;
        request.SetMethod("GET");
        request.SetTarget(c.path);
        Response response;
        router(request, response);
        EXPECT_EQ(response.Status(), c.status) << c.path;
        if (c.status == 301) {
            EXPECT_EQ(response.Header("location"), c.body_or_location) << c.path;
        } else {
            EXPECT_EQ(response.Body(), c.body_or_location) << c.path;
        }
    }
}

TEST(Router, NoCatchAllAnswers404AndRedirectKeepsQuery) {
    Router router;
    router.Handle("/a/", [](Request&, Response&) {});
    Request request;
    request.SetMethod("GET");
    request.SetTarget("/b");
    Response response;
    router(request, response);
    EXPECT_EQ(response.Status(), 404);
    EXPECT_EQ(response.Body(), "404 page not found\n");

    // Reuses the request on purpose: the new target has to replace both path and query. "/a" lacks
    // the slash of the subtree "/a/", and the redirect must carry "?x=1" along.
    request.SetTarget("/a?x=1");
    Response redirect;
    router(request, redirect);
    EXPECT_EQ(redirect.Status(), 301);
    EXPECT_EQ(redirect.Header("Location"), "/a/?x=1");
    // Registering a pattern twice is refused at set-up time instead of letting one handler
    // silently replace the other.
    EXPECT_THROW(router.Handle("/a/", [](Request&, Response&) {}), std::invalid_argument);
}

TEST(Request, QueryHeadersCookiesAndPeer) {
    Request request;
    // One target collects the awkward forms: a repeated name, both spellings of a space, an empty
    // value, a broken escape and a name without "=".
    request.SetTarget("/api/trend?agent=a%20b&x=1&agent=c+d&empty=&bad=%zz&flag");
    EXPECT_EQ(request.Path(), "/api/trend");
    EXPECT_EQ(request.RawQuery(), "agent=a%20b&x=1&agent=c+d&empty=&bad=%zz&flag");
    EXPECT_EQ(request.QueryValue("agent"), "a b");
    // "a%20b" and "c+d" both decode to a space, and values keep the order of the query; QueryValue
    // above returns the first of them.
    EXPECT_EQ(request.QueryValues("agent"), (std::vector<std::string>{"a b", "c d"}));
    // An absent name and an empty value both read as "", so HasQuery is what tells them apart.
    EXPECT_EQ(request.QueryValue("missing"), "");
    EXPECT_TRUE(request.HasQuery("empty"));
    EXPECT_TRUE(request.HasQuery("flag"));
    EXPECT_FALSE(request.HasQuery("bad"));  // a malformed pair is dropped alone
    EXPECT_EQ(request.QueryValue("x"), "1");

    request.AddHeader("X-Forwarded-For", "1.2.3.4");
    request.AddHeader("Content-Type", "text/plain");
    request.AddHeader("x-forwarded-for", "5.6.7.8, 9.9.9.9");
    request.AddHeader("Cookie", "a=1; tv_session=abc");
    request.AddHeader("Cookie", "tv_session=second; q=\"quoted\"");
    EXPECT_EQ(request.Header("x-forwarded-FOR"), "1.2.3.4");
    EXPECT_EQ(request.HeaderValues("X-Forwarded-For"),
              (std::vector<std::string_view>{"1.2.3.4", "5.6.7.8, 9.9.9.9"}));
    EXPECT_EQ(request.Header("Accept"), "");
    // Both Cookie lines are searched, and the first "tv_session" wins over the later one. Quotes
    // around a value are removed, and "tv" must not match as a prefix of "tv_session".
    EXPECT_EQ(request.Cookie("tv_session"), "abc");
    EXPECT_EQ(request.Cookie("q"), "quoted");
    EXPECT_EQ(request.Cookie("tv"), std::nullopt);

    request.SetRemoteAddr("[::1]:8090");
    // The port is cut off and an IPv6 address loses its brackets, leaving the bare address.
    EXPECT_EQ(request.RemoteIP(), "::1");
    request.SetRemoteAddr("10.0.0.1:443");
    EXPECT_EQ(request.RemoteIP(), "10.0.0.1");

    Request absolute;
    // The absolute form names scheme and host in the target; routing must still see the path
    // alone.
    absolute.SetTarget("http://example.com/x/y?z=1");
    EXPECT_EQ(absolute.Path(), "/x/y");
    EXPECT_EQ(absolute.QueryValue("z"), "1");
}

struct User {
    std::string name;
};

TEST(Request, AttachmentsAreTypedAndBodyIsLimited) {
    Request request;
    // Attachments are looked up by their type, so a User and an int can sit side by side, and
    // asking for a type that was not attached gives null.
    EXPECT_EQ(request.Attached<User>(), nullptr);
    request.Attach(std::make_shared<const User>(User{"ana"}));
    request.Attach(std::make_shared<const int>(7));
    ASSERT_NE(request.Attached<User>(), nullptr);
    EXPECT_EQ(request.Attached<User>()->name, "ana");
    EXPECT_EQ(*request.Attached<int>(), 7);

    request.SetBody("0123456789");
    // The limit is inclusive: ten bytes are refused at 9 and accepted at 10 below. The refusal is
    // recognised by the error's identity through Is, not by its text.
    auto refused = request.ReadBody(9);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrBodyTooLarge));

    Request fits;
    fits.SetBody("0123456789");
    auto body = fits.ReadBody(10);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "0123456789");
    // A second read succeeds with nothing in it, so a caller cannot take an empty result as proof
    // that the client sent no body.
    EXPECT_EQ(*fits.ReadBody(10), "");  // already read
}

TEST(Response, CookiesAndErrorForm) {
    Cookie session;
    session.name = "tv_session";
    session.value = "abc";
    session.path = "/";
    session.max_age = 43200;
    session.http_only = true;
    session.secure = true;
    session.same_site = SameSite::kLax;
    EXPECT_EQ(FormatCookie(session),
              "tv_session=abc; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Lax");
    Cookie gone;
    gone.name = "tv_session";
    gone.path = "/";
    // Zero has to be written out as "Max-Age=0", which tells a browser to drop the cookie, and not
    // be taken for "no age set".
    gone.max_age = 0;
    EXPECT_EQ(FormatCookie(gone), "tv_session=; Path=/; Max-Age=0");
    Cookie dated;
    dated.name = "a";
    dated.value = "x;y z";
    dated.expires = Time(std::chrono::seconds(784111777));
    // The semicolon would end the value early in the header, so it is left out, and the space
    // makes the value quoted: "x;y z" becomes "xy z".
    EXPECT_EQ(FormatCookie(dated), "a=\"xy z\"; Expires=Sun, 06 Nov 1994 08:49:37 GMT");

    Response response;
    response.SetHeader("Content-Type", "application/json");
    response.SetBody("partial");
    // Error replaces what the handler had prepared: the body "partial" goes, a newline is added to
    // the text, and the single Content-Type value shows that the JSON type was overwritten rather
    // than joined by a second line.
    Error(response, 500, "error al persistir");
    EXPECT_EQ(response.Status(), 500);
    EXPECT_EQ(response.Body(), "error al persistir\n");
    EXPECT_EQ(response.HeaderValues("content-type"),
              (std::vector<std::string_view>{"text/plain; charset=utf-8"}));
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff");
}

// ---- Listener ----

TEST(Listener, BindsPortZeroAndReportsErrorsLikeTheNetworkLayer) {
    auto first = Listener::Open("127.0.0.1:0");
    ASSERT_TRUE(first) << first.error().Text();
    // Port zero asks the system for a free port; the listener must report the real one, which the
    // tests below connect to.
    EXPECT_NE(first->Port(), 0);

    // first has to stay open until the next call returns, because holding the port is what makes
    // the second bind fail.
    const std::string taken = "127.0.0.1:" + std::to_string(first->Port());
    auto second = Listener::Open(taken);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "listen tcp " + taken + ": bind: address already in use");

    auto no_port = Listener::Open("localhost");
    ASSERT_FALSE(no_port);
    EXPECT_EQ(no_port.error().Text(), "listen tcp: address localhost: missing port in address");

    auto ipv6 = Listener::Open("[::1]:0");
    // Checked only when the open succeeds, since a machine may have no IPv6 loopback address.
    if (ipv6) {
        EXPECT_TRUE(ipv6->IPv6());
    }
    // An empty host means all addresses; connecting over the IPv4 loopback shows that the one
    // socket serves that family too.
    auto every = Listener::Open(":0");
    ASSERT_TRUE(every) << every.error().Text();
    Client through_v4(every->Port());
    EXPECT_TRUE(through_v4.Connected());  // one socket takes IPv4 too
    auto named = Listener::Open("localhost:0");
    ASSERT_TRUE(named) << named.error().Text();
}

// ---- A running server ----

class ServerTest : public ::testing::Test {
protected:
    // Returns nothing because gtest's ASSERT macros return from the function they stand in and
    // need it to be void.
    void StartServer(Router router, ServerOptions options = {}) {
        auto listener = Listener::Open("127.0.0.1:0");
        ASSERT_TRUE(listener) << listener.error().Text();
        // Read before the listener is moved into Start below; port_ is what the tests hand to
        // their clients.
        port_ = listener->Port();
        server_ = std::make_unique<Server>(std::move(router), options);
        auto started = server_->Start(std::move(*listener));
        ASSERT_TRUE(started) << started.error().Text();
    }

    // The routes shared by most server tests. Their texts and limits are part of what the tests
    // check, so a change here usually means changing expected values further down.
    static Router EchoRouter() {
        Router router;
        router.HandleInline("/healthz", [](Request&, Response& response) {
            response.SetHeader("Content-Type", "text/plain; charset=utf-8");
            response.SetBody("ok\n");
        });
        router.Handle("/echo", [](Request& request, Response& response) {
            // The limit is 1024 bytes; going over it is answered with 413, any other read failure,
            // such as a time-out, with 400.
            auto body = request.ReadBody(1024);
            if (!body) {
                Error(response, Is(body.error(), ErrBodyTooLarge) ? 413 : 400, body.error().Text());
                return;
            }
            response.SetBody(request.Method() + " " + request.Path() + " " +
                             request.QueryValue("q") + " [" + *body + "]");
        });
        router.Handle("/ingest", [](Request& request, Response& response) {
            // The token is checked before the body is touched. The tests of early answers and of
            // "Expect: 100-continue" depend on this order: a refused client must not be asked for
            // its body.
            if (request.Header("Authorization") != "Bearer good") {
                Error(response, 401, "agente no autorizado");
                return;
            }
            // 8 << 20 is 8388608, exactly the length the largest test body declares, so that body
            // just fits.
            auto body = request.ReadBody(8 << 20);
            if (!body) {
                Error(response, 400, "batch inválido");
                return;
            }
            response.SetBody(std::to_string(body->size()));
        });
        router.Handle("/peer", [](Request& request, Response& response) {
            // Builds "address:port|ip|each X-Forwarded-For line;|cookie|tls or plain", so one
            // request shows all that the server passed on about its peer.
            std::string text = request.RemoteAddr() + "|" + request.RemoteIP() + "|";
            for (auto value : request.HeaderValues("X-Forwarded-For")) {
                text.append(value).append(";");
            }
            text.append("|").append(request.Cookie("tv_session").value_or("-"));
            text.append(request.TLS() ? "|tls" : "|plain");
            Cookie cookie;
            cookie.name = "tv_session";
            cookie.value = "new";
            cookie.path = "/";
            response.SetCookie(cookie);
            response.SetBody(text);
        });
        router.Handle("/throw", [](Request&, Response&) { throw std::runtime_error("boom"); });
        router.Handle("/big", [](Request&, Response& response) {
            // 16 MiB is far more than the reset test reads, so the client can leave while most of
            // the answer is still unread.
            response.SetBody(std::string(16 << 20, 'x'));
        });
        return router;
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, AnswersKeepAliveAndPipelinedRequestsOnOneConnection) {
    StartServer(EchoRouter());
    Client client(port_);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(get("/healthz")));
    auto first = client.Read();
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "ok\n");
    EXPECT_EQ(first.headers["content-length"], "3");
    EXPECT_TRUE(first.headers.count("date"));
    EXPECT_FALSE(first.headers.count("connection"));

    // Two requests in one write, the first with a body, answered in order.
    ASSERT_TRUE(
        client.Send("POST /echo?q=uno HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
                    get("/echo?q=dos")));
    // Both answers are read in the order the requests were written, whether or not they arrived in
    // one piece.
    auto second = client.Read();
    auto third = client.Read();
    ASSERT_TRUE(second.ok && third.ok);
    EXPECT_EQ(second.body, "POST /echo uno [hello]");
    EXPECT_EQ(third.body, "GET /echo dos []");

    // HEAD: the length of the body that GET would send, and no body.
    ASSERT_TRUE(client.Send("HEAD /healthz HTTP/1.1\r\nHost: t\r\n\r\n" + get("/healthz")));
    // Without true, Read would wait for three body bytes that HEAD never sends and take them from
    // the following answer.
    auto head = client.Read(true);
    EXPECT_EQ(head.headers["content-length"], "3");
    auto after_head = client.Read();
    EXPECT_EQ(after_head.body, "ok\n");

    // Chunked request body.
    ASSERT_TRUE(
        client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    // The two chunks "abc" and "de" reach the handler joined. The double space is the empty value
    // of q, which this request does not send.
    EXPECT_EQ(client.Read().body, "POST /echo  [abcde]");
}

TEST_F(ServerTest, HttpTenKeepsAliveOnlyWhenAsked) {
    StartServer(EchoRouter());
    Client client(port_);
    // HTTP/1.0 closes by default, so the server has to confirm keep-alive in its answer; the same
    // connection then serves a request that does not ask for it and is closed after it.
    ASSERT_TRUE(client.Send("GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto kept = client.Read();
    EXPECT_EQ(kept.headers["connection"], "keep-alive");
    ASSERT_TRUE(client.Send("GET /healthz HTTP/1.0\r\n\r\n"));
    auto closed = client.Read();
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(closed.headers["connection"], "close");
    EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(ServerTest, PeerHeadersAndCookiesReachTheHandler) {
    StartServer(EchoRouter());
    Client client(port_);
    ASSERT_TRUE(client.Send(get("/peer",
                                "X-Forwarded-For: 1.2.3.4\r\nx-forwarded-for: 5.6.7.8\r\n"
                                "Cookie: tv_session=abc\r\n")));
    auto response = client.Read();
    ASSERT_TRUE(response.ok);
    const std::string body = response.body;
    // Checks the address up to the colon and no further, because the client's port differs from
    // run to run.
    EXPECT_EQ(body.substr(0, 10), "127.0.0.1:");
    EXPECT_NE(body.find("|127.0.0.1|1.2.3.4;5.6.7.8;|abc|plain"), std::string::npos) << body;
    EXPECT_EQ(response.headers["set-cookie"], "tv_session=new; Path=/");
}

TEST_F(ServerTest, RefusesMalformedRequestsAndClosesTheConnection) {
    StartServer(EchoRouter());
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"header over 64 KiB", get("/healthz", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"),
         431},
        {"length and chunked",
         "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400},
        {"two lengths",
         "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         400},
        {"garbage", "HELLO\r\n\r\n", 400},
        {"no host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
        {"two host lines", "GET /healthz HTTP/1.1\r\nHost: t\r\nHost: evil.example\r\n\r\n", 400},
        {"two host lines on HTTP/1.0", "GET /healthz HTTP/1.0\r\nHost: t\r\nhost: t\r\n\r\n", 400},
        {"http/2 preface", "GET /healthz HTTP/2.0\r\nHost: t\r\n\r\n", 505},
        // Framing a proxy in front could read differently: refused, never guessed.
        {"coding that only looks like chunked",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
         "xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400},
        {"identity coding",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n"
         "Content-Length: 3\r\n\r\nabc",
         400},
        {"gzip then chunked",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         400},
        {"codings over two lines",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400},
        {"chunked twice",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         400},
        {"chunked not last",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"transfer coding on HTTP/1.0",
         "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         400},
        {"bare LF request line", "GET /healthz HTTP/1.1\nHost: t\n\n", 400},
        {"bare LF header line", "GET /healthz HTTP/1.1\r\nHost: t\n\r\n", 400},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh connection: after a framing error the server cannot tell where
        // the next request would start, so it answers once and closes.
        Client client(port_);
        ASSERT_TRUE(client.Send(c.request)) << c.name;
        auto response = client.Read();
        ASSERT_TRUE(response.ok) << c.name;
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.headers["connection"], "close") << c.name;
        EXPECT_TRUE(client.ClosedByPeer()) << c.name;
    }
    // A header block just under the limit is fine, and so is chunked in any case.
    Client client(port_);
    // 60 KiB of header value, 61440 bytes, stays under the 64 KiB limit that the 70 KiB case
    // crosses.
    ASSERT_TRUE(client.Send(get("/healthz", "X-Big: " + std::string(60 * 1024, 'a') + "\r\n")));
    EXPECT_EQ(client.Read().status, 200);
    ASSERT_TRUE(
        client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:  Chunked \r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n"));
    // The coding was sent as " Chunked " with extra blanks and a capital, and still has to be
    // understood as chunked.
    EXPECT_EQ(client.Read().body, "POST /echo  [abc]");
}

// Writes each chunk as its size in hexadecimal, the data and a line break, then the empty last
// chunk. With three chunks of 512 the body is "200\r\n", 512 letters and "\r\n", three times, and
// then "0\r\n\r\n".
std::string chunkedPost(std::string_view path, std::size_t chunks, std::size_t chunk_size) {
    std::string request =
        "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    // Chunk sizes are hexadecimal: 50 is written as 32 and 200 as c8.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk_size);
    for (std::size_t index = 0; index < chunks; ++index) {
        request += size + std::string(chunk_size, 'c') + "\r\n";
    }
    return request + "0\r\n\r\n";
}

TEST_F(ServerTest, BodyOverTheHandlersLimitIsAnErrorValue) {
    Router router = EchoRouter();
    // Reads ahead less than its handler asks for.
    router.Handle(
        "/short",
        [](Request& request, Response& response) {
            // The handler allows 1024 bytes while its route is registered with a read-ahead of
            // 100, so a body between the two must be completed during this call.
            auto body = request.ReadBody(1024);
            response.SetStatus(body ? 200 : 413);
            response.SetBody(body ? std::to_string(body->size()) : body.error().Text());
        },
        100);
    StartServer(std::move(router));
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string body;
    };
    // The chunked bodies sit on either side of the handler's 1024: three chunks of 512 make 1536
    // and fail, four of 200 make 800 and pass. The "/short" texts have no final newline because
    // that handler uses SetBody instead of Error.
    const std::vector<Case> cases = {
        {"declared length",
         "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b'),
         413, "http: request body too large\n"},
        // Chunked: the limit is only seen while reading.
        {"chunked", chunkedPost("/echo", 3, 512), 413, "http: request body too large\n"},
        {"chunked past the read-ahead", chunkedPost("/short", 3, 512), 413,
         "http: request body too large"},
        {"chunked past the read-ahead, within the handler's limit", chunkedPost("/short", 4, 200),
         200, "800"},
        {"declared past the read-ahead, within the handler's limit",
         "POST /short HTTP/1.1\r\nHost: t\r\nContent-Length: 900\r\n\r\n" + std::string(900, 'b'),
         200, "900"},
    };
    for (const auto& c : cases) {
        Client client(port_);
        ASSERT_TRUE(client.Send(c.request)) << c.name;
        auto response = client.Read();
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
    }
    // A body that arrives in pieces past the read-ahead: the rest is read for the handler.
    Client client(port_);
    // The head takes 61 bytes and each chunk 56, so cutting at 150 falls inside the second chunk,
    // after 79 body bytes. That is still under the read-ahead of 100, and the second part carries
    // the body past it.
    ASSERT_TRUE(client.Send(chunkedPost("/short", 3, 50).substr(0, 150)));
    // Gives the server time to take in the first part, so the two sends are not read as one.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(client.Send(chunkedPost("/short", 3, 50).substr(150)));
    EXPECT_EQ(client.Read().body, "150");
}

TEST_F(ServerTest, SlowBodiesAreReadWithoutHoldingWorkers) {
    std::atomic<int> entered{0};
    Router router = EchoRouter();
    router.Handle("/count", [&](Request& request, Response& response) {
        // Counts handler entries, not requests sent; the checks below use it to show that a
        // request waits outside the handler until its body is complete.
        ++entered;
        auto body = request.ReadBody(1024);
        response.SetBody(body ? *body : body.error().Text());
    });
    // An inline handler gets a body read ahead too.
    router.HandleInline("/inline", [](Request& request, Response& response) {
        auto body = request.ReadBody(1024);
        response.SetBody(body ? "inline " + *body : body.error().Text());
    });
    ServerOptions options;
    // Two workers against 21 unfinished bodies: if a pending body held a worker, the quick
    // requests further down could not be answered.
    options.max_workers = 2;
    StartServer(std::move(router), options);

    std::vector<std::unique_ptr<Client>> slow;
    for (int index = 0; index < 20; ++index) {
        slow.push_back(std::make_unique<Client>(port_));
        // Each client declares six bytes and sends three, which leaves the server waiting for the
        // rest.
        ASSERT_TRUE(
            slow.back()->Send("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabc"));
    }
    Client chunked(port_);
    // The same situation with chunks: the last chunk is held back, so the body has no known end
    // yet.
    ASSERT_TRUE(chunked.Send(
        "POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"));
    // Both workers would be taken by now if bodies were read on them.
    for (const char* path : {"/echo", "/echo", "/echo"}) {
        Client fast(port_);
        ASSERT_TRUE(fast.Send("POST " + std::string(path) +
                              " HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok"));
        auto response = fast.Read();
        ASSERT_TRUE(response.ok);
        EXPECT_EQ(response.body, "POST /echo  [ok]");
    }
    EXPECT_EQ(entered, 0);  // no handler has seen a request whose body is still coming

    ASSERT_TRUE(slow[0]->Send("def"));
    EXPECT_EQ(slow[0]->Read().body, "abcdef");
    ASSERT_TRUE(chunked.Send("2\r\nde\r\n0\r\n\r\n"));
    EXPECT_EQ(chunked.Read().body, "abcde");
    // One for the completed fixed-length body and one for the chunked one. The other 19 are still
    // waiting, and "/echo" does not count.
    EXPECT_EQ(entered, 2);

    Client in_line(port_);
    ASSERT_TRUE(in_line.Send("POST /inline HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nab"));
    // The last body byte comes in a separate send, so the inline handler has to wait for it just
    // as the others do.
    ASSERT_TRUE(in_line.Send("c"));
    EXPECT_EQ(in_line.Read().body, "inline abc");
}

TEST_F(ServerTest, AnswersBeforeTheBodyArrives) {
    StartServer(EchoRouter());
    Client client(port_);
    // Announce 8 MiB and send only the head: the wrong token is refused at once.
    ASSERT_TRUE(
        client.Send("POST /ingest HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer bad\r\n"
                    "Content-Length: 8388608\r\n\r\n" +
                    std::string(1000, '{')));
    const auto start = std::chrono::steady_clock::now();
    auto response = client.Read();
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, "agente no autorizado\n");
    // The connection cannot be kept, as more than 8 MB of the announced body were never sent and
    // the next request could not be told from them.
    EXPECT_EQ(response.headers["connection"], "close");
    // The bound lies well below the client's own five second receive limit, so a server that
    // waited for the body would be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // The good token reads the whole 8 MiB.
    Client good(port_);
    ASSERT_TRUE(
        good.Send("POST /ingest HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer good\r\n"
                  "Content-Length: 8388608\r\n\r\n" +
                  std::string(8 << 20, 'x')));
    auto accepted = good.Read();
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, "8388608");

    // A small unread body is drained and the connection kept.
    ASSERT_TRUE(good.Send("POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nabcd" +
                          get("/healthz")));
    // If the four unread bytes were left in the stream, the next request line would read "abcdGET
    // /healthz"; the second correct answer shows they were removed.
    EXPECT_EQ(good.Read().body, "ok\n");
    EXPECT_EQ(good.Read().body, "ok\n");
}

TEST_F(ServerTest, BodiesPastTheMemoryCapAreLeftToTheirHandlers) {
    std::atomic<int> entered{0};
    Router router;
    router.Handle("/count", [&](Request& request, Response& response) {
        ++entered;
        auto body = request.ReadBody(1024);
        response.SetBody(body ? *body : body.error().Text());
    });
    ServerOptions options;
    // The cap is shared by all bodies read ahead. Each client below sends 80 of its 200 bytes: one
    // such part fits under 100, two together make 160.
    options.max_read_ahead_bytes = 100;
    StartServer(std::move(router), options);
    const std::string head = "POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 200\r\n\r\n";
    Client first(port_);
    ASSERT_TRUE(first.Send(head + std::string(80, 'a')));
    // Makes sure the first body is taken in before the second arrives; the other way round, the
    // wrong request could be the one that passes the cap.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(entered, 0);
    // Together the two bodies would pass the cap: the second goes to its handler unread.
    Client second(port_);
    ASSERT_TRUE(second.Send(head + std::string(80, 'b')));
    // Polls with a deadline because the handler starts on another thread at no fixed moment; a
    // server that never starts it fails the check after the loop.
    for (const auto give_up = std::chrono::steady_clock::now() + 5s;
         entered == 0 && std::chrono::steady_clock::now() < give_up;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(entered, 1);
    // 80 bytes were sent and 200 declared, so 120 complete the body. The handler already waiting
    // in ReadBody must return both parts joined.
    ASSERT_TRUE(second.Send(std::string(120, 'b')));
    EXPECT_EQ(second.Read().body, std::string(200, 'b'));
    // The first body, too, grows past the cap when it is completed, and must still reach its
    // handler whole.
    ASSERT_TRUE(first.Send(std::string(120, 'a')));
    EXPECT_EQ(first.Read().body, std::string(200, 'a'));
}

TEST_F(ServerTest, ExpectContinueIsSentOnlyForABodyThatWillBeRead) {
    StartServer(EchoRouter());
    Client client(port_);
    ASSERT_TRUE(
        client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
                    "Expect: 100-continue\r\n\r\n"));
    // The interim answer comes before any body byte is sent. Read gives it no body, so the final
    // answer stays separate.
    auto interim = client.Read();
    ASSERT_TRUE(interim.ok);
    EXPECT_EQ(interim.status, 100);
    ASSERT_TRUE(client.Send("abc"));
    EXPECT_EQ(client.Read().body, "POST /echo  [abc]");

    // Past the read-ahead, the body is asked for only when the handler reads it.
    Client refused(port_);
    ASSERT_TRUE(
        refused.Send("POST /ingest HTTP/1.1\r\nHost: t\r\nContent-Length: 3000000\r\n"
                     "Expect: 100-continue\r\n\r\n"));
    auto response = refused.Read();
    EXPECT_EQ(response.status, 401);  // no 100 first: the body is never asked for
    Client accepted(port_);
    ASSERT_TRUE(
        accepted.Send("POST /ingest HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer good\r\n"
                      "Content-Length: 3000000\r\nExpect: 100-continue\r\n\r\n"));
    // Here the token is good, so the handler goes on to ReadBody, and that is what asks the client
    // to send.
    EXPECT_EQ(accepted.Read().status, 100);
    ASSERT_TRUE(accepted.Send(std::string(3000000, 'x')));
    EXPECT_EQ(accepted.Read().body, "3000000");
}

TEST_F(ServerTest, HandlerExceptionAnswers500AndTheServerGoesOn) {
    StartServer(EchoRouter());
    Client client(port_);
    // Both requests go out together, so the second answer shows that an exception costs the client
    // neither its connection nor the request queued behind.
    ASSERT_TRUE(client.Send(get("/throw") + get("/healthz")));
    auto failed = client.Read();
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(client.Read().body, "ok\n");
}

TEST_F(ServerTest, ClientResetMidAnswerDoesNotHurtTheServer) {
    StartServer(EchoRouter());
    for (int round = 0; round < 5; ++round) {
        Client client(port_);
        ASSERT_TRUE(client.Send(get("/big")));
        char some[1024];
        // Waits for the first bytes of the answer, so the reset hits a response that is being
        // written and not one yet to start.
        ASSERT_GT(::recv(client.Fd(), some, sizeof some, 0), 0);
        client.Reset();
    }
    Client client(port_);
    ASSERT_TRUE(client.Send(get("/healthz")));
    EXPECT_EQ(client.Read().status, 200);
}

TEST_F(ServerTest, HeaderAndIdleTimeOutsCloseTheConnection) {
    ServerOptions options;
    options.read_header_timeout = 300ms;
    options.idle_timeout = 600ms;
    StartServer(EchoRouter(), options);

    Client slow(port_);
    ASSERT_TRUE(slow.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n"));  // headers never finish
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.ClosedByPeer());
    const auto waited = std::chrono::steady_clock::now() - start;
    // The limit is 300 ms; the check allows 250 because the clock here starts after the send, when
    // the server may already be counting.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);

    // A keep-alive connection may wait longer than the header time-out between requests.
    Client idle(port_);
    ASSERT_TRUE(idle.Send(get("/healthz")));
    ASSERT_EQ(idle.Read().status, 200);
    // 400 ms lies between the header limit of 300 and the idle limit of 600: the connection
    // survives only if the idle limit governs the gap between requests.
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(idle.Send(get("/healthz")));
    ASSERT_EQ(idle.Read().status, 200);
    const auto idle_start = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle.ClosedByPeer());
    // 600 ms less some slack, since the server's idle period may begin before this thread has read
    // the answer.
    EXPECT_GE(std::chrono::steady_clock::now() - idle_start, 500ms);
}

TEST_F(ServerTest, BodyReadTimeOutIsAnErrorTheHandlerCanAnswer) {
    ServerOptions options;
    options.read_timeout = 400ms;
    StartServer(EchoRouter(), options);
    Client client(port_);
    // Three of ten declared bytes, and then silence. The read must end with an error that the
    // handler can still answer on the open connection.
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
    auto response = client.Read();
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, "http: read body: i/o timeout\n");
}

TEST_F(ServerTest, ContextIsCancelledWhenTheClientGoesAway) {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> entered{false};
    Router router;
    router.Handle("/wait", [&](Request& request, Response&) {
        entered = true;
        // Lets the handler end by itself even if cancellation never comes, so a failure shows up
        // as a false flag and not as a stuck server.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!request.Ctx().Done() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        cancelled = request.Ctx().Done();
    });
    StartServer(std::move(router));
    // Without a body, and with one that was read before the handler started.
    for (const std::string& request : std::vector<std::string>{
             get("/wait"), "POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok"}) {
        // Both flags carry over from the previous round and must be cleared before the next
        // request is sent.
        entered = false;
        cancelled = false;
        {
            // The inner scope is the disconnect: the client's destructor closes the socket at its
            // end. It first waits for the handler to enter, so that the cancellation happens while
            // the handler is running.
            Client client(port_);
            ASSERT_TRUE(client.Send(request));
            while (!entered) {
                std::this_thread::sleep_for(5ms);
            }
        }
        const auto give_up = std::chrono::steady_clock::now() + 3s;
        while (!cancelled && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(cancelled) << request;
    }
}

TEST_F(ServerTest, ContextEndsAfterTheHandlerTimeOut) {
    Router router;
    router.Handle("/wait", [&](Request& request, Response& response) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!request.Ctx().Done() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        // The time-out does not stop the handler by force: it ends the context, and the handler
        // notices and writes the answer itself, which still reaches the client.
        Error(response, 500, request.Ctx().Done() ? "gave up" : "waited");
    });
    ServerOptions options;
    options.handler_timeout = 200ms;
    StartServer(std::move(router), options);
    Client client(port_);
    ASSERT_TRUE(client.Send(get("/wait")));
    auto response = client.Read();
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "gave up\n");
}

TEST_F(ServerTest, SlowHandlersDoNotHoldBackCheapOnes) {
    std::atomic<int> running{0};
    Router router = EchoRouter();
    router.Handle("/slow", [&](Request&, Response&) {
        ++running;
        std::this_thread::sleep_for(1500ms);
    });
    StartServer(std::move(router));
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(slow.back()->Send(get("/slow")));
    }
    // The measurement starts once all eight handlers are inside their sleep; any earlier, the
    // quick request could simply overtake them.
    while (running < 8) {
        std::this_thread::sleep_for(5ms);
    }
    const auto start = std::chrono::steady_clock::now();
    Client cheap(port_);
    ASSERT_TRUE(cheap.Send(get("/echo")));
    EXPECT_EQ(cheap.Read().status, 200);
    // The slow handlers sleep for 1500 ms, so an answer within 500 ms cannot have waited for one
    // of them to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(ServerTest, ScreenAnswersOnTheIOThreadOrLeavesTheRequestToTheHandler) {
    using Seen = std::pair<std::string, std::thread::id>;
    // Guards seen, which is appended to on the server's threads and read by the test.
    std::mutex mu;
    std::vector<Seen> seen;
    const auto note = [&](std::string step) {
        std::lock_guard lock(mu);
        seen.emplace_back(std::move(step), std::this_thread::get_id());
    };
    Router router;
    router.HandleInline("/inline", [&](Request&, Response&) { note("inline"); });
    router.HandleScreened(
        "/screened",
        [&](Request& request, Response& response) {
            note("screen");
            // False when the body went past the read-ahead cap. Screening runs on the I/O thread
            // and must not wait there for the rest, so it leaves the request to the handler.
            if (!request.BodyAtHand()) {
                return false;
            }
            auto body = request.ReadBody(1024);
            if (*body == "throw") {
                throw std::runtime_error("boom");
            }
            if (*body == "refuse") {
                Error(response, 429, "refused");
                // True means the response is ready and the handler is skipped; false hands the
                // request on.
                return true;
            }
            // ReadBody has consumed the body here, and a second read would give an empty text, so
            // the handler receives it as an attachment.
            request.Attach<std::string>(std::make_shared<const std::string>(*body));
            return false;
        },
        [&](Request& request, Response& response) {
            note("handler");
            const std::string* screened = request.Attached<std::string>();
            response.SetBody(screened != nullptr ? "screened " + *screened
                                                 : "read " + *request.ReadBody(1024));
        });
    ServerOptions options;
    // With a single I/O thread one thread id stands for all I/O work, which the last loop compares
    // against.
    options.io_threads = 1;
    options.max_read_ahead_bytes = 100;
    StartServer(std::move(router), options);
    const auto post = [](std::string_view body) {
        return "POST /screened HTTP/1.1\r\nHost: t\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    };
    const auto steps = [&] {
        std::lock_guard lock(mu);
        std::vector<std::string> names;
        for (const auto& [step, thread] : seen) {
            names.push_back(step);
        }
        return names;
    };

    Client client(port_);
    ASSERT_TRUE(client.Send(get("/inline") + post("refuse")));
    EXPECT_EQ(client.Read().status, 200);
    auto refused = client.Read();
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, "refused\n");
    ASSERT_TRUE(client.Send(post("pass")));
    EXPECT_EQ(client.Read().body, "screened pass");
    ASSERT_TRUE(client.Send(post("throw")));
    EXPECT_EQ(client.Read().status, 500);
    // Past the cap on bodies read ahead, the rest of the body is left for the handler to read.
    const std::string large = post(std::string(200, 'x'));
    // Holds back 50 of the 200 body bytes. The 150 sent already exceed the cap of 100, so
    // screening happens before the body is complete.
    ASSERT_TRUE(client.Send(large.substr(0, large.size() - 50)));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(client.Send(large.substr(large.size() - 50)));
    EXPECT_EQ(client.Read().body, "read " + std::string(200, 'x'));

    // In order: the inline request, "refuse" with its screen alone, "pass" with screen and
    // handler, "throw" with its screen alone, and the large body with screen and handler.
    EXPECT_EQ(steps(), (std::vector<std::string>{"inline", "screen", "screen", "handler", "screen",
                                                 "screen", "handler"}));
    // Taken only after steps() has returned: that call locks the same mutex, which is not
    // recursive.
    std::lock_guard lock(mu);
    const std::thread::id io_thread = seen[0].second;
    for (const auto& [step, thread] : seen) {
        // Inline handlers and screens must have run on the I/O thread, full handlers on another
        // one.
        EXPECT_EQ(thread == io_thread, step != "handler") << step;
    }
}

TEST_F(ServerTest, ShutdownWaitsForRequestsUpToTheDeadline) {
    std::atomic<bool> entered{false};
    Router router = EchoRouter();
    router.Handle("/slow", [&](Request&, Response& response) {
        entered = true;
        std::this_thread::sleep_for(800ms);
        response.SetBody("late");
    });
    StartServer(std::move(router));

    Client idle(port_);
    ASSERT_TRUE(idle.Send(get("/healthz")));
    ASSERT_EQ(idle.Read().status, 200);
    Client busy(port_);
    ASSERT_TRUE(busy.Send(get("/slow")));
    while (!entered) {
        std::this_thread::sleep_for(5ms);
    }
    // The handler sleeps for 800 ms, so 100 ms has to run out, and the error must be recognisable
    // by its identity.
    const auto status = server_->Shutdown(100ms);
    ASSERT_FALSE(status);
    EXPECT_TRUE(Is(status.error(), ErrDeadlineExceeded));
    EXPECT_TRUE(idle.ClosedByPeer());  // idle keep-alive connections are closed at once
    // No new connections are accepted.
    Client late(port_);
    // Any of three outcomes counts as refused, depending on how far the connection got: no
    // connection, a failed send, or a close without an answer.
    EXPECT_TRUE(!late.Connected() || !late.Send(get("/healthz")) || late.ClosedByPeer());
}

TEST_F(ServerTest, ShutdownLetsARunningRequestFinish) {
    std::atomic<bool> entered{false};
    Router router = EchoRouter();
    router.Handle("/slow", [&](Request&, Response& response) {
        entered = true;
        std::this_thread::sleep_for(300ms);
        response.SetBody("done");
    });
    StartServer(std::move(router));
    Client busy(port_);
    ASSERT_TRUE(busy.Send(get("/slow")));
    while (!entered) {
        std::this_thread::sleep_for(5ms);
    }
    // Reads on a second thread because Shutdown blocks this one; the answer has to arrive while
    // the server is closing down and must announce that the connection ends.
    std::thread answer([&] {
        auto response = busy.Read();
        EXPECT_EQ(response.body, "done");
        EXPECT_EQ(response.headers["connection"], "close");
    });
    EXPECT_TRUE(server_->Shutdown(2s));
    // Joined before busy leaves the scope, since the thread uses it by reference, and destroying a
    // thread that was not joined would end the process.
    answer.join();
}

TEST_F(ServerTest, ShutdownWithNothingRunningIsClean) {
    StartServer(EchoRouter());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server_->Shutdown(1s));
    // Half the deadline it was given: Shutdown has to return as soon as nothing is left to wait
    // for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

// ---- Compression ----

TEST(Compression, AcceptEncodingWeights) {
    // Each entry of lines stands for one Accept-Encoding header line, so the value may be spread
    // over several lines or be missing altogether.
    struct Case {
        std::vector<std::string_view> lines;
        bool gzip;
    };
    const std::vector<Case> cases = {
        {{"gzip"}, true},
        {{"gzip, deflate, br"}, true},
        {{"deflate", "GZIP"}, true},
        {{"x-gzip"}, true},
        {{"gzip;q=0.5"}, true},
        {{"gzip; Q=0.001"}, true},
        {{"gzip;q=0"}, false},
        {{"gzip;q=0.000"}, false},
        {{"gzip;q=0, *"}, false},  // refused by name, whatever "*" says
        {{"*"}, true},
        {{"br;q=1, *;q=0.1"}, true},
        {{"*;q=0"}, false},
        {{"gzip;q=2"}, false},  // not a qvalue: the element is ignored
        {{"gzip;q=0.5x"}, false},
        {{"identity"}, false},
        {{"deflate, br"}, false},
        {{}, false},
        {{""}, false},
    };
    for (const auto& c : cases) {
        std::string text;
        for (auto line : c.lines) {
            text.append(line).append(" | ");
        }
        EXPECT_EQ(AcceptsGzip(c.lines), c.gzip) << text;
    }
}

TEST_F(ServerTest, TextAnswersAreGzippedWhenTheClientAcceptsIt) {
    std::string json = "[";
    for (int index = 0; index < 300; ++index) {
        json += "{\"stream\":\"Canal " + std::to_string(index) + "\",\"health\":\"OK\"},";
    }
    // Every record ends with a comma, so a last empty object closes the array as valid JSON.
    json += "{}]";
    // Digits in no order compress to under half: the output buffer has to grow on the way.
    std::string large;
    // Ten equally likely digits need about 3.3 of their 8 bits, so the gzip form is some 42% of
    // the text, while Gzip's output buffer starts at a quarter. The unsigned arithmetic wraps
    // around by definition, so the text is the same on each run.
    for (std::uint32_t seed = 1; large.size() < (3 << 20);) {
        seed = seed * 1664525 + 1013904223;
        // Uses the upper bits because the low bits of such a generator repeat in short cycles,
        // which would compress too well.
        large.push_back(static_cast<char>('0' + (seed >> 16) % 10));
    }
    const std::string font(4000, 'f');
    // Exactly 1024 bytes, the largest body that is still sent as it is, since the check is "up to
    // and including".
    const std::string small = json.substr(0, kMinCompressedBody);
    Router router;
    // Each handler keeps its own copies of type, body, status and Vary. The router is used by
    // reference, so all calls have to come before it is moved into StartServer.
    const auto serve = [&router](std::string path, std::string type, const std::string& body,
                                 int status = 200, std::string vary = "") {
        router.Handle(path, [type, body, status, vary](Request&, Response& response) {
            response.SetStatus(status);
            response.SetHeader("Content-Type", type);
            if (!vary.empty()) {
                response.SetHeader("Vary", vary);
            }
            response.SetBody(body);
        });
    };
    serve("/json", "application/json", json);
    serve("/manifest", "application/manifest+json; charset=utf-8", json);
    serve("/csv", "text/csv; charset=utf-8", json);
    // Two things at once: the media type has to match whatever its case, and an existing Vary must
    // be extended to "Cookie, Accept-Encoding", not replaced.
    serve("/html", "Text/HTML; charset=utf-8", json, 200, "Cookie");
    serve("/small", "application/json", small);
    serve("/large", "application/json", large);
    serve("/font", "font/woff2", font);
    serve("/png", "image/png", font);
    serve("/plain", "text/plain; charset=utf-8", json);
    serve("/error", "application/json", json, 500);
    serve("/none", "application/json", "", 204);
    StartServer(std::move(router));

    struct Case {
        std::string path;
        std::string method;
        std::string accept;
        bool gzip;
        std::string vary;  // expected Vary, empty for none
    };
    const std::vector<Case> cases = {
        {"/json", "GET", "gzip, deflate, br", true, "Accept-Encoding"},
        {"/manifest", "GET", "gzip", true, "Accept-Encoding"},
        {"/csv", "GET", "gzip", true, "Accept-Encoding"},
        {"/html", "GET", "gzip", true, "Cookie, Accept-Encoding"},
        {"/error", "GET", "gzip", true, "Accept-Encoding"},
        {"/large", "GET", "gzip", true, "Accept-Encoding"},
        {"/json", "GET", "gzip;q=0", false, "Accept-Encoding"},
        {"/json", "GET", "", false, "Accept-Encoding"},
        {"/json", "HEAD", "gzip", false, "Accept-Encoding"},
        {"/small", "GET", "gzip", false, "Accept-Encoding"},  // 1 KB exactly: not worth it
        {"/font", "GET", "gzip", false, ""},
        {"/png", "GET", "gzip", false, ""},
        {"/plain", "GET", "gzip", false, ""},
        {"/none", "GET", "gzip", false, ""},
    };
    for (const auto& c : cases) {
        const std::string name = c.method + " " + c.path + " (" + c.accept + ")";
        Client client(port_);
        std::string request = c.method + " " + c.path + " HTTP/1.1\r\nHost: t\r\n";
        if (!c.accept.empty()) {
            request += "Accept-Encoding: " + c.accept + "\r\n";
        }
        // A second request on the connection shows the first answer's length was right.
        ASSERT_TRUE(client.Send(request + "\r\n" + get("/font"))) << name;
        auto response = client.Read(c.method == "HEAD");
        ASSERT_TRUE(response.ok) << name;
        auto after = client.Read();
        // The follow-up request asks for a font, whose type is not compressed, so its body can be
        // compared as it is.
        EXPECT_EQ(after.body, font) << name;
        EXPECT_EQ(
            response.headers.count("content-encoding") ? response.headers["content-encoding"] : "",
            c.gzip ? "gzip" : "")
            << name;
        EXPECT_EQ(response.headers.count("vary") ? response.headers["vary"] : "", c.vary) << name;
        if (c.gzip) {
            const std::string& want = c.path == "/large" ? large : json;
            // 60% leaves room for the digits, which shrink the least of the bodies compared here.
            EXPECT_LT(response.body.size(), want.size() * 6 / 10) << name;
            // Compared inside EXPECT_TRUE, so a failure prints the case name and not megabytes of
            // text.
            EXPECT_TRUE(testsupport::Gunzip(response.body) == want) << name;
        } else if (c.method == "HEAD") {
            // For HEAD the body is not compressed, so the length announced is that of the plain
            // JSON even though the client accepts gzip.
            EXPECT_EQ(response.headers["content-length"], std::to_string(json.size())) << name;
        }
    }
}

// The streamed form gives back exactly what was written, however it was cut and at whatever
// level: nothing, a body far larger than the input buffer in uneven pieces, and the same body in
// one piece.
TEST(Compression, GzipStreamRoundTrips) {
    std::string large;
    // Each record has eight bytes, so the text ends at 3158080 bytes: 48 full buffers of 65536 and
    // 12352 bytes left over, which only Finish can deflate.
    for (std::uint32_t seed = 7; large.size() < (3 << 20) + 12345;) {
        seed = seed * 1664525 + 1013904223;
        large.append("{\"n\":").push_back(static_cast<char>('0' + (seed >> 16) % 10));
        large.append("},");
    }
    struct Case {
        std::string name;
        std::string body;
        // Must not be empty when the body is not, as the loop below takes its last entry once the
        // others are used up; a last entry of zero would never finish.
        std::vector<std::size_t> pieces;  // sizes written in turn, the last one repeated
        int level = GzipStream::kDefaultLevel;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"one byte", "x", {1}},
        {"uneven pieces", large, {1, 7, 65535, 2, 200000, 65536, 311}},
        {"one piece", large, {large.size()}},
        {"uneven pieces, level 3", large, {3000, 70000}, 3},
        {"empty, level 1", "", {}, 1},
    };
    for (const Case& c : cases) {
        GzipStream stream(c.level);
        std::string_view rest = c.body;
        // The sizes cross the buffer edge unevenly. After pieces of 1 and 7 the buffer holds 8
        // bytes; of the next 65535, 65528 fill it and 7 are left to start the following one.
        for (std::size_t turn = 0; !rest.empty(); ++turn) {
            const std::size_t size =
                std::min(rest.size(), c.pieces[std::min(turn, c.pieces.size() - 1)]);
            stream.Write(rest.substr(0, size));
            rest.remove_prefix(size);
        }
        const auto gzipped = stream.Finish();
        ASSERT_TRUE(gzipped) << c.name;
        EXPECT_TRUE(testsupport::Gunzip(*gzipped) == c.body) << c.name;
        // Tiny bodies are left out: the gzip header and trailer alone are larger than the one byte
        // of the second case.
        if (c.body.size() > 1000) {
            EXPECT_LT(gzipped->size(), c.body.size() / 3) << c.name;
        }
    }
}

// An answer its handler has gzipped already goes out as it is, marked for caches all the same.
TEST_F(ServerTest, AnAnswerGzippedByItsHandlerIsNotCompressedAgain) {
    // 5002 bytes of JSON for a client that accepts gzip would normally be compressed; the
    // Content-Encoding set by the handler is the one thing that prevents it here.
    const std::string json = "[" + std::string(5000, '1') + "]";
    Router router;
    router.Handle("/pre", [&json](Request&, Response& response) {
        GzipStream stream;
        stream.Write(json);
        response.SetHeader("Content-Type", "application/json; charset=utf-8");
        response.SetHeader("Content-Encoding", "gzip");
        response.SetBody(stream.Finish().value_or(""));
    });
    StartServer(std::move(router));
    Client client(port_);
    ASSERT_TRUE(client.Send("GET /pre HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n"));
    auto response = client.Read();
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(response.headers["content-encoding"], "gzip");
    EXPECT_EQ(response.headers["vary"], "Accept-Encoding");
    // One decompression has to give the JSON back; had the answer been compressed twice, the
    // result would still be gzip data.
    EXPECT_TRUE(testsupport::Gunzip(response.body) == json);
}

// ---- TLS ----

class TLSTest : public ServerTest {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running at the same time out of each
        // other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("http_test_tls_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // Makes a self-signed certificate valid for one day with an unencrypted key, so that no
        // passphrase is asked for. It needs the openssl program on the path.
        const std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
            (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() +
            " >/dev/null 2>&1";
        // A fatal failure here makes gtest skip the test body, while TearDown still runs and
        // removes the directory.
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_F(TLSTest, RoundTripOverTLS) {
    auto listener = Listener::Open("127.0.0.1:0");
    ASSERT_TRUE(listener);
    port_ = listener->Port();
    server_ = std::make_unique<Server>(EchoRouter());
    auto started = server_->StartTLS(std::move(*listener), (dir_ / "cert.pem").string(),
                                     (dir_ / "key.pem").string());
    ASSERT_TRUE(started) << started.error().Text();

    Client tcp(port_);
    ASSERT_TRUE(tcp.Connected());
    // An OpenSSL client context does not verify the peer unless told to, so the self-signed
    // certificate is accepted without further set-up.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
    // Declared after the context and the socket, so it is destroyed before both. SSL_set_fd leaves
    // the descriptor in the client's ownership.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
    SSL_set_fd(ssl.get(), tcp.Fd());
    ASSERT_EQ(SSL_connect(ssl.get()), 1);
    const std::string request = get("/peer") + get("/healthz");
    ASSERT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    std::string received;
    char chunk[4096];
    // A TLS read returns at most one record, so the two answers are gathered until the body of the
    // second, "ok\n", has arrived.
    while (received.find("ok\n") == std::string::npos) {
        const int size = SSL_read(ssl.get(), chunk, sizeof chunk);
        ASSERT_GT(size, 0);
        received.append(chunk, static_cast<std::size_t>(size));
    }
    EXPECT_EQ(received.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(received.find("|tls"), std::string::npos);
}

// What a client may negotiate: TLS 1.2 only with ECDHE and an AEAD cipher, TLS 1.3 as it comes.
// Static RSA key exchange (no forward secrecy), CBC suites and older protocol versions are refused.
TEST_F(TLSTest, OffersOnlyForwardSecretAEADSuites) {
    auto listener = Listener::Open("127.0.0.1:0");
    ASSERT_TRUE(listener);
    port_ = listener->Port();
    server_ = std::make_unique<Server>(EchoRouter());
    ASSERT_TRUE(server_->StartTLS(std::move(*listener), (dir_ / "cert.pem").string(),
                                  (dir_ / "key.pem").string()));

    // Each row describes what the client offers; negotiated is either the exact suite that must
    // result or null when the handshake has to fail.
    struct Case {
        std::string_view name;
        int version;             // the only protocol version the client speaks
        const char* ciphers;     // the client's TLS 1.2 list, in its order of preference
        const char* negotiated;  // the suite the server picks; null when refused
    };
    const Case cases[] = {
        {"static RSA with CBC", TLS1_2_VERSION, "AES128-SHA:AES256-SHA256", nullptr},
        {"static RSA with GCM", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384", nullptr},
        {"ECDHE with CBC", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", nullptr},
        {"TLS 1.1", TLS1_1_VERSION, "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", nullptr},
        {"ECDHE with GCM", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384",
         "ECDHE-RSA-AES256-GCM-SHA384"},
        // The client's order is not followed: the server's first choice wins.
        {"server's order", TLS1_2_VERSION,
         "ECDHE-RSA-CHACHA20-POLY1305:AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"TLS 1.3", TLS1_3_VERSION, "DEFAULT", "TLS_AES_256_GCM_SHA384"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client tcp(port_);
        ASSERT_TRUE(tcp.Connected());
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                  &SSL_CTX_free);
        // The same value as minimum and maximum pins the client to one protocol version, so it
        // cannot fall back to another that the server accepts.
        SSL_CTX_set_min_proto_version(context.get(), c.version);
        SSL_CTX_set_max_proto_version(context.get(), c.version);
        // This list governs TLS 1.2 and older; TLS 1.3 suites are configured separately, so the
        // last row passes a list that merely has to be valid.
        ASSERT_EQ(SSL_CTX_set_cipher_list(context.get(), c.ciphers), 1);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
        SSL_set_fd(ssl.get(), tcp.Fd());
        const bool connected = SSL_connect(ssl.get()) == 1;
        // The server refuses during the handshake, so there is no session to send a request on.
        if (c.negotiated == nullptr) {
            EXPECT_FALSE(connected);
            continue;
        }
        ASSERT_TRUE(connected);
        EXPECT_STREQ(SSL_get_cipher_name(ssl.get()), c.negotiated);
        const std::string request = get("/healthz");
        ASSERT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())),
                  static_cast<int>(request.size()));
        char chunk[64];
        ASSERT_GT(SSL_read(ssl.get(), chunk, sizeof chunk), 0);
        EXPECT_EQ(std::string_view(chunk, 15), "HTTP/1.1 200 OK");
    }
}

TEST_F(TLSTest, UnreadableCertificateIsReportedAtStart) {
    auto listener = Listener::Open("127.0.0.1:0");
    ASSERT_TRUE(listener);
    Server server(EchoRouter());
    // Loading takes place inside StartTLS, and the error text has to name the file so that an
    // operator can see which one could not be read.
    auto started = server.StartTLS(std::move(*listener), (dir_ / "missing.pem").string(),
                                   (dir_ / "key.pem").string());
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().Text().find("missing.pem"), std::string::npos)
        << started.error().Text();

    // The first listener was moved into the failed start, so the second attempt needs one of its
    // own.
    auto again = Listener::Open("127.0.0.1:0");
    ASSERT_TRUE(again);
    Server mismatched(EchoRouter());
    // The certificate's own file is not a key.
    auto wrong = mismatched.StartTLS(std::move(*again), (dir_ / "cert.pem").string(),
                                     (dir_ / "cert.pem").string());
    EXPECT_FALSE(wrong);
}

}  // namespace
}  // namespace telvora::platform::http
