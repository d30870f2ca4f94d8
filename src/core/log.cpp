#include "core/log.h"

#include <fmt/compile.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace mossdrop {

namespace {

struct Hooks {
  LogSink sink;
  SinkCalls calls = SinkCalls::oneAtATime;
  LogClock clock;
};

// The hooks are replaced whole, so that a line being written keeps the ones
// it began with while the lock is held only to take them.
std::mutex hooksMutex;
std::shared_ptr<const Hooks> hooks = std::make_shared<const Hooks>();  // GUARDED_BY(hooksMutex)
std::mutex sinkMutex;  // serialises calls of a sink that takes one at a time

std::shared_ptr<const Hooks> currentHooks() {
  std::lock_guard lock(hooksMutex);
  return hooks;
}

template <class Change>
void changeHooks(Change change) {
  std::lock_guard lock(hooksMutex);
  auto next = std::make_shared<Hooks>(*hooks);
  change(*next);
  hooks = std::move(next);
}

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
  auto h = currentHooks();
  std::tm local = h->clock ? h->clock() : utcNow();
  char prefix[32];
  size_t len = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(len + text.size() + 1);
  line.append(prefix, len);
  line += text;
  if (line.back() != '\n') line += '\n';
  if (h->sink && h->calls == SinkCalls::concurrent) {
    h->sink(line);
    return;
  }
  std::lock_guard lock(sinkMutex);
  if (h->sink) {
    h->sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

void setLogSink(LogSink sink, SinkCalls calls) {
  changeHooks([&](Hooks& h) {
    h.sink = std::move(sink);
    h.calls = calls;
  });
}

void setLogClock(LogClock clock) {
  changeHooks([&](Hooks& h) { h.clock = std::move(clock); });
}

std::string eventLine(std::string_view colour, std::string_view level, std::string_view tag,
                      std::string_view message) {
  return fmt::format(FMT_COMPILE("{}{:<5} {:<9}{} {}"), colour, level, tag, kColourReset, message);
}

}  // namespace mossdrop
