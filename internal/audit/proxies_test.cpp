/*
 * Checks the option parser, the membership test, the client walk and the HTTPS decision against
 * tables of plain text, so a new rule is usually one more row. Two helpers turn an option text
 * into a TrustedProxies and its prefixes back into text. The Resolve and HTTPS tables build a
 * fresh proxy list for each row, so no state passes between cases. A last test drives the same
 * decisions through a Request, which covers how header lines, the peer address and the TLS flag
 * reach the logic.
 */
#include "internal/audit/proxies.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/request.h"

namespace telvora::audit {
namespace {

// Prefix declares no equality operator, so the stored prefixes are compared as text. The order of
// the list is kept, and so a table row also fixes the order and the number of prefixes.
std::vector<std::string> strings(const TrustedProxies& proxies) {
    std::vector<std::string> out;
    for (const Prefix& prefix : proxies.Prefixes()) {
        out.push_back(prefix.String());
    }
    return out;
}

// Parses text that the test expects to be valid. A parse error marks the test as failed and prints
// the error text, and the caller goes on with a list that trusts nothing.
TrustedProxies mustParse(std::string_view text) {
    auto proxies = ParseTrustedProxies(text);
    // A non-fatal check is needed because the helper returns a value, and the ASSERT macros of
    // GoogleTest work only in functions returning void.
    EXPECT_TRUE(proxies.ok()) << (proxies ? "" : proxies.error().Text());
    return proxies ? *proxies : TrustedProxies();
}

TEST(ParseTrustedProxiesTest, Valid) {
    struct Case {
        std::string_view text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"off", {}},
        {" off ", {}},
        {",, ,", {}},
        {"10.0.0.1", {"10.0.0.1/32"}},
        {" 10.0.0.0/8 , 192.168.1.77/24 ,", {"10.0.0.0/8", "192.168.1.0/24"}},
        {"10.255.255.255/0", {"0.0.0.0/0"}},
        {"172.16.31.255/12", {"172.16.0.0/12"}},
        {"::1", {"::1/128"}},
        {"2001:db8::ff/32", {"2001:db8::/32"}},
        {"2001:db8::1/127", {"2001:db8::/127"}},
        // Peers are compared in IPv4 form, so mapped addresses are kept in that form.
        {"::ffff:10.0.0.1", {"10.0.0.1/32"}},
        {"::ffff:10.9.9.9/104", {"10.0.0.0/8"}},
        {"fe80::1%eth0", {"fe80::1/128"}},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since the loop runs every row from the same source
        // line.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(strings(mustParse(c.text)), c.want);
    }
}

TEST(ParseTrustedProxiesTest, Invalid) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case cases[] = {
        {"10.0.0.0/33", R"(proxy de confianza "10.0.0.0/33" inválido: prefix length out of range)"},
        {"::/129", R"(proxy de confianza "::/129" inválido: prefix length out of range)"},
        {"10.0.0.1, nope", R"(proxy de confianza "nope" inválido: unable to parse IP)"},
        {"10.0.0.0/", R"(proxy de confianza "10.0.0.0/" inválido: bad bits after slash)"},
        {"10.0.0.0/08", R"(proxy de confianza "10.0.0.0/08" inválido: bad bits after slash)"},
        {"10.0.0.0/+8", R"(proxy de confianza "10.0.0.0/+8" inválido: bad bits after slash)"},
        {"10.0.0.0/8/8", R"(proxy de confianza "10.0.0.0/8/8" inválido: unable to parse IP)"},
        {"010.0.0.1", R"(proxy de confianza "010.0.0.1" inválido: unable to parse IP)"},
        {"10.0.0", R"(proxy de confianza "10.0.0" inválido: unable to parse IP)"},
        {"10.0.0.1:80", R"(proxy de confianza "10.0.0.1:80" inválido: unable to parse IP)"},
        {"[::1]", R"(proxy de confianza "[::1]" inválido: unable to parse IP)"},
        {"fe80::1%", R"(proxy de confianza "fe80::1%" inválido: zone must be a non-empty string)"},
        {"10.0.0.1%eth0", R"(proxy de confianza "10.0.0.1%eth0" inválido: unable to parse IP)"},
        {"fe80::%eth0/64",
         R"(proxy de confianza "fe80::%eth0/64" inválido: IPv6 zones cannot be present in a prefix)"},
        {std::string_view("10.0.0.1\0x", 10),
         R"(proxy de confianza "10.0.0.1\x00x" inválido: unable to parse IP)"},
        {"\"ü\"", R"(proxy de confianza "\"ü\"" inválido: unable to parse IP)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto proxies = ParseTrustedProxies(c.text);
        // Must be fatal: reading error() on the next line makes sense only for a failed result. A
        // row that parses by mistake therefore ends the test and leaves later rows unchecked.
        ASSERT_FALSE(proxies.ok());
        EXPECT_EQ(proxies.error().Text(), c.want);
    }
}

TEST(TrustedProxiesTest, Trusted) {
    // Covers the three kinds of entry at once: an IPv4 prefix, a single IPv4 address and an IPv6
    // prefix.
    const TrustedProxies proxies = mustParse("10.0.0.0/8, 192.0.2.1, 2001:db8::/32");
    struct Case {
        std::string_view address;
        bool want;
    };
    const Case cases[] = {
        {"10.1.2.3", true},
        {" 10.1.2.3 ", true},
        {"11.0.0.0", false},
        {"192.0.2.1", true},
        {"192.0.2.2", false},
        {"::ffff:10.0.0.1", true},
        {"::ffff:192.0.2.1", true},
        {"2001:db8:1::5", true},
        {"2001:db9::", false},
        {"::a00:1", false},  // IPv4-compatible, not mapped: an IPv6 address
        {"2001:db8::1%eth0", false},
        {"", false},
        {"unknown", false},
        {"10.1.2.3:80", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(proxies.Trusted(c.address), c.want);
    }
    EXPECT_FALSE(TrustedProxies().Trusted("10.1.2.3"));
    // Folding mapped addresses has to work on the option side too, and here it is the entry, not
    // the peer, that is written in mapped form.
    EXPECT_TRUE(mustParse("::ffff:10.0.0.1").Trusted("10.0.0.1"));
    EXPECT_TRUE(mustParse("0.0.0.0/0").Trusted("203.0.113.9"));
    // A zero-length IPv4 prefix covers every IPv4 address but no IPv6 address, because a match
    // needs the same family.
    EXPECT_FALSE(mustParse("0.0.0.0/0").Trusted("2001:db8::1"));
}

TEST(TrustedProxiesTest, Resolve) {
    struct Case {
        std::string_view name;
        std::string_view proxies;
        std::string_view remote;
        std::vector<std::string_view> forwarded_for;
        // Filled in member order, so a row's last braces read as client, then via.
        ClientAddress want;
    };
    const Case cases[] = {
        {"no proxies ignores the header", "", "10.1.1.1:5000", {"1.2.3.4"}, {"10.1.1.1", ""}},
        {"untrusted peer ignores the header",
         "10.0.0.0/8",
         "203.0.113.5:5000",
         {"1.2.3.4"},
         {"203.0.113.5", ""}},
        {"trusted peer without header", "10.0.0.0/8", "10.1.1.1:5000", {}, {"10.1.1.1", ""}},
        {"client named by the peer",
         "10.0.0.0/8",
         "10.1.1.1:5000",
         {"1.2.3.4"},
         {"1.2.3.4", "10.1.1.1"}},
        {"chain through a trusted hop",
         "10.0.0.0/8",
         "10.1.1.1:5000",
         {"1.2.3.4, 10.2.2.2"},
         {"1.2.3.4", "10.2.2.2"}},
        {"forged left part is not reached",
         "10.0.0.0/8",
         "10.1.1.1:5000",
         {"6.6.6.6, 1.2.3.4, 10.2.2.2"},
         {"1.2.3.4", "10.2.2.2"}},
        {"every hop trusted", "10.0.0.0/8", "10.1.1.1:5000", {"10.3.3.3"}, {"10.3.3.3", ""}},
        {"every hop trusted, left-most wins",
         "10.0.0.0/8",
         "10.1.1.1:5000",
         {"10.4.4.4,10.3.3.3"},
         {"10.4.4.4", ""}},
        {"empty items skipped",
         "10.0.0.0/8",
         "10.1.1.1:5000",
         {" , 1.2.3.4 ,, 10.2.2.2, "},
         {"1.2.3.4", "10.2.2.2"}},
        {"empty header", "10.0.0.0/8", "10.1.1.1:5000", {""}, {"10.1.1.1", ""}},
        {"garbage is the client as written",
         "10.0.0.0/8",
         "10.1.1.1:5000",
         {"1.2.3.4, not-an-ip"},
         {"not-an-ip", "10.1.1.1"}},
        {"address with port is not trusted",
         "10.0.0.0/8",
         "10.1.1.1:5000",
         {"10.2.2.2:80"},
         {"10.2.2.2:80", "10.1.1.1"}},
        // The client sent the first line; the proxy appended its own: the walk reads both.
        {"second header line is read",
         "10.0.0.0/8",
         "10.1.1.1:5000",
         {"6.6.6.6", "1.2.3.4"},
         {"1.2.3.4", "10.1.1.1"}},
        {"lines joined before the walk",
         "10.0.0.0/8",
         "10.1.1.1:5000",
         {"6.6.6.6, 10.9.9.9", "10.2.2.2"},
         {"6.6.6.6", "10.9.9.9"}},
        {"IPv6 peer",
         "2001:db8::/32",
         "[2001:db8::1]:443",
         {"1.2.3.4"},
         {"1.2.3.4", "2001:db8::1"}},
        {"IPv6 peer untrusted",
         "10.0.0.0/8",
         "[2001:db8::1]:443",
         {"1.2.3.4"},
         {"2001:db8::1", ""}},
        {"mapped peer",
         "10.0.0.1",
         "[::ffff:10.0.0.1]:443",
         {"1.2.3.4"},
         {"1.2.3.4", "::ffff:10.0.0.1"}},
        {"bare peer without port", "10.0.0.0/8", "10.1.1.1", {"1.2.3.4"}, {"1.2.3.4", "10.1.1.1"}},
        {"bare IPv6 peer without port", "::1", "::1", {"1.2.3.4"}, {"1.2.3.4", "::1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary proxy list ends with this statement, which is fine because ClientAddress
        // holds its own strings.
        const ClientAddress got = mustParse(c.proxies).Resolve(c.remote, c.forwarded_for);
        // The two members are checked one by one, since this ClientAddress has no equality
        // operator; a failure also shows which half is wrong.
        EXPECT_EQ(got.client, c.want.client);
        EXPECT_EQ(got.via, c.want.via);
    }
}

TEST(TrustedProxiesTest, HTTPS) {
    struct Case {
        std::string_view name;
        std::string_view proxies;
        bool tls;
        std::string_view remote;
        std::string_view forwarded_proto;
        bool want;
    };
    // TLS alone decides the first two rows, even against a header saying "http". Without TLS, a
    // true result needs both a trusted peer and a first item equal to "https" after trimming and
    // ignoring case, so " HTTPS ,http" passes while "http, https" and "https2" do not.
    const Case cases[] = {
        {"TLS connection", "", true, "203.0.113.5:1", "", true},
        {"TLS wins over the header", "10.0.0.0/8", true, "10.1.1.1:1", "http", true},
        {"plain connection", "", false, "203.0.113.5:1", "", false},
        {"no proxies ignores the header", "", false, "10.1.1.1:1", "https", false},
        {"untrusted peer ignores the header", "10.0.0.0/8", false, "203.0.113.5:1", "https", false},
        {"trusted peer, https", "10.0.0.0/8", false, "10.1.1.1:1", "https", true},
        {"trusted peer, first item in capitals", "10.0.0.0/8", false, "10.1.1.1:1", " HTTPS ,http",
         true},
        {"untrusted peer, same header", "10.0.0.0/8", false, "203.0.113.5:1", "HTTPS,http", false},
        {"trusted peer, first item http", "10.0.0.0/8", false, "10.1.1.1:1", "http, https", false},
        {"trusted peer, http", "10.0.0.0/8", false, "10.1.1.1:1", "http", false},
        {"trusted peer, no header", "10.0.0.0/8", false, "10.1.1.1:1", "", false},
        {"trusted peer, near miss", "10.0.0.0/8", false, "10.1.1.1:1", "https2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mustParse(c.proxies).HTTPS(c.tls, c.remote, c.forwarded_proto), c.want);
    }
}

TEST(TrustedProxiesTest, RequestOverloadsReadEveryForwardedForLine) {
    const TrustedProxies proxies = mustParse("10.0.0.0/8");
    platform::http::Request request;
    request.SetRemoteAddr("10.1.1.1:40000");
    request.AddHeader("X-Forwarded-For", "6.6.6.6");
    // The second line uses another letter case on purpose: both must be found under one name. If
    // only the first line were read, the client would come out as 6.6.6.6.
    request.AddHeader("x-forwarded-for", "1.2.3.4");
    request.AddHeader("X-Forwarded-Proto", "HTTPS,http");
    const ClientAddress got = proxies.Resolve(request);
    EXPECT_EQ(got.client, "1.2.3.4");
    EXPECT_EQ(got.via, "10.1.1.1");
    EXPECT_TRUE(proxies.HTTPS(request));

    // The headers stay as they were and only the peer changes, so the different results below come
    // from trust in the peer alone.
    request.SetRemoteAddr("203.0.113.5:40000");
    EXPECT_EQ(proxies.Resolve(request).client, "203.0.113.5");
    EXPECT_FALSE(proxies.HTTPS(request));
    // With the peer still untrusted, the TLS flag by itself has to turn the answer to true.
    request.SetTLS(true);
    EXPECT_TRUE(proxies.HTTPS(request));
}

}  // namespace
}  // namespace telvora::audit
