#include <ctime>

#include "app/startup.h"
#include "core/log.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  using namespace mossdrop;
  // Lines leave in batches, each batch in one system call: a busy server
  // would otherwise make one per request log line.
  setLogSink(platform::writeStandardError, SinkCalls::batched);
  // Local time changes only with the second: each thread keeps the last one.
  setLogClock([] {
    thread_local std::time_t second = -1;
    thread_local std::tm local{};
    std::time_t now = std::time(nullptr);
    if (now != second) {
      local = platform::localTime(now);
      second = now;
    }
    return local;
  });
  return runProgram(platform::commandLineArguments(argc, argv));
}
