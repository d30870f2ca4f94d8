// A small command-line option parser: options take one or two dashes, a
// value follows as the next argument or after "=", parsing stops at the first
// argument that is not an option, and "-h"/"-help" ask for the usage text.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace mossdrop {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // A text option; the returned reference receives the value.
  std::string& stringFlag(const std::string& name, std::string defaultValue, std::string help);
  // A switch: "-name" turns it on, "-name=false" off.
  bool& boolFlag(const std::string& name, std::string help);

  enum class Outcome { ok, help, error };
  // Parses the arguments (without the program name). On error, message()
  // holds the one-line reason.
  Outcome parse(const std::vector<std::string>& args);
  const std::string& message() const { return message_; }
  // True when the option was given on the command line.
  bool wasSet(const std::string& name) const;
  // "Usage of PROGRAM:" and the options in alphabetical order.
  std::string usage() const;

 private:
  struct Flag {
    bool isBool = false;
    std::string help;
    std::string defaultValue;
    std::string text;
    bool boolean = false;
    bool set = false;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::string message_;
};

}  // namespace mossdrop
