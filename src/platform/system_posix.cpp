/*
 * The POSIX side of system.h, made of thin wrappers over argv, getenv, write, localtime_r and
 * sigaction.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/system.h"

namespace mossdrop::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> environmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void writeStandardError(std::string_view text) {
  while (!text.empty()) {
    // write may take fewer bytes than asked; the loop sends the rest, retries after a signal
    // interruption, and gives up silently on any other error.
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::tm localTime(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  // localtime_r fills the caller's struct, so no shared static buffer is involved.
  localtime_r(&t, &local);
  return local;
}

void ignoreBrokenPipeSignal() {
  // Zero-initialised so that sa_flags is 0.
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

bool underWine() { return false; }

}  // namespace mossdrop::platform
