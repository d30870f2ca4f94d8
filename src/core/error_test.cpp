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

TEST(ErrorTest, SystemCodesSurviveWrapping) {
  Error missing = systemError(ENOENT, "open", "/x/y");
  EXPECT_EQ(missing.message(), "open /x/y: No such file or directory");
  EXPECT_TRUE(isNotExist(Error::context(missing, "cannot read")));
  EXPECT_TRUE(isNotExist(systemError(ENOTDIR, "lstat", "/f/x")));
  EXPECT_FALSE(isNotExist(Error("plain")));
  EXPECT_TRUE(isExist(Error::join({Error("a"), systemError(EEXIST, "mkdir", "/d")})));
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
