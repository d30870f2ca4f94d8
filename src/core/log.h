// The process-wide line logger. Every line is prefixed with the local date
// and time and handed whole to one sink, alone or in a batch of whole lines,
// so lines of concurrent tasks never interleave. Start-up wires the sink to
// the console and the clock to the local time zone; both stay replaceable.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "core/format.h"

namespace mossdrop {

inline constexpr std::string_view kColourReset = "\033[0m";
inline constexpr std::string_view kColourBlue = "\033[34m";
inline constexpr std::string_view kColourCyan = "\033[36m";
inline constexpr std::string_view kColourGreen = "\033[32m";
inline constexpr std::string_view kColourYellow = "\033[33m";
inline constexpr std::string_view kColourRed = "\033[31m";

// Writes one line: date/time prefix, the text, a newline unless it has one.
void writeLogLine(std::string_view text);

// Where log lines go: whole lines, date prefix and final newline included.
using LogSink = std::function<void(std::string_view lines)>;
// How the sink is called:
// - oneAtATime: with each line as it is written, one call at a time;
// - batched: from a writer thread of the logger, with the lines queued since
//   its last call (several whole lines, in the order written). A line waits
//   at most about kLogBatchDelay, so that a busy server writes its request
//   log with a system call per batch instead of one per line. When the sink
//   falls more than kLogQueueLimit behind, writers wait for it as they would
//   for a direct write.
enum class SinkCalls { oneAtATime, batched };
inline constexpr std::chrono::milliseconds kLogBatchDelay{2};
inline constexpr size_t kLogQueueLimit = 1 << 20;
// The broken-down local date and time now, for the prefix of a line.
using LogClock = std::function<std::tm()>;

// Replaces the destination of log lines. An empty sink writes them to the C
// library's standard error stream.
void setLogSink(LogSink sink, SinkCalls calls = SinkCalls::oneAtATime);
// Hands every line queued for a batched sink to it before returning. Runs at
// exit too, so that a line written just before the end is not lost.
void flushLog();
// Replaces the source of the date and time prefix, which may be called from
// several threads at once. An empty clock gives the time in UTC.
void setLogClock(LogClock clock);

// The program-event layout: coloured level word and tag, then the message.
std::string eventLine(std::string_view colour, std::string_view level, std::string_view tag,
                      std::string_view message);

namespace detail {

// One argument of a log message. Numbers pass as they are; every other value
// (names, paths, addresses, error messages) comes from outside the program
// and passes as its text with control characters escaped, so that it can
// neither start a forged line nor send sequences to the terminal.
template <class T>
auto logArgument(const T& value) {
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
    return value;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return escapeControls(std::string_view(value));
  } else {
    return escapeControls(fmt::format("{}", value));
  }
}

}  // namespace detail

// Writes one program-event line. The format is the program's own text and is
// written as it is (a final newline included); the arguments are escaped.
template <class... Args>
void logLine(std::string_view colour, std::string_view level, std::string_view tag,
             fmt::format_string<Args...> format, Args&&... args) {
  auto escaped = std::make_tuple(detail::logArgument<std::remove_cvref_t<Args>>(args)...);
  std::string message = std::apply(
      [&](const auto&... values) {
        return fmt::vformat(static_cast<fmt::string_view>(format), fmt::make_format_args(values...));
      },
      escaped);
  writeLogLine(eventLine(colour, level, tag, message));
}

template <class... Args>
void logDebug(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  logLine(kColourBlue, "DEBUG", tag, format, std::forward<Args>(args)...);
}
template <class... Args>
void logInfo(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  logLine(kColourCyan, "INFO", tag, format, std::forward<Args>(args)...);
}
template <class... Args>
void logSuccess(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  logLine(kColourGreen, "OK", tag, format, std::forward<Args>(args)...);
}
template <class... Args>
void logWarn(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  logLine(kColourYellow, "WARN", tag, format, std::forward<Args>(args)...);
}
template <class... Args>
void logError(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  logLine(kColourRed, "ERROR", tag, format, std::forward<Args>(args)...);
}

}  // namespace mossdrop
