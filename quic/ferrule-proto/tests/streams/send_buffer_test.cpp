// One send stream's buffer: a lost range is sent again except the parts the peer has
// acknowledged meanwhile (through a later copy).
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "connection/streams/send_buffer.h"

namespace ferrule::proto {
inline void PrintTo(Range r, std::ostream* os) { *os << r.to_string(); }

namespace test {
namespace {

// The ranges the buffer hands out for retransmission, in order.
std::vector<Range> resends(SendBuffer& b) {
  std::vector<Range> out;
  for (auto [r, again] = b.next_range(); again; std::tie(r, again) = b.next_range()) {
    out.push_back(r);
    b.mark_sent(r, true);
  }
  return out;
}

TEST(SendBuffer, LostRangeResendsOnlyWhatIsNotAcknowledged) {
  struct Case {
    const char* what;
    std::vector<Range> acked;
    Range lost;
    std::vector<Range> want;
  };
  const Case cases[] = {
      {"nothing acknowledged", {}, {100, 300}, {{100, 300}}},
      {"acknowledged ranges inside", {{150, 160}, {200, 220}}, {100, 300}, {{100, 150}, {160, 200}, {220, 300}}},
      {"ranges reaching in from both sides", {{50, 120}, {280, 400}}, {100, 300}, {{120, 280}}},
      {"one range covering it all", {{50, 400}}, {100, 300}, {}},
      {"ranges only below and above", {{10, 20}, {40, 100}, {300, 310}}, {100, 300}, {{100, 300}}},
      {"below the acknowledged prefix", {{0, 150}}, {100, 300}, {{150, 300}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendBuffer b;
    b.write(Bytes(std::vector<uint8_t>(1000, 7)));
    b.mark_sent({0, 1000}, false);
    for (Range r : c.acked) b.ack(r);
    b.retransmit(c.lost);
    EXPECT_EQ(resends(b), c.want);
  }
}

}  // namespace
}  // namespace test
}  // namespace ferrule::proto
