#include "ipc/local_server.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <barrier>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::api {
namespace {

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// A socket file whose server is gone: bound, listened on, closed.
void leave_socket_at(const std::string& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = address_of(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

// Starts that find a socket left behind at the same moment, in threads of one process as in
// processes of their own: one takes the path, every other one finds it served; the socket
// at the path is the one that start listens on.
TEST(LocalServer, StartsTogetherOnASocketLeftBehindLeaveOneListeningThere) {
  char templ[] = "/tmp/vorn-local-server-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string dir = templ;
  const std::string path = dir + "/vv.s";
  asio::io_context io;
  constexpr int kStarts = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    leave_socket_at(path);
    std::vector<std::optional<Result<BoundServer, std::string>>> results(kStarts);
    std::barrier together(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        together.arrive_and_wait();
        results[i] = bind_local_server(io.get_executor(), path, std::nullopt);
      });
    }
    for (auto& t : starts) t.join();
    int listening = -1;
    for (int i = 0; i < kStarts; ++i) {
      if (*results[i]) {
        EXPECT_EQ(listening, -1) << "starts " << listening << " and " << i << " both listen";
        listening = i;
      } else {
        EXPECT_EQ(results[i]->error(), "a server is already listening there");
      }
    }
    ASSERT_NE(listening, -1);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ((SocketFile{st.st_dev, st.st_ino}), (**results[listening]).file) << "the path holds another socket";
    results.clear();  // their sockets close
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn::api
