#include "internal/audit/trusted_proxies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/http/request.h"

namespace telvora::audit {
namespace {

TrustedProxies mustParse(std::string_view text) {
    platform::Result<TrustedProxies> proxies = ParseTrustedProxies(text);
    EXPECT_TRUE(proxies.ok()) << text << ": " << proxies.error().Text();
    return proxies ? *proxies : TrustedProxies{};
}

TEST(ParseTrustedProxiesTest, ValidLists) {
    struct Case {
        std::string_view text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"off", {}},
        {" off ", {}},
        {"10.0.0.1", {"10.0.0.1/32"}},
        {"::1", {"::1/128"}},
        {" 10.0.0.0/8 , ,192.168.1.7/24,", {"10.0.0.0/8", "192.168.1.0/24"}},
        {"2001:db8::1/32", {"2001:db8::/32"}},
        {"10.1.2.3/0", {"0.0.0.0/0"}},
        {"172.16.5.4/12", {"172.16.0.0/12"}},
        {"10.0.0.255/31", {"10.0.0.254/31"}},
        {"::ffff:10.0.0.1", {"10.0.0.1/32"}},
        {"::ffff:10.9.8.7/104", {"10.0.0.0/8"}},
        {"fe80::1%eth0", {"fe80::1/128"}},
        {"0.0.0.0/0,::/0", {"0.0.0.0/0", "::/0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mustParse(c.text).Strings(), c.want);
        EXPECT_EQ(mustParse(c.text).Empty(), c.want.empty());
    }
}

TEST(ParseTrustedProxiesTest, BadItemFailsTheWholeList) {
    struct Case {
        std::string_view text;
        std::string want;
    };
    const Case cases[] = {
        {"10.0.0.0/33", R"(proxy de confianza "10.0.0.0/33" inválido: prefix length out of range)"},
        {"::/129", R"(proxy de confianza "::/129" inválido: prefix length out of range)"},
        {"10.0.0.1, proxy.local",
         R"(proxy de confianza "proxy.local" inválido: unable to parse IP)"},
        {"10.0.0.0/", R"(proxy de confianza "10.0.0.0/" inválido: bad bits after slash)"},
        {"10.0.0.0/08", R"(proxy de confianza "10.0.0.0/08" inválido: bad bits after slash)"},
        {"10.0.0.0/+8", R"(proxy de confianza "10.0.0.0/+8" inválido: bad bits after slash)"},
        {"010.0.0.1", R"(proxy de confianza "010.0.0.1" inválido: unable to parse IP)"},
        {"10.0.0", R"(proxy de confianza "10.0.0" inválido: unable to parse IP)"},
        {"10.0.0.1%eth0", R"(proxy de confianza "10.0.0.1%eth0" inválido: unable to parse IP)"},
        {"fe80::1%", R"(proxy de confianza "fe80::1%" inválido: zone must be a non-empty string)"},
        {"fe80::%eth0/64",
         R"(proxy de confianza "fe80::%eth0/64" inválido: IPv6 zones cannot be present in a prefix)"},
        {"OFF", R"(proxy de confianza "OFF" inválido: unable to parse IP)"},
        {"10.0.0.1\t\x01", R"(proxy de confianza "10.0.0.1\t\x01" inválido: unable to parse IP)"},
        {std::string_view("10.0.0.1\0x", 10),
         R"(proxy de confianza "10.0.0.1\x00x" inválido: unable to parse IP)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        platform::Result<TrustedProxies> proxies = ParseTrustedProxies(c.text);
        ASSERT_FALSE(proxies.ok());
        EXPECT_EQ(proxies.error().Text(), c.want);
    }
}

TEST(TrustedProxiesTest, Trusts) {
    const TrustedProxies proxies = mustParse("10.0.0.1, 192.168.0.0/16, 2001:db8::/32");
    struct Case {
        std::string_view address;
        bool want;
    };
    const Case cases[] = {
        {"10.0.0.1", true},        {" 10.0.0.1\t", true},
        {"::ffff:10.0.0.1", true},  // a dual-stack socket's view of an IPv4 peer
        {"10.0.0.2", false},       {"192.168.200.3", true},
        {"192.169.0.1", false},    {"2001:db8:ffff::9", true},
        {"2001:db9::1", false},    {"fe80::1%eth0", false},
        {"localhost", false},      {"", false},
        {"10.0.0.1:80", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(proxies.Trusts(c.address), c.want);
    }
    // An IPv6 prefix never covers an IPv4 peer, nor the reverse.
    EXPECT_FALSE(mustParse("::/0").Trusts("10.0.0.1"));
    EXPECT_FALSE(mustParse("0.0.0.0/0").Trusts("2001:db8::1"));
    EXPECT_FALSE(TrustedProxies{}.Trusts("10.0.0.1"));
}

TEST(PeerHostTest, SplitsOffThePort) {
    EXPECT_EQ(PeerHost("10.1.1.1:5555"), "10.1.1.1");
    EXPECT_EQ(PeerHost("[2001:db8::1]:443"), "2001:db8::1");
    EXPECT_EQ(PeerHost("10.1.1.1"), "10.1.1.1");
    EXPECT_EQ(PeerHost("2001:db8::1"), "2001:db8::1");
    EXPECT_EQ(PeerHost("[2001:db8::1]"), "[2001:db8::1]");
    EXPECT_EQ(PeerHost(""), "");
}

TEST(ResolveTest, WalksForwardedForFromTheRight) {
    const TrustedProxies trusted = mustParse("10.0.0.0/8");
    struct Case {
        std::string_view name;
        const TrustedProxies& proxies;
        std::string_view remote_addr;
        std::vector<std::string_view> forwarded_for;
        ClientAddress want;
    };
    const TrustedProxies none;
    const Case cases[] = {
        {"no proxies configured: header ignored",
         none,
         "10.1.1.1:4000",
         {"1.2.3.4"},
         {"10.1.1.1", ""}},
        {"untrusted peer: forged header ignored",
         trusted,
         "203.0.113.9:4000",
         {"1.2.3.4"},
         {"203.0.113.9", ""}},
        {"trusted peer without header", trusted, "10.1.1.1:4000", {}, {"10.1.1.1", ""}},
        {"client behind one trusted hop",
         trusted,
         "10.1.1.1:4000",
         {"1.2.3.4, 10.2.2.2"},
         {"1.2.3.4", "10.2.2.2"}},
        {"client reported by the peer itself",
         trusted,
         "10.1.1.1:4000",
         {"1.2.3.4"},
         {"1.2.3.4", "10.1.1.1"}},
        {"every hop trusted: the left-most",
         trusted,
         "10.1.1.1:4000",
         {"10.3.3.3"},
         {"10.3.3.3", ""}},
        {"forged left part is not believed",
         trusted,
         "10.1.1.1:4000",
         {"6.6.6.6, 198.51.100.4, 10.2.2.2"},
         {"198.51.100.4", "10.2.2.2"}},
        {"empty items skipped",
         trusted,
         "10.1.1.1:4000",
         {" , 1.2.3.4,, 10.2.2.2 ,"},
         {"1.2.3.4", "10.2.2.2"}},
        {"garbage item is the client",
         trusted,
         "10.1.1.1:4000",
         {"1.2.3.4, not-an-ip"},
         {"not-an-ip", "10.1.1.1"}},
        {"mapped peer is trusted",
         trusted,
         "[::ffff:10.1.1.1]:4000",
         {"1.2.3.4"},
         {"1.2.3.4", "::ffff:10.1.1.1"}},
        {"peer without port", trusted, "10.1.1.1", {"1.2.3.4"}, {"1.2.3.4", "10.1.1.1"}},
        // A proxy that adds its own line after the client's: the client's line cannot choose.
        {"two header lines",
         trusted,
         "10.1.1.1:4000",
         {"6.6.6.6", "198.51.100.4"},
         {"198.51.100.4", "10.1.1.1"}},
        {"two lines, all trusted",
         trusted,
         "10.1.1.1:4000",
         {"10.5.5.5", "10.2.2.2"},
         {"10.5.5.5", ""}},
        {"empty header line", trusted, "10.1.1.1:4000", {""}, {"10.1.1.1", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClientAddress got = c.proxies.Resolve(c.remote_addr, c.forwarded_for);
        EXPECT_EQ(got.client, c.want.client);
        EXPECT_EQ(got.via, c.want.via);
    }
}

TEST(HTTPSTest, ForwardedProtoOnlyFromTrustedPeers) {
    const TrustedProxies trusted = mustParse("10.0.0.0/8");
    const TrustedProxies none;
    struct Case {
        std::string_view name;
        const TrustedProxies& proxies;
        bool tls;
        std::string_view remote_addr;
        std::vector<std::string_view> forwarded_proto;
        bool want;
    };
    const Case cases[] = {
        {"TLS connection", none, true, "203.0.113.9:1", {}, true},
        {"plain, no header", trusted, false, "10.1.1.1:1", {}, false},
        {"trusted https", trusted, false, "10.1.1.1:1", {"https"}, true},
        {"first item in capitals", trusted, false, "10.1.1.1:1", {"HTTPS,http"}, true},
        {"first item trimmed", trusted, false, "10.1.1.1:1", {"  HtTpS , http"}, true},
        {"first item is http", trusted, false, "10.1.1.1:1", {"http, https"}, false},
        {"untrusted peer", trusted, false, "203.0.113.9:1", {"HTTPS,http"}, false},
        {"no proxies configured", none, false, "10.1.1.1:1", {"https"}, false},
        {"not exactly https", trusted, false, "10.1.1.1:1", {"https2"}, false},
        {"first line decides", trusted, false, "10.1.1.1:1", {"http", "https"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.proxies.HTTPS(c.tls, c.remote_addr, c.forwarded_proto), c.want);
    }
}

TEST(RequestOverloadsTest, ReadEveryHeaderLine) {
    const TrustedProxies proxies = mustParse("10.0.0.0/8");
    platform::http::Request request;
    request.SetRemoteAddr("10.1.1.1:40000");
    request.AddHeader("X-Forwarded-For", "6.6.6.6");
    request.AddHeader("x-forwarded-for", "198.51.100.4");
    request.AddHeader("X-Forwarded-Proto", "HTTPS,http");
    EXPECT_EQ(proxies.Resolve(request), (ClientAddress{"198.51.100.4", "10.1.1.1"}));
    EXPECT_TRUE(proxies.HTTPS(request));

    request.SetRemoteAddr("203.0.113.9:40000");
    EXPECT_EQ(proxies.Resolve(request), (ClientAddress{"203.0.113.9", ""}));
    EXPECT_FALSE(proxies.HTTPS(request));
    request.SetTLS(true);
    EXPECT_TRUE(proxies.HTTPS(request));
}

}  // namespace
}  // namespace telvora::audit
