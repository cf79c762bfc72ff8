#include "internal/config/public_url.h"

#include <gtest/gtest.h>

namespace telvora::config {
namespace {

TEST(PublicURLTest, KeepsSchemeHostAndPathOnly) {
    struct Case {
        std::string_view source;
        std::string_view want;
    };
    const Case cases[] = {
        // Secrets in the query (SRT passphrases, stream keys) never leave.
        {"srt://198.51.100.7:9000?mode=caller&passphrase=s3cr3t-pass", "srt://198.51.100.7:9000"},
        {"srt://ingest.example.com:9000/?streamid=#!::r=live/cam1,m=publish",
         "srt://ingest.example.com:9000"},
        {"http://operator:hunter2@cdn.example.com/live/playlist.m3u8/",
         "http://cdn.example.com/live/playlist.m3u8"},
        {"rtmp://user@live.example.com/app/key", "rtmp://live.example.com/app/key"},
        {"rtsp://:only-password@10.0.0.5:554/stream1", "rtsp://10.0.0.5:554/stream1"},
        {"https://cdn.example.com/a/b.m3u8?token=abc#frag", "https://cdn.example.com/a/b.m3u8"},
        // A bare "@" marks a listening multicast source and reveals nothing.
        {"udp://@239.1.1.1:1234", "udp://@239.1.1.1:1234"},
        {"udp://239.1.1.1:1234", "udp://239.1.1.1:1234"},
        {"HTTP://CDN.example.com/Live", "http://CDN.example.com/Live"},
        {"http://[2001:db8::1]:8080/hls/", "http://[2001:db8::1]:8080/hls"},
        {"http://host/", "http://host"},
        {"http://host//", "http://host/"},
        {"http://host/caf%C3%A9%20tv/x%2Fy", "http://host/café tv/x/y"},
        {"http://host/café", "http://host/café"},
        {"http://:8080/x", "http://:8080/x"},
        // Not a URL with a host.
        {"stream.example.com:9000", "…"},
        {"198.51.100.7:9000", "…"},
        {"just some text", "…"},
        {"", "…"},
        {"://host/x", "…"},
        {"mailto:ops@example.com", "…"},
        {"file:///var/media/loop.ts", "file://…"},
        {"srt://host:port?passphrase=x", "srt://…"},
        {"http://user:pa ss@host/x", "http://…"},
        {"srt://host:12ab/x?passphrase=x", "srt://…"},
        {"http://host:/x", "http://host:/x"},
        {"http://host/%zz?key=secret", "http://…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(PublicURL(c.source), c.want);
    }
}

}  // namespace
}  // namespace telvora::config
