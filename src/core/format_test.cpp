/*
 * Checks the formatting helpers against tables of inputs and expected text, then drives the logger
 * through a capturing sink. The log tests replace the process-wide sink and clock. Each sink
 * captures a local vector or string, so every test resets the hooks to empty before it returns.
 */
#include "core/format.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"

namespace mossdrop {
namespace {

using namespace std::chrono_literals;

// The 1048575 case shows that the unit is chosen before rounding. The int64_t maximum lands on the
// last unit, "8.0 EiB".
TEST(FormatTest, Size) {
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {-5, "-5 B"},
      {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSize(c.bytes), c.want) << c.bytes;
}

TEST(FormatTest, Rate) {
  EXPECT_EQ(formatRate(1000, 0ns), "0 B");
  EXPECT_EQ(formatRate(1000, -1s), "0 B");
  // 10 << 20 bytes over 4s is 2621440 bytes a second, or 2.5 MiB. 100 bytes over 3s is cut, not
  // rounded, to 33.
  EXPECT_EQ(formatRate(10 << 20, 4s), "2.5 MiB");
  EXPECT_EQ(formatRate(100, 3s), "33 B");
}

// The cases sit on the rounding edges. 400us rounds down to zero, while 500us is exactly half a
// millisecond and rounds up. 999600us reaches a full second. 1040ms against 1050ms shows tenths
// rounding half away from zero, with no ".0" printed.
TEST(FormatTest, Duration) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {400us, "0s"},
      {500us, "1ms"},
      {250ms, "250ms"},
      {999600us, "1s"},
      {1040ms, "1s"},
      {1050ms, "1.1s"},
      {2500ms, "2.5s"},
      {60s, "1m0s"},
      {61250ms, "1m1.3s"},
      {3600s, "1h0m0s"},
      {26h + 3min + 4100ms, "26h3m4.1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

// Each case starts from "x" to show that the digits are appended, not assigned. The uint64_t
// maximum fills all twenty places.
TEST(FormatTest, Digits) {
  struct {
    uint64_t value;
    size_t width;
    const char* want;
  } cases[] = {{0, 2, "00"}, {7, 2, "07"}, {2026, 4, "2026"}, {12345, 4, "12345"},
               {18446744073709551615u, 1, "18446744073709551615"}};
  for (const auto& c : cases) {
    std::string out = "x";
    appendDigits(out, c.value, c.width);
    EXPECT_EQ(out, std::string("x") + c.want) << c.value;
  }
}

// The NUL case is built with an explicit length of 5, because a C string would end at the NUL.
TEST(FormatTest, Quote) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {R"(C:\My "Files")", R"("C:\\My \"Files\"")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(FormatTest, EscapeControls) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {R"(C:\My "Files")", R"(C:\My "Files")"},
      {"a\nb\r\t", R"(a\nb\r\t)"},
      {"\033[31mred", R"(\x1b[31mred)"},
      {"c1 \xC2\x9B" "2J del\x7F", R"(c1 \u009b2J del\x7f)"},
      {"caf\xc3\xa9 bad\xff", "caf\xc3\xa9 bad\\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << c.in;
}

// substr(20) skips the "YYYY/MM/DD HH:MM:SS " prefix. The argument's newlines and ESC bytes come
// out as escapes, so the forged text stays inside one line. The Error is escaped through its
// message, with BEL shown as \a. Numbers pass unchanged.
TEST(LogTest, ValuesFromOutsideAreEscaped) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  std::string forged = "x\n2024/01/01 00:00:00 \033[32mOK    START    \033[0m forged\n";
  logWarn("LIST", "skipping symbolic link /{}", forged);
  logWarn("LIST", "cannot inspect /{}: {}", "a\rb", Error("lstat a\x1b]0;title\x07: denied"));
  logInfo("UPLOAD", "{} of {} parts", 3, int64_t{4});
  setLogSink(nullptr);

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(20),
            "\033[33mWARN  LIST     \033[0m skipping symbolic link /x\\n2024/01/01 00:00:00 \\x1b[32mOK    START    "
            "\\x1b[0m forged\\n\n");
  EXPECT_EQ(lines[1].substr(20),
            "\033[33mWARN  LIST     \033[0m cannot inspect /a\\rb: lstat a\\x1b]0;title\\a: denied\n");
  EXPECT_EQ(lines[2].substr(20), "\033[36mINFO  UPLOAD   \033[0m 3 of 4 parts\n");
}

// tm_year counts from 1900 and tm_mon from 0, so this clock must print as 2024/05/06 07:08:09.
TEST(LogTest, LineLayout) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  setLogClock([] {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 6;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    return t;
  });
  logInfo("START", "upload directory  {}", "/srv");
  logError("SYNC", "boom\n");
  logSuccess("UPLOAD", "saved");
  setLogClock(nullptr);
  // With the clock removed, the prefix comes from the current UTC time, so only its layout is
  // checked below.
  logInfo("START", "in UTC");
  setLogSink(nullptr);

  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i].substr(0, 20), "2024/05/06 07:08:09 ") << i;
  // Without a clock the prefix still has the "YYYY/MM/DD HH:MM:SS " layout.
  ASSERT_GE(lines[3].size(), 20u);
  EXPECT_TRUE(lines[3].starts_with("20"));
  EXPECT_EQ(lines[3][4], '/');
  EXPECT_EQ(lines[3][7], '/');
  EXPECT_EQ(lines[3][13], ':');
  EXPECT_EQ(lines[3][19], ' ');
  EXPECT_EQ(lines[0].substr(20), "\033[36mINFO  START    \033[0m upload directory  /srv\n");
  EXPECT_EQ(lines[1].substr(20), "\033[31mERROR SYNC     \033[0m boom\n");  // no second newline
  EXPECT_EQ(lines[2].substr(20), "\033[32mOK    UPLOAD   \033[0m saved\n");
}

TEST(LogTest, BatchedSinkGetsEveryLineWholeAndInOrder) {
  std::mutex mu;
  std::string out;  // GUARDED_BY(mu)
  int calls = 0;    // GUARDED_BY(mu)
  setLogSink(
      [&](std::string_view lines) {
        std::lock_guard lock(mu);
        out += lines;
        ++calls;
      },
      SinkCalls::batched);

  // A single line arrives by itself, soon.
  logInfo("START", "alone");
  // Polls for up to 500 × 10ms, far longer than kLogBatchDelay, waiting for the lone line's batch.
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mu);
    if (!out.empty()) break;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(out.ends_with("alone\n")) << out;
    out.clear();
    calls = 0;
  }

  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int n = 0; n < kLines; ++n) logInfo("SYNC", "writer {} line {}", t, n);
    });
  }
  for (auto& w : writers) w.join();
  // Lines still queued after the writers finish are handed to this sink before it is removed.
  flushLog();
  setLogSink(nullptr);
  std::lock_guard lock(mu);

  std::vector<int> next(kThreads, 0);
  size_t count = 0;
  // Every chunk must end in whole lines. Lines from different writers may mix, but each writer's
  // numbers must rise by one.
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    std::string line = out.substr(at, end - at);
    at = end + 1;
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + line.find("writer"), "writer %d line %d", &t, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(n, next[t]++) << line;  // each writer's lines in its order
    ++count;
  }
  // All 2000 lines arrive, none lost or split across calls.
  EXPECT_EQ(count, size_t{kThreads * kLines});
  EXPECT_LT(calls, kThreads * kLines);  // the lines left in batches
}

}  // namespace
}  // namespace mossdrop
