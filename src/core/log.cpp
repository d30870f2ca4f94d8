#include "core/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace mossdrop {

namespace {

std::mutex logMutex;  // guards sinkOverride and serialises writes
std::function<void(std::string_view)> sinkOverride;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeLogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t len = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, len);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex);
  if (sinkOverride) {
    sinkOverride(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(logMutex);
  sinkOverride = std::move(sink);
}

std::string eventLine(std::string_view colour, std::string_view level, std::string_view tag,
                      std::string_view message) {
  return fmt::format("{}{:<5} {:<9}{} {}", colour, level, tag, kColourReset, message);
}

}  // namespace mossdrop
