#include <string>
#include <vector>

#include "app/startup.h"

int main(int argc, char** argv) {
  return mossdrop::runProgram(std::vector<std::string>(argv, argv + argc));
}
