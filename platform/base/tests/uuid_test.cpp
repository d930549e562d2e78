/*
 * Draws 64 ids from uuid_v4, matches each against the lower-case version-4 form with a variant
 * digit of 8, 9, a or b, and expects no repeats.
 */
#include "vorn/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vorn {
namespace {

TEST(Uuid, RandomVersionFourInLowerCaseHyphenatedForm) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vorn
