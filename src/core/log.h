// The process-wide line logger. Every line goes to standard error prefixed
// with the local date and time, written whole by one write under one lock,
// so lines of concurrent tasks never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

// Replaces the destination of log lines (whole prefixed lines, newline
// included); an empty function restores standard error. For tests.
void setLogSink(std::function<void(std::string_view)> sink);

// The program-event layout: coloured level word and tag, then the message.
std::string eventLine(std::string_view colour, std::string_view level, std::string_view tag,
                      std::string_view message);

template <class... Args>
void logLine(std::string_view colour, std::string_view level, std::string_view tag,
             fmt::format_string<Args...> format, Args&&... args) {
  writeLogLine(eventLine(colour, level, tag, fmt::format(format, std::forward<Args>(args)...)));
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
