// Tests' reading of gzip answers: the whole body inflated, or a marker text that no expected
// body equals when it is not one whole gzip stream.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace telvora::testsupport {

inline std::string Gunzip(std::string_view data) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        return "<inflateInit2 failed>";
    }
    std::string out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int result = Z_OK;
    char chunk[65536];
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
    }
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole ? out : "<not a whole gzip stream>";
}

}  // namespace telvora::testsupport
