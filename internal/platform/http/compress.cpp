#include "internal/platform/http/compress.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

namespace telvora::platform::http {

namespace {

// zlib takes its input in pieces of at most this size (its lengths are 32-bit).
constexpr std::size_t kMaxStep = 1 << 30;

std::string_view trimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The weight of one Accept-Encoding element ("gzip;q=0.5"): 1 without a q parameter, nothing
// when the weight is not a valid qvalue (the element is then ignored).
std::optional<double> weight(std::string_view parameters) {
    double found = 1;
    while (!parameters.empty()) {
        const auto semicolon = parameters.find(';');
        const std::string_view parameter = trimSpaces(parameters.substr(0, semicolon));
        parameters = semicolon == std::string_view::npos ? std::string_view()
                                                         : parameters.substr(semicolon + 1);
        const auto equals = parameter.find('=');
        if (equals == std::string_view::npos ||
            !EqualFold(trimSpaces(parameter.substr(0, equals)), "q")) {
            continue;
        }
        // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
        const std::string_view value = trimSpaces(parameter.substr(equals + 1));
        if (value.empty() || (value[0] != '0' && value[0] != '1') ||
            (value.size() > 1 && value[1] != '.') || value.size() > 5) {
            return std::nullopt;
        }
        double fraction = 0;
        double scale = 0.1;
        for (std::size_t index = 2; index < value.size(); ++index) {
            if (value[index] < '0' || value[index] > '9' ||
                (value[0] == '1' && value[index] != '0')) {
                return std::nullopt;
            }
            fraction += (value[index] - '0') * scale;
            scale /= 10;
        }
        found = (value[0] - '0') + fraction;
    }
    return found;
}

std::string mediaType(std::string_view content_type) {
    std::string type(trimSpaces(content_type.substr(0, content_type.find(';'))));
    std::transform(type.begin(), type.end(), type.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return type;
}

// Text formats only: fonts and images are compressed already, and gzip would only add bytes.
bool compressibleType(std::string_view content_type) {
    const std::string type = mediaType(content_type);
    return type == "application/json" || type.ends_with("+json") || type == "text/csv" ||
           type == "text/html";
}

void addVary(Response& response) {
    std::string vary(response.Header("Vary"));
    std::string lower = vary;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (lower.find("accept-encoding") != std::string::npos || trimSpaces(lower) == "*") {
        return;
    }
    response.SetHeader("Vary", vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding");
}

}  // namespace

bool AcceptsGzip(const std::vector<std::string_view>& accept_encoding) {
    std::optional<double> gzip;
    std::optional<double> any;
    for (std::string_view line : accept_encoding) {
        while (!line.empty()) {
            const auto comma = line.find(',');
            const std::string_view element = line.substr(0, comma);
            line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
            const auto semicolon = element.find(';');
            const std::string_view coding = trimSpaces(element.substr(0, semicolon));
            const auto q =
                weight(semicolon == std::string_view::npos ? std::string_view()
                                                           : element.substr(semicolon + 1));
            if (!q) {
                continue;
            }
            if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) {
                gzip = std::max(gzip.value_or(0), *q);
            } else if (coding == "*") {
                any = std::max(any.value_or(0), *q);
            }
        }
    }
    if (gzip) {
        return *gzip > 0;
    }
    return any.value_or(0) > 0;
}

std::optional<std::string> Gzip(std::string_view body) {
    z_stream stream{};
    // zlib's default level: on our JSON it compresses as fast as its fastest level (about
    // 200 MB/s here) and a third smaller. 15 window bits, plus 16: a gzip header and trailer.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return std::nullopt;
    }
    std::string out;
    // The output grows as it is produced, so a large answer is not held twice at full size.
    out.resize(std::max<std::size_t>(body.size() / 4, 256));
    std::size_t produced = 0;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        if (stream.avail_in == 0 && !body.empty()) {
            const std::size_t step = std::min(body.size(), kMaxStep);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
            stream.avail_in = static_cast<uInt>(step);
            body.remove_prefix(step);
        }
        if (produced == out.size()) {
            out.resize(out.size() + out.size() / 2);
        }
        const std::size_t room = std::min(out.size() - produced, kMaxStep);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(room);
        result = deflate(&stream, body.empty() ? Z_FINISH : Z_NO_FLUSH);
        produced += room - stream.avail_out;
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            deflateEnd(&stream);
            return std::nullopt;
        }
    }
    deflateEnd(&stream);
    out.resize(produced);
    return out;
}

struct GzipStream::Impl {
    // Input is deflated this much at a time; zlib itself keeps a 32 KiB window and its tables
    // (about 256 KiB at the default level), whatever the length of the body.
    static constexpr std::size_t kInputBuffer = 64 * 1024;

    z_stream stream{};
    bool started = false;  // deflateInit2 succeeded and deflateEnd is still due
    bool ok = false;
    std::string input;
    std::string out;

    // Deflates the gathered input; with Z_FINISH also ends the stream.
    void deflateInput(int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(input.size());
        Bytef chunk[16 * 1024];
        int result = Z_OK;
        do {
            stream.next_out = chunk;
            stream.avail_out = sizeof chunk;
            result = deflate(&stream, flush);
            if (result == Z_STREAM_ERROR) {
                ok = false;
                return;
            }
            out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - stream.avail_out);
            // Without Z_FINISH, zlib is done with the input once it leaves room in the output;
            // with it, once it says the stream ended.
        } while (flush == Z_FINISH ? result != Z_STREAM_END : stream.avail_out == 0);
        input.clear();
    }
};

GzipStream::GzipStream(int level) : impl_(std::make_unique<Impl>()) {
    // As Gzip: 15 window bits, plus 16 for the gzip header and trailer.
    impl_->started =
        deflateInit2(&impl_->stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    impl_->ok = impl_->started;
    if (impl_->ok) {
        impl_->input.reserve(Impl::kInputBuffer);
    }
}

GzipStream::~GzipStream() {
    if (impl_->started) {
        deflateEnd(&impl_->stream);
    }
}

void GzipStream::Write(std::string_view text) {
    Impl& impl = *impl_;
    while (impl.ok && !text.empty()) {
        const std::size_t take = std::min(text.size(), Impl::kInputBuffer - impl.input.size());
        impl.input.append(text.substr(0, take));
        text.remove_prefix(take);
        if (impl.input.size() == Impl::kInputBuffer) {
            impl.deflateInput(Z_NO_FLUSH);
        }
    }
}

std::optional<std::string> GzipStream::Finish() {
    Impl& impl = *impl_;
    if (!impl.ok) {
        return std::nullopt;
    }
    impl.deflateInput(Z_FINISH);
    deflateEnd(&impl.stream);
    impl.started = false;
    const bool finished = impl.ok;
    impl.ok = false;
    if (!finished) {
        return std::nullopt;
    }
    return std::move(impl.out);
}

void CompressResponse(const Request& request, Response& response) {
    const int status = response.Status();
    if (status / 100 == 1 || status == 204 || status == 304 ||
        !compressibleType(response.Header("Content-Type"))) {
        return;
    }
    addVary(response);
    if (request.Method() == "HEAD" || response.Body().size() <= kMinCompressedBody ||
        !response.Header("Content-Encoding").empty() ||
        !AcceptsGzip(request.HeaderValues("Accept-Encoding"))) {
        return;
    }
    auto compressed = Gzip(response.Body());
    if (!compressed || compressed->size() >= response.Body().size()) {
        return;
    }
    response.SetBody(std::move(*compressed));
    response.SetHeader("Content-Encoding", "gzip");
}

}  // namespace telvora::platform::http
