// Public form of a stream's source address, for texts that leave the server (alerts, reports):
// scheme, host and path only, never credentials, query or fragment. Pure text: no I/O, no
// name resolution; only the URL parser.
#pragma once

#include <string>
#include <string_view>

namespace telvora::config {

// "srt://user:pw@host:9000/live/?passphrase=x#f" → "srt://host:9000/live". The scheme is
// lower-cased and the path decoded; one trailing "/" is dropped. An empty user part
// ("udp://@239.0.0.1:1234", a listening multicast source) keeps its "@". Text that does not
// parse as a URL with a host gives "scheme://…" when it has a "://" after its first character,
// and "…" alone otherwise.
std::string PublicURL(std::string_view source);

}  // namespace telvora::config
