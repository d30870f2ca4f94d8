#include <ctime>

#include "app/startup.h"
#include "core/log.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  using namespace mossdrop;
  setLogSink(platform::writeStandardError);
  setLogClock([] { return platform::localTime(std::time(nullptr)); });
  return runProgram(platform::commandLineArguments(argc, argv));
}
