#include "registration_thread.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <thread>
#include <vector>

namespace brimlet {
namespace {

// Every caller's job runs on the one registration thread, and each call returns only after
// its own job has run, also when several threads call at once.
TEST(RegistrationThread, RunsEachCallersJobOnItsThreadBeforeReturning) {
  std::thread::id first;
  on_registration_thread([&]() noexcept { first = std::this_thread::get_id(); });
  EXPECT_NE(first, std::thread::id());
  EXPECT_NE(first, std::this_thread::get_id());

  constexpr int kCallers = 4;
  constexpr int kCalls = 200;
  std::vector<int> wrong_thread(kCallers, 0);
  std::vector<int> ran(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        int seen = -1;
        on_registration_thread([&]() noexcept {
          seen = i;
          if (std::this_thread::get_id() != first) ++wrong_thread[c];
        });
        if (seen == i) ++ran[c];
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) {
    EXPECT_EQ(ran[c], kCalls) << "caller " << c;
    EXPECT_EQ(wrong_thread[c], 0) << "caller " << c;
  }
}

// A socket assigned on the registration thread is the engine's like any other: it works on
// the caller's context and closes with it. A descriptor the reactor cannot take fails as
// assign() fails.
TEST(RegistrationThread, AssignApartGivesAWorkingSocketOrTheReactorsError) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});

  const int tcp_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp_fd, 0);
  asio::ip::tcp::socket client(io);
  std::error_code ec;
  assign_apart(client, asio::ip::tcp::v4(), tcp_fd, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(client.is_open());
  client.connect(listener.local_endpoint(), ec);
  EXPECT_FALSE(ec) << ec.message();
  asio::ip::tcp::socket served = listener.accept();
  const char byte = 'x';
  asio::write(client, asio::buffer(&byte, 1));
  char got = 0;
  asio::read(served, asio::buffer(&got, 1));
  EXPECT_EQ(got, 'x');

  const int udp_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp_fd, 0);
  asio::ip::udp::socket datagrams(io);
  assign_apart(datagrams, asio::ip::udp::v4(), udp_fd, ec);
  ASSERT_FALSE(ec) << ec.message();
  datagrams.bind({asio::ip::make_address("127.0.0.1"), 0});
  datagrams.send_to(asio::buffer(&byte, 1), datagrams.local_endpoint());
  got = 0;
  datagrams.receive(asio::buffer(&got, 1));
  EXPECT_EQ(got, 'x');

  asio::ip::tcp::socket refused(io);
  assign_apart(refused, asio::ip::tcp::v4(), -1, ec);
  EXPECT_EQ(ec.value(), EBADF) << ec.message();
  EXPECT_FALSE(refused.is_open());
}

// Only a descriptor above every one seen on its context goes apart: below that, a closed
// socket's record waits in the reactor's pool. Each context keeps its own mark.
TEST(RegistrationThread, GoesApartOnlyAboveEveryDescriptorSeenOnTheContext) {
  struct Case {
    int fd;
    bool apart;
  };
  const Case cases[] = {{7, true}, {5, false}, {7, false}, {8, true}, {100, true}, {9, false}};
  asio::io_context io;
  for (const Case& c : cases) {
    EXPECT_EQ(registers_apart(io, c.fd), c.apart) << "fd " << c.fd;
  }
  asio::io_context fresh;
  EXPECT_TRUE(registers_apart(fresh, 5));
}

}  // namespace
}  // namespace brimlet
