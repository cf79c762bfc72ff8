/*
 * Hands the arguments after the program name to Dispatch.
 */
#include <string>
#include <vector>

#include "cmd/telvora/commands.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return telvora::cli::Dispatch(args);
}
