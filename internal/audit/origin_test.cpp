#include "internal/audit/origin.h"

#include <gtest/gtest.h>

#include <string_view>

#include "internal/platform/http/request.h"

namespace telvora::audit {
namespace {

TEST(ParseOriginTest, SchemeHostAndPort) {
    EXPECT_EQ(ParseOrigin("https://Dash.Example"), (Origin{"https", "dash.example", 443}));
    EXPECT_EQ(ParseOrigin("HTTP://dash.example:8090"), (Origin{"http", "dash.example", 8090}));
    EXPECT_EQ(ParseOrigin("http://[::1]:8090"), (Origin{"http", "[::1]", 8090}));
    for (std::string_view bad :
         {"null", "", "dash.example", "ftp://dash.example", "https://", "https://a:0",
          "https://a:65536", "https://a:80x", "https://u@dash.example", "https://dash.example/x",
          "http://::1:80", "http://[::1"}) {
        EXPECT_FALSE(ParseOrigin(bad)) << bad;
    }
}

TEST(SameOriginTest, OnlyTheDashboardsOwnOriginPasses) {
    struct Case {
        std::string_view name;
        std::string_view public_url;
        std::string_view origin;
        std::string_view fetch_site;
        std::string_view host;
        bool https;
        bool foreign;
    };
    const Case cases[] = {
        {"no browser headers", "", "", "", "dash.example:8090", false, false},
        {"same origin", "", "http://dash.example:8090", "same-origin", "dash.example:8090", false,
         false},
        {"default port written in Host", "", "https://dash.example", "", "dash.example:443", true,
         false},
        {"host case", "", "http://DASH.example", "", "dash.EXAMPLE", false, false},
        {"another site", "", "http://evil.example", "", "dash.example", false, true},
        {"another port of the host", "", "http://dash.example:8091", "", "dash.example:8090", false,
         true},
        {"a subdomain", "", "https://x.dash.example", "", "dash.example", true, true},
        {"opaque origin", "", "null", "", "dash.example", false, true},
        {"browser says cross-site", "", "", "cross-site", "dash.example", false, true},
        {"browser says same-site", "", "", "Same-Site", "dash.example", false, true},
        {"typed into the address bar", "", "", "none", "dash.example", false, false},
        // Known to be HTTPS: a page served over plain HTTP on the same host is another origin.
        {"plain page, HTTPS dashboard", "", "http://dash.example", "", "dash.example", true, true},
        // A plain connection may come from a proxy that ended TLS without being declared trusted.
        {"HTTPS page, plain connection", "", "https://dash.example", "", "dash.example", false,
         false},
        // A proxy that passes its own upstream address as Host: the public address decides.
        {"public address behind a proxy", "https://dash.example/base/", "https://dash.example",
         "same-origin", "127.0.0.1:8090", false, false},
        {"public address, other origin", "https://dash.example", "https://evil.example", "",
         "127.0.0.1:8090", false, true},
        {"unusable public address ignored", "dash.example", "https://dash.example", "",
         "127.0.0.1:8090", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SameOrigin(c.public_url).Foreign(c.origin, c.fetch_site, c.host, c.https),
                  c.foreign)
            << c.name;
    }
}

TEST(SameOriginTest, TwoOriginLinesAreForeign) {
    platform::http::Request request;
    request.AddHeader("Host", "dash.example");
    request.AddHeader("Origin", "http://dash.example");
    EXPECT_FALSE(SameOrigin().Foreign(request, false));
    request.AddHeader("Origin", "http://dash.example");
    EXPECT_TRUE(SameOrigin().Foreign(request, false));
}

}  // namespace
}  // namespace telvora::audit
