/*
 * Checks how base::Error builds its text, matches identities and carries typed details, then how
 * the propagation macros hand a failure up. The sentinels form a chain by kind, from
 * kNarrowerNotFound over kLocalNotFound to kNotFound, and the tests reuse it to show that Is
 * follows the chain in one direction only. Text and identity are checked as separate things: a
 * wrapper extends the first and keeps the second.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The number shapes the printed text and can be read back through As, which proves that the detail
// itself came through the wrapping and not just its text.
struct CodeDetail final : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  std::string Text() const override { return "status " + std::to_string(code); }
  int code;
};

const Error kLocalSentinel = Error::Sentinel("credential not found");
// Named from another file during static initialisation, as modules do.
const Error kLocalNotFound = Error::Sentinel("saved thing not found", kNotFound);
// Takes kLocalNotFound as its kind, so it must stay below it: constants in one file are
// initialised from top to bottom.
const Error kNarrowerNotFound = Error::Sentinel("saved thing gone", kLocalNotFound);

TEST(ErrorTest, WrappingReadsOutwardIn) {
  Error inner = Error::New("disk full");
  Error outer = Error::Wrap("save queue", Error::Wrap("write file", inner));
  EXPECT_EQ(outer.Text(), "save queue: write file: disk full");
  // Cause takes off one layer only, so the middle wrapper still shows in the text that is left.
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "write file: disk full");
  EXPECT_EQ(inner.Cause(), nullptr);
}

TEST(ErrorTest, WithCauseKeepsItsOwnTextButStillChains) {
  Error e = Error::WithCause("bridge answered 502 (bad gateway)", kUnavailable);
  EXPECT_EQ(e.Text(), "bridge answered 502 (bad gateway)");
  EXPECT_TRUE(Is(e, kUnavailable));
}

TEST(ErrorTest, IdentityIsByValueNotByText) {
  Error wrapped = Error::Wrap("read credential", Error::Wrap("lookup", kLocalSentinel));
  EXPECT_TRUE(Is(wrapped, kLocalSentinel));
  EXPECT_FALSE(Is(wrapped, kNotFound));
  // Same text, different identity.
  EXPECT_FALSE(Is(Error::New("credential not found"), kLocalSentinel));
  EXPECT_FALSE(Is(Error::Sentinel("credential not found"), kLocalSentinel));
  // A plain error is no target.
  Error plain = Error::New("x");
  EXPECT_FALSE(Is(plain, plain));
  EXPECT_TRUE(Is(kCanceled, kCanceled));
  EXPECT_FALSE(Is(kCanceled, kDeadlineExceeded));
}

TEST(ErrorTest, ASentinelCanBeAKindOfAnother) {
  Error wrapped = Error::Wrap("load", Error::Wrap("lookup", kNarrowerNotFound));
  EXPECT_EQ(wrapped.Text(), "load: lookup: saved thing gone");
  EXPECT_TRUE(Is(wrapped, kNarrowerNotFound));
  EXPECT_TRUE(Is(wrapped, kLocalNotFound));
  EXPECT_TRUE(Is(wrapped, kNotFound));
  EXPECT_FALSE(Is(wrapped, kUnavailable));
  // Only outward: the wider sentinel is not the narrower one.
  EXPECT_FALSE(Is(kNotFound, kLocalNotFound));
  EXPECT_FALSE(Is(kLocalNotFound, kNarrowerNotFound));
  EXPECT_EQ(kLocalNotFound.Text(), "saved thing not found");
  EXPECT_EQ(kLocalNotFound.Cause(), nullptr);
}

TEST(ErrorTest, WithKindKeepsTheTextAndAddsAnIdentity) {
  const Error transport = Error::Wrap("connect", kDeadlineExceeded);
  // The kind is added at a middle layer, so the outer Wrap has to let both branches through: the
  // added kLocalNotFound and the wrapped kDeadlineExceeded.
  const Error e = Error::Wrap("save", Error::WithKind(Error::Wrap("bridge", transport), kLocalNotFound));
  EXPECT_EQ(e.Text(), "save: bridge: connect: context deadline exceeded");
  EXPECT_TRUE(Is(e, kLocalNotFound));
  EXPECT_TRUE(Is(e, kNotFound)) << "and what that kind is a kind of";
  EXPECT_TRUE(Is(e, kDeadlineExceeded)) << "and what it wraps";
  EXPECT_FALSE(Is(e, kNarrowerNotFound));
  EXPECT_FALSE(Is(transport, kLocalNotFound));
  // A plain error as the kind adds no identity.
  EXPECT_FALSE(Is(Error::WithKind(transport, Error::New("x")), kNotFound));
}

TEST(ErrorTest, DetailIsFoundThroughWrapping) {
  Error e = Error::Wrap("open session", Error::FromDetail(std::make_shared<CodeDetail>(503)));
  EXPECT_EQ(e.Text(), "open session: status 503");
  const CodeDetail* d = As<CodeDetail>(e);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 503);
  EXPECT_EQ(As<CodeDetail>(Error::New("other")), nullptr);
}

TEST(ErrorTest, DetailWithCauseKeepsTheDetailTextAndChains) {
  Error e = Error::Wrap("fetch", Error::FromDetail(std::make_shared<CodeDetail>(504), kDeadlineExceeded));
  EXPECT_EQ(e.Text(), "fetch: status 504");
  EXPECT_TRUE(Is(e, kDeadlineExceeded));
  ASSERT_NE(As<CodeDetail>(e), nullptr);
  EXPECT_EQ(As<CodeDetail>(e)->code, 504);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Failf("odd value {}", v);
  return v / 2;
}

// For 6 the first Half gives 3 and the second one fails, hence "odd value 3"; 8 goes through 4 to
// 2.
Result<int> Quarter(int v) {
  ASSIGN_OR_RETURN(int half, Half(v));
  ASSIGN_OR_RETURN(auto quarter, Half(half));
  return quarter;
}

// Drops the halved number and keeps only success or failure, which shows the macro taking a
// Result<int> inside a function that returns Status.
Status CheckEven(int v) {
  RETURN_IF_ERROR(Half(v));
  return Ok();
}

TEST(ErrorTest, PropagationMacros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  ASSERT_FALSE(Quarter(6).has_value());
  EXPECT_EQ(Quarter(6).error().Text(), "odd value 3");
  EXPECT_TRUE(CheckEven(4).has_value());
  EXPECT_EQ(CheckEven(5).error().Text(), "odd value 5");
}

}  // namespace
}  // namespace base
