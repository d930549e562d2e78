/*
 * Tests the framed control channel over connected Unix sockets. Each test wires a
 * ControlConnection's handlers into Inboxes and waits on them with a limit. Raw bytes written on
 * the other end show how a connection handles bad frames, unknown types and a peer that breaks the
 * stream. The listener tests check the socket's file modes and that only the expected uid gets a
 * connection.
 */
#include "vorn/network_extension/control_connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "vorn/network_extension/testing/inbox.h"
#include "vorn/testing/bounded_wait.h"

namespace vorn::ne {
namespace {

using testing::Inbox;

// Both ends are held in UniqueFds, so a test can move one into a ControlConnection and keep
// writing raw bytes on the other.
struct Pair {
  UniqueFd a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

// Collects what one connection reports: messages in one inbox, close reasons in the other, where
// nullopt means a close with no reason.
struct Ends {
  Inbox<ControlMessage> messages;
  Inbox<std::optional<std::string>> closed;
  // The lambdas capture this, so the Ends must outlive every connection built from these handlers;
  // each test declares it before its connection to get that order.
  ControlConnection::Handlers handlers() {
    return {[this](ControlMessage m) { messages.push(std::move(m)); },
            [this](std::optional<std::string> why) { closed.push(std::move(why)); }};
  }
};

void write_raw(int fd, std::string_view bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a short send
  // fails the test, because each case needs all its bytes sent.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST(ControlConnection, DeliversMessagesInOrderAndReportsACleanClose) {
  Pair p;
  Ends host, provider;
  ControlConnection a(std::move(p.a), {}, host.handlers());
  {
    // b lives only in this block, so leaving it closes the provider's end while a stays open to
    // see that close.
    ControlConnection b(std::move(p.b), {}, provider.handlers());
    ASSERT_TRUE(a.send(control::Start{}));
    ASSERT_TRUE(a.send(control::AppMessage{1, "x"}));
    ASSERT_TRUE(b.send(control::Status{TunnelStatus::kConnected, std::nullopt}));
    // Start and AppMessage go from a to b; the Status goes the other way and is checked on host
    // below.
    auto got = provider.messages.wait_for_count(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], ControlMessage(control::Start{}));
    EXPECT_EQ(got[1], ControlMessage(control::AppMessage{1, "x"}));
    EXPECT_EQ(host.messages.wait_for_count(1).size(), 1u);
  }
  // The other end went away between frames: a clean close, no reason.
  auto closed = host.closed.wait_for_count(1);
  ASSERT_EQ(closed.size(), 1u);
  // Streaming the value names the unexpected reason if one was given.
  EXPECT_FALSE(closed[0]) << *closed[0];
  // Our own end reported its close once as well.
  EXPECT_EQ(provider.closed.items().size(), 1u);
}

TEST(ControlConnection, GarbageFromThePeerEndsTheConnection) {
  // Each case is a four-byte big-endian length and then body bytes: "non-JSON" announces 5 and
  // sends hello, "truncated" announces 0x20, that is 32, but sends only the 8 bytes of {"type":.
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason_part;
  } cases[] = {
      {"oversized", std::string("\x00\x10\x00\x01", 4), "too large"},
      {"non-JSON", std::string("\x00\x00\x00\x05hello", 9), "not JSON"},
      {"truncated", std::string("\x00\x00\x00\x20{\"type\":", 12), "ended inside a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Ends ends;
    // The limit of 1 << 20 is 1048576 bytes, the largest frame this end reads.
    ControlConnection conn(std::move(p.a), ControlSettings{1 << 20}, ends.handlers());
    write_raw(p.b.get(), c.bytes);
    // Only the truncated case half-closes the writer, so the reader sees the stream end inside a
    // frame; the other two fail on bytes already sent.
    if (std::string(c.name) == "truncated") ::shutdown(p.b.get(), SHUT_WR);
    auto closed = ends.closed.wait_for_count(1);
    ASSERT_EQ(closed.size(), 1u);
    ASSERT_TRUE(closed[0]);
    EXPECT_NE(closed[0]->find(c.reason_part), std::string::npos) << *closed[0];
    // A broken frame delivers nothing to the message handler.
    EXPECT_TRUE(ends.messages.items().empty());
  }
}

// The provider's end: what it will not read ends its reading, yet the peer still hears why
// (and its own further writes fail rather than wait on a reader that is gone).
TEST(ControlConnection, APeerThatBreaksTheStreamCanStillBeToldWhyUntilTheClose) {
  struct Case {
    const char* name;
    std::string bytes;
    ControlErrorKind kind;
  } cases[] = {
      {"announced over the limit", std::string("\x00\x19\x54\x60", 4) + std::string(1000, '['),
       ControlErrorKind::kFrameTooLarge},
      {"not JSON", std::string("\x00\x00\x00\x05hello", 9), ControlErrorKind::kNotJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Ends ends;
    Inbox<ControlError> broken;
    auto handlers = ends.handlers();
    // on_broken takes the break into its own inbox; closed stays empty below, so the connection
    // still writes until close() is called.
    handlers.on_broken = [&](ControlError e) { broken.push(std::move(e)); };
    ControlConnection conn(std::move(p.a), ControlSettings{1 << 20}, handlers);
    write_raw(p.b.get(), c.bytes);
    auto got = broken.wait_for_count(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, c.kind);
    if (c.kind == ControlErrorKind::kFrameTooLarge) {
      // The error carries both the announced size and the limit.
      EXPECT_EQ(got[0].frame_size, 1660000u);
      EXPECT_EQ(got[0].max_frame, 1u << 20);
    }
    // This runs right after on_broken fires, and the broken end already refuses input, so the
    // peer's write fails at once.
    EXPECT_EQ(::send(p.b.get(), "x", 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);

    // as_provider_error turns the break into the error a disconnected Status carries, so the peer
    // learns why.
    const control::Status why{TunnelStatus::kDisconnected, got[0].as_provider_error()};
    ASSERT_TRUE(conn.send(why));
    conn.close();
    std::string stream;
    char buf[4096];
    // Reads until recv gives 0 or fails, which close() brings about, collecting every byte the
    // connection wrote.
    for (ssize_t n; (n = ::recv(p.b.get(), buf, sizeof buf, 0)) > 0;) stream.append(buf, static_cast<std::size_t>(n));
    FrameReader reader;
    reader.push(stream);
    // next() gives a Result holding an optional: the Result fails on bad bytes, and the optional
    // is empty while no whole frame is buffered.
    auto told = reader.next();
    ASSERT_TRUE(told && *told) << stream;
    EXPECT_EQ(**told, ControlMessage(why));
    EXPECT_TRUE(reader.finish());  // and then the end of the stream
    EXPECT_TRUE(ends.closed.items().empty());
    EXPECT_TRUE(ends.messages.items().empty());
  }
}

TEST(ControlConnection, UnknownMessagesAreSkippedAndTheRestStillArrives) {
  Pair p;
  Ends ends;
  ControlConnection conn(std::move(p.a), {}, ends.handlers());
  const std::string unknown = R"({"type":"reboot"})";
  const std::string stop = R"({"type":"stop"})";
  std::string bytes;
  for (const auto& body : {unknown, stop}) {
    // Three zero bytes and the body size as the fourth byte make the length; this holds only for
    // bodies under 256 bytes, here 17 and 15.
    bytes += std::string("\x00\x00\x00", 3) + static_cast<char>(body.size()) + body;
  }
  write_raw(p.b.get(), bytes);
  // The unknown type is skipped without closing, so the Stop after it is the only message
  // delivered.
  auto got = ends.messages.wait_for_count(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ControlMessage(control::Stop{}));
  EXPECT_TRUE(ends.closed.items().empty());
}

TEST(ControlListener, SocketIsPrivateAndOnlyItsOwnerUidsGetIn) {
  const auto parent = std::filesystem::temp_directory_path();
  auto listener = ControlListener::create(parent);
  ASSERT_TRUE(listener) << listener.error();
  const auto path = listener->path();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Mode 0600 on the socket and 0700 on its directory keep other users from reaching it at all.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The provider's end refuses a host that does not run as the owner it was told.
  auto wrong_owner = connect_control_socket(path, ::geteuid() + 1);
  ASSERT_FALSE(wrong_owner);
  // The error names, after "not ", the uid the client was told to expect.
  EXPECT_NE(wrong_owner.error().find("not " + std::to_string(::geteuid() + 1)), std::string::npos);
  (void)listener->accept({::geteuid()});  // take that connection out of the queue

  auto good = connect_control_socket(path, ::geteuid());
  ASSERT_TRUE(good) << good.error();
  auto accepted = listener->accept({::geteuid()});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(*accepted);
  // With nothing queued, accept succeeds with an empty optional instead of blocking.
  auto none = listener->accept({::geteuid()});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // nobody else waiting

  // remove() deletes the socket's directory as well.
  listener->remove();
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

TEST(ControlListener, APeerOfAnotherUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another uid";
  auto listener = ControlListener::create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(listener) << listener.error();
  // Let the other user reach the socket at all, so that the uid check is what refuses it.
  ASSERT_EQ(::chmod(listener->path().parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(listener->path().c_str(), 0666), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The child drops to gid and uid 65534 before connecting; exit codes 10, 11 and 12 tell which
    // step failed, seen through the status below.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than sun_path leaves the zeroed last byte as the terminator.
    std::strncpy(addr.sun_path, listener->path().c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    char c;
    ::_exit(::read(fd, &c, 1) == 0 ? 0 : 12);  // closed by the host without a byte
  }
  // Waits until the child's connection is queued, so accept has one to refuse instead of finding
  // none.
  ASSERT_TRUE(vorn::bounded_wait::readable_within(listener->fd(), "the other user's connection"));
  // Only uid 0 may connect, so the peer of uid 65534 is refused and the error names that uid.
  auto accepted = listener->accept({0});
  ASSERT_FALSE(accepted);
  EXPECT_NE(accepted.error().find("uid 65534"), std::string::npos) << accepted.error();
  // Exit 0 means the child read the end of the stream: the refused connection was closed without a
  // byte.
  const auto status = vorn::bounded_wait::exit_status_within(child, "the other user's peer to see its connection closed");
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace vorn::ne
