/*
 * Tests the enum helpers: schema names for defined numbers, and UNKNOWN for gaps, negative numbers
 * and large numbers. A decoded envelope keeps its raw type number, while known_type and
 * known_satisfaction_status fold undefined values into their unknown constants.
 */
#include "vorn/wire/message_type.h"

#include <gtest/gtest.h>

#include "hex.h"
#include "vorn/wire/codec.h"

namespace vorn::wire {
namespace {

using testing::hex;

TEST(MessageType, NamesAreTheSchemaNamesAndUnknownOutsideTheEnum) {
  struct Case {
    int type;
    const char* name;
  };
  const Case cases[] = {
      {0, "UNKNOWN"},         {1, "VPN_NODES"},          {3, "USER_STATISTICS"},
      {4, "UNKNOWN"},         {20, "CHAT_REGISTER"},     {33, "CHAT_TRANSFER_TO_PRIVATE"},
      {34, "UNKNOWN"},        {99, "UNKNOWN"},           {100, "LOCAL_START"},
      {106, "LOCAL_PING"},    {107, "UNKNOWN"},          {12345, "UNKNOWN"},
      {-1, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_type_to_string(c.type), c.name) << c.type;
  }
}

TEST(MessageType, NumberOutsideTheEnumIsKeptAndReadsAsUnknown) {
  auto m = decode_envelope(hex("08 B9 60 12 01 31"));
  ASSERT_TRUE(m.has_value());
  // type_number returns the raw 12345 that decoding kept, while known_type folds it to UNKNOWN.
  EXPECT_EQ(type_number(*m), 12345);
  EXPECT_EQ(known_type(*m), UNKNOWN);

  // Once a defined value is set, known_type returns it unchanged.
  m->set_type(LOCAL_PING);
  EXPECT_EQ(known_type(*m), LOCAL_PING);
}

TEST(MessageType, SatisfactionOutsideTheEnumReadsAsUnknown) {
  UserStatisticsRequest r;
  r.set_satisfaction_status(static_cast<SatisfactionStatus>(7));
  // The accessor returns the stored 7 even though the enum does not define it.
  EXPECT_EQ(r.satisfaction_status(), 7);
  EXPECT_EQ(known_satisfaction_status(r), SATISFACTION_UNKNOWN);
  r.set_satisfaction_status(UNSATISFIED);
  EXPECT_EQ(known_satisfaction_status(r), UNSATISFIED);
}

}  // namespace
}  // namespace vorn::wire
