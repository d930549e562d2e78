#include "vorn/utf8.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Utf8, PrefixAndLengthCountCharactersNotBytes) {
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view prefix;
    std::size_t length;
  };
  const Case cases[] = {
      {"0123456789", 8, "01234567", 10},
      {"abc", 8, "abc", 3},
      {"", 8, "", 0},
      {"请求编号一二三四五", 8, "请求编号一二三四", 9},
      {"a\xe4\xb8", 2, "a\xe4\xb8", 2},   // a character cut short by the end counts as one
      {"\xff\xfe" "ab", 3, "\xff\xfe" "a", 4},  // so does a byte that starts none
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.n), c.prefix) << c.text;
    EXPECT_EQ(utf8_length(c.text), c.length) << c.text;
  }
}

}  // namespace
}  // namespace vorn
