// The command-line usage text shown by the dispatcher.
#pragma once

#include <string>

namespace telvora::cli {

std::string UsageText();

}  // namespace telvora::cli
