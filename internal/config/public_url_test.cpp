#include "internal/config/public_url.h"

#include <gtest/gtest.h>

#include <string_view>

namespace telvora::config {
namespace {

TEST(PublicURLTest, Cases) {
    struct Case {
        std::string_view source;
        std::string_view want;
    };
    const Case cases[] = {
        // Query, fragment and credentials never survive.
        {"srt://203.0.113.5:9000?mode=caller&passphrase=s3cr3t", "srt://203.0.113.5:9000"},
        {"http://admin:hunter2@cam.example.com/live/", "http://cam.example.com/live"},
        {"rtsp://admin@cam.local:554/stream1#frag", "rtsp://cam.local:554/stream1"},
        {"rtsp://:hunter2@cam.local/s", "rtsp://cam.local/s"},
        {"rtmp://@ingest.example.com/app", "rtmp://@ingest.example.com/app"},
        {"udp://@239.1.1.1:1234", "udp://@239.1.1.1:1234"},
        // A password holding "@" does not leak its first part into the host.
        {"rtsp://admin:p@ss@cam.local/s", "rtsp://cam.local/s"},
        // One trailing slash goes; the path is shown decoded.
        {"http://h.example/", "http://h.example"},
        {"http://h.example//", "http://h.example/"},
        {"http://h.example", "http://h.example"},
        {"http://h.example/a%20b/c%2Fd", "http://h.example/a b/c/d"},
        {"http://h.example/señal en vivo.m3u8?token=x", "http://h.example/señal en vivo.m3u8"},
        {"HTTP://H.example/Live", "http://H.example/Live"},
        {"http://[2001:db8::1]:8080/x", "http://[2001:db8::1]:8080/x"},
        {"rtmp://:1935/live", "rtmp://:1935/live"},
        {"srt://ingest.example.com:9000/?streamid=#!::r=live/cam1,m=publish",
         "srt://ingest.example.com:9000"},
        {"http://user:pa ss@host/x", "http://host/x"},
        {"http://host:/x", "http://host:/x"},
        // Not a URL with a host: the scheme alone, or nothing.
        {"mailto:ops@example.com", "…"},
        {"just some text", "…"},
        {"198.51.100.7:9000", "…"},
        {"file:///var/media/a.ts", "file://…"},
        {"srt://", "srt://…"},
        {"http://h.example:port/x", "http://…"},
        {"http://admin:pw@h.example:80x/live", "http://…"},
        {"http://h.example/%zz", "http://…"},
        {"http://h.example/a\nb", "http://…"},
        {"cam.local:554/stream", "…"},
        {"cam.local/stream?user=admin", "…"},
        {"://cam.local/stream", "…"},
        {"", "…"},
        {"udp:239.1.1.1", "…"},
        {"token=abc srt://%%", "…"},  // text before "://" that is no scheme is not shown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(PublicURL(c.source), c.want);
    }
}

}  // namespace
}  // namespace telvora::config
