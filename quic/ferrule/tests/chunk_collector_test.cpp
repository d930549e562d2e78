/*
 * Checks, over a table of cases, that ChunkCollector refuses chunks once their bytes together
 * would span more than its limit, and that when every chunk fits it yields them joined in offset
 * order, whatever order they came in.
 */
#include "chunk_collector.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrule::detail {
namespace {

proto::Chunk chunk(uint64_t offset, const std::string& text) { return {offset, proto::Bytes::copy_from(text)}; }

TEST(ChunkCollector, LimitsTheSpanReceivedWhateverTheOrder) {
  struct Case {
    const char* name;
    std::vector<proto::Chunk> chunks;
    size_t limit;
    bool fits;
    // Expected contents only; not compared when the chunks do not fit.
    std::string data;  // when it fits
  };
  const Case cases[] = {
      {"in order", {chunk(0, "abcd"), chunk(4, "efgh")}, 8, true, "abcdefgh"},
      {"out of order", {chunk(4, "efgh"), chunk(0, "abcd")}, 8, true, "abcdefgh"},
      {"one over, in order", {chunk(0, "abcd"), chunk(4, "efghi")}, 8, false, ""},
      // The far chunk alone fits and so does the first one: only the span they cover
      // together is too long.
      {"far chunk first", {chunk(6, "ghi"), chunk(0, "abcdef")}, 8, false, ""},
      {"far chunk first, within", {chunk(6, "gh"), chunk(0, "abcdef")}, 8, true, "abcdefgh"},
      {"empty stream", {}, 0, true, ""},
      {"empty chunks", {chunk(0, ""), chunk(0, "ab")}, 2, true, "ab"},
  };
  for (const Case& c : cases) {
    ChunkCollector collector(c.limit);
    bool fits = true;
    // Once a push is refused, the && stops the remaining chunks from being pushed.
    for (const proto::Chunk& ch : c.chunks) fits = fits && collector.push(ch);
    EXPECT_EQ(fits, c.fits) << c.name;
    if (fits) {
      // finish is called on an rvalue, so the collector cannot be used afterwards.
      auto bytes = std::move(collector).finish();
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.data) << c.name;
    }
  }
}

}  // namespace
}  // namespace ferrule::detail
