/*
 * Checks that while a StopSignals object lives, each of SIGTERM, SIGINT and SIGHUP leaves one byte
 * readable on the read end it hands out, and that SIGTERM's earlier handler is back once the
 * object is destroyed.
 */
#include "vorn/stop_signals.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace vorn {
namespace {

bool readable(const UniqueFd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  // A timeout of 0 makes poll return at once; 1 means the descriptor is readable.
  return ::poll(&p, 1, 0) == 1;
}

TEST(StopSignals, EachStopSignalMakesThePipeReadableUntilTheOldDispositionsReturn) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    StopSignals signals;
    UniqueFd stop = signals.take_read_end();
    ASSERT_TRUE(stop);
    EXPECT_FALSE(readable(stop));
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      ::raise(sig);
      EXPECT_TRUE(readable(stop)) << sig;
      char drain[8];
      EXPECT_EQ(::read(stop.get(), drain, sizeof drain), 1);
    }
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace vorn
