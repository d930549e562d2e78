/*
 * Checks the two conversions between protobuf messages and the QVariant values the QML side uses.
 * messageToVariant must turn nested messages, map fields, repeated fields, enums and bytes into
 * maps under camel-case names, with unset fields present at their defaults. idFromVariant must
 * turn variants of several types into an exact 64-bit id, or refuse them. Each test builds its
 * inputs inline and checks single values through the nested maps and lists.
 */
#include "vorn_vpn_kit/src/message_variant.h"

#include <gtest/gtest.h>

#include "support/text.h"
#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui::test {
namespace {

TEST(MessageVariant, EveryFieldUnderItsQmlNameWithLongIntegersAsText) {
  vorn::VpnNodesResponse list;
  // The map field is keyed by country code, and each value holds a repeated node list.
  auto* node = (*list.mutable_nodes_by_country())["JP"].add_nodes();
  node->set_code("JP1");
  node->set_is_online(true);
  node->mutable_hysteria()->set_port(4433);
  const QVariantMap nodes = messageToVariant(list);
  const QVariantMap jp = nodes.value(q("nodesByCountry")).toMap().value(q("JP")).toMap();
  const QVariantMap first = jp.value(q("nodes")).toList().value(0).toMap();
  EXPECT_EQ(first.value(q("code")).toString(), q("JP1"));
  EXPECT_TRUE(first.value(q("isOnline")).toBool());
  EXPECT_EQ(first.value(q("speedTestResult")).toString(), q(""));  // defaults are there too
  EXPECT_EQ(first.value(q("hysteria")).toMap().value(q("port")).toInt(), 4433);

  vorn::UserStatisticsRequest report;
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold exactly, so it must come back as
  // decimal text to keep every digit.
  report.set_statistics_timestamp(-9007199254740993);
  report.set_satisfaction_status(vorn::UNSATISFIED);
  report.add_node_speeds()->set_ping_ms(-1);
  const QVariantMap stats = messageToVariant(report);
  EXPECT_EQ(stats.value(q("statisticsTimestamp")).toString(), q("-9007199254740993"));
  // Enums come through as their integer value, here 2 for UNSATISFIED.
  EXPECT_EQ(stats.value(q("satisfactionStatus")).toInt(), 2);
  EXPECT_EQ(stats.value(q("nodeSpeeds")).toList().value(0).toMap().value(q("pingMs")).toInt(), -1);

  vorn::ChatMediaDownloadResponse media;
  // Two bytes, a NUL and 0xff, must come back unchanged as a QByteArray rather than being cut at
  // the NUL or decoded as text.
  media.set_file_data(std::string("\0\xff", 2));
  EXPECT_EQ(messageToVariant(media).value(q("fileData")).toByteArray(), QByteArray("\0\xff", 2));
}

TEST(MessageVariant, IdsFromQmlAreExactOrRefused) {
  struct Case {
    QVariant value;
    std::optional<qint64> id;
  };
  // A double is accepted only when it is integral and at most 2^53 - 1. 2^53 is refused because a
  // larger id may have rounded to it. Strings are parsed whole, so text keeps ids above 2^53
  // exact. Fractions, trailing junk, empty text, booleans and invalid variants give none.
  const Case cases[] = {
      {QVariant(5), 5},
      {QVariant(5.0), 5},
      {QVariant(9007199254740991.0), 9007199254740991},
      {QVariant(9007199254740992.0), std::nullopt},  // 2^53 + 1 reads as this
      {QVariant(q("9007199254740993")), 9007199254740993},
      {QVariant(q("-7")), -7},
      {QVariant(5.5), std::nullopt},
      {QVariant(q("12x")), std::nullopt},
      {QVariant(q("")), std::nullopt},
      {QVariant(true), std::nullopt},
      {QVariant(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(idFromVariant(c.value), c.id) << c.value.toString().toStdString();
}

}  // namespace
}  // namespace vorn::ui::test
