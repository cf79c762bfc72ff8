#include "internal/hub/web/json_answer.h"

#include <string>

namespace telvora::hub::web {

namespace http = platform::http;

void writeJSON(http::Response& response,
               int status,
               const std::function<void(platform::JsonWriter&)>& write) {
    response.SetHeader("Content-Type", "application/json; charset=utf-8");
    response.SetStatus(status);
    platform::JsonWriter writer;
    write(writer);
    if (!writer.status()) {
        response.SetBody("");
        return;
    }
    std::string body = writer.Take();
    body.push_back('\n');
    response.SetBody(std::move(body));
}

void writeJSON(http::Response& response, int status, const platform::JsonMap& value) {
    writeJSON(response, status, [&](platform::JsonWriter& writer) { writer.Map(value); });
}

namespace {

// Answers written piece by piece are the large ones (a month of incidents is some 170 MB of
// JSON): zlib's level 3 takes half the time of its default on them, for a body a fifth larger.
constexpr int kStreamLevel = 3;

}  // namespace

JsonStreamAnswer::JsonStreamAnswer(const http::Request& request,
                                   http::Response& response,
                                   int status)
    : response_(response), gzip_(http::AcceptsGzip(request.HeaderValues("Accept-Encoding"))) {
    response_.SetHeader("Content-Type", "application/json; charset=utf-8");
    response_.SetStatus(status);
}

JsonStreamAnswer::~JsonStreamAnswer() = default;

void JsonStreamAnswer::Raw(std::string_view json) {
    if (compressor_) {
        compressor_->Write(json);
        return;
    }
    plain_.append(json);
    // Compression starts only once the answer is worth it, as it would for a whole body.
    if (gzip_ && plain_.size() > http::kMinCompressedBody) {
        compressor_ = std::make_unique<http::GzipStream>(kStreamLevel);
        compressor_->Write(plain_);
        plain_ = std::string();
    }
}

bool JsonStreamAnswer::Finish() {
    Raw("\n");
    if (!compressor_) {
        response_.SetBody(std::move(plain_));
        return true;
    }
    auto body = compressor_->Finish();
    compressor_.reset();
    if (!body) {
        http::Error(response_, 500, "http: no se pudo comprimir la respuesta");
        return false;
    }
    response_.SetBody(std::move(*body));
    response_.SetHeader("Content-Encoding", "gzip");
    return true;
}

void jsonError(http::Response& response, int status, std::string_view text) {
    writeJSON(response, status, [&](platform::JsonWriter& writer) {
        writer.BeginObject().Key("error").String(text).EndObject();
    });
}

}  // namespace telvora::hub::web
