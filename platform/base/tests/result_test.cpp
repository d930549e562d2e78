/*
 * Tests vorn::Result: it is true when it holds a value and dereferences to it, gives back the
 * error passed to err(), falls back through value_or, holds move-only values, and in its void form
 * is a success when default-constructed.
 */
#include "vorn/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

enum class Fault { kShort, kLong };

vorn::Result<int, Fault> parse(int n) {
  if (n < 0) return vorn::err(Fault::kShort);
  return n * 2;
}

TEST(Result, CarriesValueOrError) {
  auto ok = parse(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 8);
  auto bad = parse(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Fault::kShort);
  EXPECT_EQ(bad.value_or(7), 7);
}

TEST(Result, HoldsMoveOnlyValuesAndVoid) {
  vorn::Result<std::unique_ptr<int>, std::string> p = std::make_unique<int>(3);
  ASSERT_TRUE(p);
  auto owned = std::move(p).value();
  EXPECT_EQ(*owned, 3);

  vorn::Result<void, std::string> done;
  EXPECT_TRUE(done);
  vorn::Result<void, std::string> failed = vorn::err(std::string("closed"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "closed");
}

}  // namespace
