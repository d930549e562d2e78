/*
 * Tests vorn::format and the UTF-8 validator. {} takes a value's display form and {:?} its debug
 * form: strings quoted and escaped, a type's to_string and debug_string used as given, a type with
 * only to_string falling back to it, optionals as Some or None; {{ and }} stand for braces.
 */
#include "vorn/format.h"
#include "vorn/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Addr {
  std::string to_string() const { return "1.2.3.4:53"; }
  std::string debug_string() const { return "Addr(1.2.3.4:53)"; }
};

struct Tag {
  std::string to_string() const { return "direct"; }
};

TEST(Format, FillsDisplayAndDebugPlaceholdersInOrder) {
  EXPECT_EQ(vorn::format("[路由器] 初始化完成: {} 条规则, 域名解析={}", 3, true),
            "[路由器] 初始化完成: 3 条规则, 域名解析=true");
  EXPECT_EQ(vorn::format("{} {:?}", std::string("a\"b"), std::string("a\"b\n")), "a\"b \"a\\\"b\\n\"");
  EXPECT_EQ(vorn::format("{} / {:?}", Addr{}, Addr{}), "1.2.3.4:53 / Addr(1.2.3.4:53)");
  EXPECT_EQ(vorn::format("{:?}", Tag{}), "direct");
  EXPECT_EQ(vorn::format("{:?} {:?}", std::optional<int>(4), std::optional<int>()), "Some(4) None");
  EXPECT_EQ(vorn::format("{{}} {} {}", -7, 2.5), "{} -7 2.5");
}

TEST(Format, ToleratesArgumentCountMismatch) {
  // A placeholder with no argument left becomes empty text.
  EXPECT_EQ(vorn::format("{} and {}", 1), "1 and ");
  // Extra arguments are dropped.
  EXPECT_EQ(vorn::format("none", 1, 2), "none");
  // An unclosed brace is copied as it stands.
  EXPECT_EQ(vorn::format("open {", 1), "open {");
}

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"中文", true},
      {"\xf0\x9f\x98\x80", true},       // U+1F600
      {"\xc0\xaf", false},              // overlong '/'
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xe4\xb8", false},              // truncated
      {"\x80", false},                  // stray continuation
      {std::string("a\0b", 3), true},   // NUL is valid UTF-8
  };
  // vorn::debug prints the bytes escaped, so a failure shows the malformed input.
  for (const auto& c : cases) EXPECT_EQ(vorn::is_valid_utf8(c.bytes), c.valid) << vorn::debug(c.bytes);
}

}  // namespace
