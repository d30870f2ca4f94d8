/*
 * Table-driven tests of FlagSet parsing and its usage text, plus a check of localAddress. Each
 * case builds a fresh Flags holder, so values stored by one case cannot leak into the next. Every
 * case compares the outcome and the message, and only ok cases compare the bound dir, addr and
 * host values.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

#include "app/startup.h"

namespace mossdrop {
namespace {

// Members are initialised in declaration order, so set exists before the references into it are
// taken. The three options use the same names and help texts that runProgram registers.
struct Flags {
  FlagSet set{"/usr/bin/mossdrop"};
  std::string& dir = set.stringFlag("dir", "", "directory used to store and share files");
  std::string& addr = set.stringFlag("addr", "127.0.0.1:8080", "local address to listen on");
  bool& host = set.boolFlag("host", "listen on all network interfaces so other computers can connect");
};

TEST(FlagSetTest, Parsing) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message, dir, addr;
    bool host;
  } cases[] = {
      {{"-dir", "x"}, FlagSet::Outcome::ok, "", "x", "127.0.0.1:8080", false},
      {{"--dir=x", "-host"}, FlagSet::Outcome::ok, "", "x", "127.0.0.1:8080", true},
      {{"-host", "-addr", ":9"}, FlagSet::Outcome::ok, "", "", ":9", true},
      {{"-dir", "-host"}, FlagSet::Outcome::ok, "", "-host", "127.0.0.1:8080", false},
      {{"-dir=a=b"}, FlagSet::Outcome::ok, "", "a=b", "127.0.0.1:8080", false},
      {{"-host=false", "-dir", "y"}, FlagSet::Outcome::ok, "", "y", "127.0.0.1:8080", false},
      {{"stray", "-dir", "x"}, FlagSet::Outcome::ok, "", "", "127.0.0.1:8080", false},
      {{"--", "-dir", "x"}, FlagSet::Outcome::ok, "", "", "127.0.0.1:8080", false},
      {{"-dir", "x", "-", "-nope"}, FlagSet::Outcome::ok, "", "x", "127.0.0.1:8080", false},
      {{"-nope"}, FlagSet::Outcome::error, "flag provided but not defined: -nope", "", "127.0.0.1:8080", false},
      {{"-dir"}, FlagSet::Outcome::error, "flag needs an argument: -dir", "", "127.0.0.1:8080", false},
      {{"---dir"}, FlagSet::Outcome::error, "bad flag syntax: ---dir", "", "127.0.0.1:8080", false},
      {{"-=x"}, FlagSet::Outcome::error, "bad flag syntax: -=x", "", "127.0.0.1:8080", false},
      {{"-host=maybe"}, FlagSet::Outcome::error, "invalid boolean value \"maybe\" for -host: parse error", "",
       "127.0.0.1:8080", false},
      {{"-h"}, FlagSet::Outcome::help, "", "", "127.0.0.1:8080", false},
      {{"--help"}, FlagSet::Outcome::help, "", "", "127.0.0.1:8080", false},
  };
  // Only ok cases compare values, so the error and help rows carry the defaults merely as filler.
  // message() must stay empty for every ok and help case.
  for (const auto& c : cases) {
    Flags f;
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(f.set.parse(c.args), c.outcome) << label;
    EXPECT_EQ(f.set.message(), c.message) << label;
    if (c.outcome == FlagSet::Outcome::ok) {
      EXPECT_EQ(f.dir, c.dir) << label;
      EXPECT_EQ(f.addr, c.addr) << label;
      EXPECT_EQ(f.host, c.host) << label;
    }
  }
}

// Pins the exact layout. Options appear in name order, "string" follows each text option, and the
// help sits on a tab-indented line. Only addr shows a quoted default, because dir's default is
// empty and host is a switch.
TEST(FlagSetTest, Usage) {
  Flags f;
  EXPECT_EQ(f.set.usage(),
            "Usage of /usr/bin/mossdrop:\n"
            "  -addr string\n"
            "    \tlocal address to listen on (default \"127.0.0.1:8080\")\n"
            "  -dir string\n"
            "    \tdirectory used to store and share files\n"
            "  -host\n"
            "    \tlisten on all network interfaces so other computers can connect\n");
}

TEST(StartupTest, LocalAddress) {
  EXPECT_EQ(localAddress("127.0.0.1:8080"), "127.0.0.1:8080");
  EXPECT_EQ(localAddress(":8080"), "localhost:8080");
  EXPECT_EQ(localAddress("0.0.0.0:9000"), "localhost:9000");
  EXPECT_EQ(localAddress("[::]:9000"), "localhost:9000");
  EXPECT_EQ(localAddress("nonsense"), "nonsense");
}

}  // namespace
}  // namespace mossdrop
