// Gzip of answers on their way out: which answers are worth it, what the client accepts, and the
// compression itself (zlib). Plain C++; the server calls CompressResponse once per answer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"

namespace telvora::platform::http {

// Bodies up to this size are sent as they are: the gzip frame would save little or nothing.
inline constexpr std::size_t kMinCompressedBody = 1024;

// True when the Accept-Encoding values allow gzip: "gzip" (or "x-gzip") listed with a weight
// above zero, or, when it is not listed, "*" with a weight above zero.
bool AcceptsGzip(const std::vector<std::string_view>& accept_encoding);

// The body in the gzip format, or nothing when zlib failed.
std::optional<std::string> Gzip(std::string_view body);

// Gzip made while a body is written, for answers too large to hold whole before compressing
// them: the input is gathered in a fixed-size buffer and deflated a buffer at a time, so only
// the compressed form grows. The output is the same gzip format Gzip makes.
class GzipStream {
public:
    // zlib's default level, which Gzip uses too.
    static constexpr int kDefaultLevel = -1;
    // The level runs from 1 (fastest) to 9 (smallest).
    explicit GzipStream(int level = kDefaultLevel);
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // Adds text to the stream. Does nothing once zlib has failed.
    void Write(std::string_view text);
    // Ends the stream and returns the whole gzip body, or nothing when zlib failed at any point
    // (it can only run out of memory). Nothing more may be written afterwards.
    std::optional<std::string> Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Compresses the answer in place when it is JSON, CSV or HTML of more than kMinCompressedBody
// bytes, has a body (not 1xx, 204, 304, nor the answer to HEAD) and the client accepts gzip;
// sets Content-Encoding. Every answer of a compressible type gets "Vary: Accept-Encoding", so a
// cache never hands the gzip form to a client that did not ask for it.
void CompressResponse(const Request& request, Response& response);

}  // namespace telvora::platform::http
