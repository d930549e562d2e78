#include "vorn/dns/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::dns {
namespace {

std::vector<std::uint8_t> query_for(const char* absolute) {
  auto name = make_name(absolute);
  EXPECT_TRUE(name);
  Packet pkt(ldns_pkt_query_new(name->release(), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD));
  auto wire = encode(pkt.get());
  EXPECT_TRUE(wire);
  return *wire;
}

// The name every part of the engine logs and routes by: presentation form, no final dot.
TEST(DnsMessage, FirstQuestionNameWithoutTheRootDot) {
  EXPECT_EQ(first_question_name(query_for("Example.COM.")), "Example.COM");
  EXPECT_EQ(first_question_name(query_for(".")), "");
  // A dot inside a label is escaped and stays.
  std::vector<std::uint8_t> escaped = query_for("x.test.");
  escaped[12 + 1] = '.';  // the label "x" becomes "."
  EXPECT_EQ(first_question_name(escaped), "\\..test");

  Packet empty(ldns_pkt_new());
  auto no_question = encode(empty.get());
  ASSERT_TRUE(no_question);
  EXPECT_EQ(first_question_name(*no_question), std::nullopt);
  const std::vector<std::uint8_t> garbage = {1, 2, 3};
  EXPECT_EQ(first_question_name(garbage), std::nullopt);
  EXPECT_EQ(without_root_dot("a.b."), "a.b");
  EXPECT_EQ(without_root_dot("a.b"), "a.b");
}

}  // namespace
}  // namespace vorn::dns
