#include "core/log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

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

// The lines waiting for a batched sink, and the thread that hands them over.
// It is made once and never destroyed, and its thread is never joined, so
// that lines written while the process ends still find it.
class LineQueue {
 public:
  void push(std::shared_ptr<const Hooks> h, std::string_view line) {
    bool behind;
    {
      std::lock_guard lock(mu_);
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
      if (pending_.empty()) wake_.notify_one();
      pending_ += line;
      hooks_ = std::move(h);
      behind = pending_.size() >= kLogQueueLimit;
    }
    if (behind) flush();  // waits for the sink's current call, then writes
  }

  void flush() {
    std::lock_guard writing(writing_);
    std::shared_ptr<const Hooks> h;
    {
      std::lock_guard lock(mu_);
      batch_.swap(pending_);  // the queue keeps the last batch's memory
      h = hooks_;
    }
    if (!batch_.empty()) h->sink(batch_);
    batch_.clear();
  }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !pending_.empty(); });
        // Lines written in the next moment leave with this one.
        wake_.wait_for(lock, kLogBatchDelay);
      }
      flush();
    }
  }

  std::mutex writing_;  // held while the sink runs, so that batches leave in order; taken before mu_
  std::string batch_;   // GUARDED_BY(writing_)
  std::mutex mu_;
  std::condition_variable wake_;
  std::string pending_;                 // GUARDED_BY(mu_)
  std::shared_ptr<const Hooks> hooks_;  // GUARDED_BY(mu_): the sink of the pending lines
  bool started_ = false;                // GUARDED_BY(mu_)
};

LineQueue& lineQueue() {
  static LineQueue& queue = *new LineQueue;
  return queue;
}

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
  // "YYYY/MM/DD HH:MM:SS ", written by hand: this runs for every line.
  std::string line;
  line.reserve(20 + text.size() + 1);
  appendDigits(line, static_cast<uint64_t>(std::max(local.tm_year + 1900, 0)), 4);
  line += '/';
  appendDigits(line, static_cast<uint64_t>(local.tm_mon + 1), 2);
  line += '/';
  appendDigits(line, static_cast<uint64_t>(local.tm_mday), 2);
  line += ' ';
  appendDigits(line, static_cast<uint64_t>(local.tm_hour), 2);
  line += ':';
  appendDigits(line, static_cast<uint64_t>(local.tm_min), 2);
  line += ':';
  appendDigits(line, static_cast<uint64_t>(local.tm_sec), 2);
  line += ' ';
  line += text;
  if (line.back() != '\n') line += '\n';
  if (h->sink && h->calls == SinkCalls::batched) {
    lineQueue().push(std::move(h), line);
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
  if (calls == SinkCalls::batched) {
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(flushLog); });
  }
  flushLog();  // queued lines go to the sink they were written for
  changeHooks([&](Hooks& h) {
    h.sink = std::move(sink);
    h.calls = calls;
  });
}

void flushLog() { lineQueue().flush(); }

void setLogClock(LogClock clock) {
  changeHooks([&](Hooks& h) { h.clock = std::move(clock); });
}

std::string eventLine(std::string_view colour, std::string_view level, std::string_view tag,
                      std::string_view message) {
  std::string line;
  line.reserve(colour.size() + 16 + kColourReset.size() + 1 + message.size());
  line += colour;
  line += level;
  if (level.size() < 5) line.append(5 - level.size(), ' ');
  line += ' ';
  line += tag;
  if (tag.size() < 9) line.append(9 - tag.size(), ' ');
  line += kColourReset;
  line += ' ';
  line += message;
  return line;
}

}  // namespace mossdrop
