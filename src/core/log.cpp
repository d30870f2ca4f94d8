#include "core/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace mossdrop {

namespace {

std::mutex logMutex;  // guards sink and clock, and serialises writes
LogSink sink;
LogClock clock;

std::tm utcNow() {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day date(day);
  hh_mm_ss time(now - day);
  std::tm out{};
  out.tm_year = static_cast<int>(date.year()) - 1900;
  out.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  out.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  out.tm_hour = static_cast<int>(time.hours().count());
  out.tm_min = static_cast<int>(time.minutes().count());
  out.tm_sec = static_cast<int>(time.seconds().count());
  return out;
}

}  // namespace

void writeLogLine(std::string_view text) {
  std::lock_guard lock(logMutex);
  std::tm local = clock ? clock() : utcNow();
  char prefix[32];
  size_t len = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, len);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (sink) {
    sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

void setLogSink(LogSink newSink) {
  std::lock_guard lock(logMutex);
  sink = std::move(newSink);
}

void setLogClock(LogClock newClock) {
  std::lock_guard lock(logMutex);
  clock = std::move(newClock);
}

std::string eventLine(std::string_view colour, std::string_view level, std::string_view tag,
                      std::string_view message) {
  return fmt::format("{}{:<5} {:<9}{} {}", colour, level, tag, kColourReset, message);
}

}  // namespace mossdrop
