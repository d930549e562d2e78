/*
 * Tests that base64 encoding and decoding round-trip the standard vectors and a binary case, and
 * that decoding refuses any text that is not in canonical form.
 */
#include "vorn/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, RoundTripsTheRfcVectorsAndBinary) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
               {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::base64_encode(c.bytes), c.text);
    EXPECT_EQ(vorn::base64_decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, RefusesAnythingButCanonicalText) {
  // Missing or extra padding, non-zero unused bits (Zh==, Zm9=), white space, padding inside, the
  // URL-safe alphabet and foreign characters must all fail.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm 9", "Zh==", "Zm9=", "=Zm9", "Zg==Zg==", "Zm-_", "****"}) {
    EXPECT_FALSE(vorn::base64_decode(bad)) << bad;
  }
}

}  // namespace
