// Files compiled into the program (pages, fonts, icons, images, the schema), found by the path
// they were given to telvora_embed() in CMake, e.g. "static/index.html" or "img/app.png".
// Depends on the standard library only.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace telvora::platform {

// The bytes of an embedded file; they live for the whole program and are followed by a NUL byte
// that is not part of the view, so the text files can be handed to C APIs as they are.
std::optional<std::string_view> EmbeddedFile(std::string_view path);

// The paths of all embedded files that begin with prefix, sorted.
std::vector<std::string_view> EmbeddedFiles(std::string_view prefix = {});

namespace embed_detail {
// Called before main by the code telvora_embed() generates. Registering one path twice with the
// same bytes is harmless; with different bytes it is a build mistake and ends the program.
void Register(std::string_view path, const char* data, unsigned long long size);
}  // namespace embed_detail

}  // namespace telvora::platform
