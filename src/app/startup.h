// The process entry: command line, start-up checks, the choice of role and,
// for the main computer, the routes and the server.
#pragma once

#include <string>
#include <vector>

namespace mossdrop {

// Runs the program with its arguments (argv[0] first) and returns the exit
// status: 0 for help or a normal end, 1 for a start-up or serving failure,
// 2 for a command-line error.
int runProgram(const std::vector<std::string>& args);

// The address shown on the "local URL" line: "localhost:PORT" for an empty
// or unspecified host, else the address unchanged.
std::string localAddress(const std::string& addr);

}  // namespace mossdrop
