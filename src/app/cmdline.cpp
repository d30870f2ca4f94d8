/*
 * Registers options in a std::map keyed by name and hands out references into each entry, so parse
 * writes values straight into variables the caller holds. parse walks the arguments left to right,
 * stops at the first argument that is not an option, and on failure leaves a one-line reason in
 * message_. wasSet and usage read the same map after parsing, and usage lists the entries in the
 * map's name order.
 */
#include "app/cmdline.h"

#include "core/format.h"

namespace mossdrop {

// Registering a name again reuses its entry and overwrites its help and value. The returned
// reference stays valid because std::map does not move its elements when later options are
// inserted.
std::string& FlagSet::stringFlag(const std::string& name, std::string defaultValue, std::string help) {
  Flag& f = flags_[name];
  f.help = std::move(help);
  // defaultValue is copied before the parameter is moved into text. Swapping these two lines would
  // leave a moved-from string as the default shown in usage.
  f.defaultValue = defaultValue;
  f.text = std::move(defaultValue);
  return f.text;
}

bool& FlagSet::boolFlag(const std::string& name, std::string help) {
  Flag& f = flags_[name];
  f.isBool = true;
  f.help = std::move(help);
  return f.boolean;
}

bool FlagSet::wasSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument shorter than two characters or without a leading dash ends parsing with success,
    // and the rest is left unread. Examples are "stray" and a lone "-".
    if (arg.size() < 2 || arg[0] != '-') return Outcome::ok;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return Outcome::ok;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    // A third dash, as in "---dir", or a name that begins with "=", as in "-=x", is refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message_ = "bad flag syntax: " + arg;
      return Outcome::error;
    }
    bool hasValue = false;
    std::string value;
    // The search starts at index 1 and splits at the first "=" after the name, so "-dir=a=b" gives
    // name "dir" and value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is recognised only when no option of that name was registered.
      if (name == "h" || name == "help") return Outcome::help;
      message_ = "flag provided but not defined: -" + name;
      return Outcome::error;
    }
    Flag& f = it->second;
    if (f.isBool) {
      // A bare switch never takes the next argument, so only "-name=value" can turn it off.
      if (!hasValue) {
        f.boolean = true;
      } else if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
                 value == "True") {
        f.boolean = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        f.boolean = false;
      } else {
        message_ = "invalid boolean value " + quote(value) + " for -" + name + ": parse error";
        return Outcome::error;
      }
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          message_ = "flag needs an argument: -" + name;
          return Outcome::error;
        }
        // The next argument is taken as it is, even when it looks like an option: "-dir -host"
        // sets dir to "-host".
        value = args[++i];
      }
      f.text = value;
    }
    f.set = true;
  }
  return Outcome::ok;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.isBool) out += " string";
    out += "\n    \t" + f.help;
    // Switches and options with an empty default show no default.
    if (!f.isBool && !f.defaultValue.empty()) out += " (default " + quote(f.defaultValue) + ")";
    out += '\n';
  }
  return out;
}

}  // namespace mossdrop
