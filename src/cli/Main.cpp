// xisopelta-cli: the commands run on the process's own streams.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/RunCli.h"

// Hands RunCli the arguments without the program name and the standard streams, with input and
// error output each tested for a terminal because either may be redirected; its result is the exit
// status.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const pelta::cli::Streams io{.In = std::cin,
                                 .Out = std::cout,
                                 .Err = std::cerr,
                                 .InFd = STDIN_FILENO,
                                 .InTerminal = ::isatty(STDIN_FILENO) != 0,
                                 .ErrTerminal = ::isatty(STDERR_FILENO) != 0};
    return pelta::cli::RunCli(args, io);
}
