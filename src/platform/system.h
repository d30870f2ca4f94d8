// Operating-system services other than files: the command line, the
// environment, the console, the local time zone and process-wide signal
// settings. Text crosses this interface as UTF-8 on every system; systems
// whose own interfaces take another encoding convert here.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossdrop::platform {

// The program's arguments, its own name first. On POSIX systems these are
// argv's bytes unchanged; a system whose command line has another encoding
// reads the process's own command line and converts it, ignoring argv.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The value of the environment variable name, or nothing when it is not set.
std::optional<std::string> environmentVariable(std::string_view name);

// Writes all of the UTF-8 text to standard error (retrying short writes;
// errors are ignored, as there is nowhere left to report them). A console
// that takes another encoding receives the text converted. A text goes out
// in one system call unless the system takes only part of it, so calls from
// several threads at once do not mix their texts.
void writeStandardError(std::string_view text);

// The broken-down local time of seconds since 1970.
std::tm localTime(int64_t unixSeconds);

// Makes a send on a connection that the peer has closed fail with an error
// (EPIPE) instead of ending the process. Process-wide; POSIX systems raise a
// signal for such sends where the call cannot ask not to (the kernel's
// file-to-socket copy), other systems have nothing to change.
void ignoreBrokenPipeSignal();

// True when the program runs under wine (a Windows build on another system),
// for tests that meet what wine does differently from Windows.
bool underWine();

}  // namespace mossdrop::platform
