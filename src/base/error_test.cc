/*
 * Checks that wrapping joins texts outer to inner with each cause still reachable, that chain
 * queries look past the outermost error, and that the assign macro passes on either the value or
 * the error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ombrel {
namespace {

Result<int> Parse(bool fail) {
  if (fail) return Error::New("bad number");
  return 7;
}

Result<int> Twice(bool fail) {
  // On failure this line returns Parse's error from Twice with no context added.
  OMBREL_ASSIGN_OR_RETURN(int v, Parse(fail));
  return v * 2;
}

Error Step(bool fail) {
  Result<int> r = Twice(fail);
  if (!r.ok()) return Error::Wrap("step", r.error());
  return Error();
}

TEST(Error, WrapsReadOuterToInnerAndKeepTheCause) {
  EXPECT_TRUE(Step(false).ok());
  Error e = Error::Wrap("outer", Step(true));
  EXPECT_EQ(e.message(), "outer: step: bad number");
  EXPECT_EQ(e.Cause().message(), "step: bad number");
  EXPECT_EQ(e.Cause().Cause().message(), "bad number");
  EXPECT_TRUE(e.Cause().Cause().Cause().ok());
  EXPECT_TRUE(Error::Wrap("ctx", Error()).ok());
}

TEST(Error, ChainQueries) {
  Error sentinel = Error::New("sentinel");
  Error refused = Error::System(ECONNREFUSED, "connection refused");
  // Three nodes deep: only the innermost, refused, carries the errno, so Any must walk the whole
  // chain.
  Error e = Error::WithCause("dial failed (connection refused) then", Error::Wrap("dial", refused));
  EXPECT_TRUE(e.Any([](const Error& x) { return x.sys_errno() == ECONNREFUSED; }));
  EXPECT_FALSE(e.Any([](const Error& x) { return x.timeout(); }));
  EXPECT_TRUE(Error::Wrap("a", sentinel).Is(sentinel));
  // Equal text is not enough: each New makes its own node.
  EXPECT_FALSE(Error::New("sentinel").Is(sentinel));
  Result<int> r = Twice(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad number");
  EXPECT_EQ(*Twice(false), 14);
}

}  // namespace
}  // namespace ombrel
