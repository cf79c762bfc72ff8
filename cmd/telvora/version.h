// The build version: "v", the build date, a point and 8 hex digits of the source revision.
#pragma once

namespace telvora {

extern const char* const kBuildVersion;

}  // namespace telvora
