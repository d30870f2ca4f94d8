#include "core/log.h"

#include <ctime>
#include <mutex>

#include "platform/system.h"

namespace mossdrop {

namespace {

std::mutex logMutex;  // guards sinkOverride and serialises writes
std::function<void(std::string_view)> sinkOverride;

}  // namespace

void writeLogLine(std::string_view text) {
  std::tm local = platform::localTime(std::time(nullptr));
  char prefix[32];
  size_t len = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, len);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex);
  if (sinkOverride) {
    sinkOverride(line);
  } else {
    platform::writeStandardError(line);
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
