/*
 * Checks that a stream ID's low two bits give initiator and direction and the rest its index: 4 is
 * client bidirectional index 1, and 2·4 + 3 = 11.
 */
#include <gtest/gtest.h>

#include "ferrule/proto/stream_id.h"

namespace ferrule::proto {
namespace {

TEST(StreamId, SplitsInitiatorDirectionAndIndex) {
  StreamId id(4);
  EXPECT_EQ(id.initiator(), Side::kClient);
  EXPECT_EQ(id.dir(), Dir::kBi);
  EXPECT_EQ(id.index(), 1u);
  EXPECT_EQ(id.to_string(), "client bidirectional stream 1");
  EXPECT_EQ(StreamId(Side::kServer, Dir::kUni, 2).value(), 11u);
  EXPECT_EQ(StreamId(11).to_string(), "server unidirectional stream 2");
}

}  // namespace
}  // namespace ferrule::proto
