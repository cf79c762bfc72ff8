// The dashboard's JSON answers: one routine writes every JSON body, so the content type, the
// escaping (<, >, & as \u003c, \u003e, \u0026) and the final newline are the same everywhere.
// Depends on the HTTP facade and the JSON writer only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/http/compress.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/json.h"

namespace telvora::hub::web {

// Sets Content-Type "application/json; charset=utf-8" and the status, then the value written by
// write followed by a newline. A value that cannot be encoded (a NaN) leaves the body empty: the
// status has been chosen already, as it would have been sent on the wire.
void writeJSON(platform::http::Response& response,
               int status,
               const std::function<void(platform::JsonWriter&)>& write);
// An object whose keys come out sorted.
void writeJSON(platform::http::Response& response, int status, const platform::JsonMap& value);

// A JSON answer written piece by piece, for lists too long to hold whole as text (a month of
// incidents of a large fleet is hundreds of megabytes): when the client accepts gzip, each piece
// is compressed as it is written and only the compressed body is kept. The bytes, once
// decompressed, are those writeJSON would send for the same value, final newline included; an
// answer that stays within kMinCompressedBody goes out plain, as writeJSON's would.
class JsonStreamAnswer {
public:
    // Sets Content-Type and the status; the body follows through the calls below.
    JsonStreamAnswer(const platform::http::Request& request,
                     platform::http::Response& response,
                     int status);
    ~JsonStreamAnswer();
    JsonStreamAnswer(const JsonStreamAnswer&) = delete;
    JsonStreamAnswer& operator=(const JsonStreamAnswer&) = delete;

    // Appends already encoded JSON text.
    void Raw(std::string_view json);
    // Adds the final newline and sets the body (and Content-Encoding when it is gzipped). False
    // when compression failed: the answer is then a plain-text 500.
    bool Finish();

private:
    platform::http::Response& response_;
    bool gzip_ = false;
    std::string plain_;  // everything so far while not compressing
    std::unique_ptr<platform::http::GzipStream> compressor_;
};

// The JSON error answer: {"error":"<text>"} with the status.
void jsonError(platform::http::Response& response, int status, std::string_view text);

}  // namespace telvora::hub::web
