#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace mossdrop {
namespace {

TEST(ErrorTest, IdentitySeesThroughWrapAndJoin) {
  const Error sentinel("file changed during sync");
  const Error other("file changed during sync");  // same text, other identity
  Error wrapped = Error::context(Error::wrap(sentinel, "inner"), "outer");
  Error joined = Error::join({Error("disk full"), wrapped});

  EXPECT_TRUE(is(sentinel, sentinel));
  EXPECT_TRUE(is(wrapped, sentinel));
  EXPECT_TRUE(is(joined, sentinel));
  EXPECT_FALSE(is(joined, other));
  EXPECT_FALSE(is(sentinel, wrapped));
  EXPECT_EQ(wrapped.message(), "outer: inner");
  EXPECT_EQ(joined.message(), "disk full\nouter: inner");
}

// errno values are the generic category everywhere (the system category
// holds Windows error codes on Windows).
std::error_code errnoCode(int code) { return std::error_code(code, std::generic_category()); }

TEST(ErrorTest, CodesSurviveWrappingAndJoining) {
  Error missing = systemError(errnoCode(ENOENT), "open", "/x/y");
  EXPECT_EQ(missing.message(), "open /x/y: No such file or directory");
  EXPECT_TRUE(isNotExist(Error::context(missing, "cannot read")));
  EXPECT_TRUE(isNotExist(systemError(errnoCode(ENOTDIR), "lstat", "/f/x")));
  EXPECT_FALSE(isNotExist(Error("plain")));
  EXPECT_TRUE(isExist(Error::join({Error("a"), systemError(errnoCode(EEXIST), "mkdir", "/d")})));
  // The first coded error of a chain is its code; a later one is still found
  // by condition.
  Error both = Error::join({Error("x", errnoCode(EACCES)), Error("y", errnoCode(EXDEV))});
  EXPECT_EQ(both.code(), std::errc::permission_denied);
  EXPECT_TRUE(is(both, std::errc::cross_device_link));
  EXPECT_FALSE(is(both, std::errc::file_exists));
  EXPECT_FALSE(Error("no code").code());
}

TEST(ErrorTest, JoinStatus) {
  Status ok;
  Status bad = fail("write failed");
  Status worse = fail("close failed");
  EXPECT_TRUE(joinStatus(ok, ok));
  EXPECT_EQ(joinStatus(bad, ok).error().message(), "write failed");
  EXPECT_EQ(joinStatus(ok, worse).error().message(), "close failed");
  EXPECT_EQ(joinStatus(bad, worse).error().message(), "write failed\nclose failed");
}

}  // namespace
}  // namespace mossdrop
