// Display forms of configured values that may leave the server (chat messages, pages): a
// stream's source address without credentials, query or fragment. Pure text work on Boost.URL;
// must not depend on HTTP, the store or the clock.
#pragma once

#include <string>
#include <string_view>

namespace telvora::config {

// The public form of a source address: scheme, "://", host with port, and the decoded path with
// one trailing "/" removed. User information, query and fragment never appear. A text that is
// not a URL with a host gives "scheme://…" when it starts with a scheme followed by "://", and
// "…" otherwise.
std::string PublicURL(std::string_view source);

}  // namespace telvora::config
