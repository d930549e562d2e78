// The local service under a client that takes more than its share: descriptors run out,
// connections and frames pile up, replies are never read. The service bounds each and goes
// on serving everyone else.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <atomic>
#include <thread>
#include <vector>

#include "ipc/peer_queue.h"
#include "support/service_world.h"
#include "support/socket_descriptors.h"
#include "support/subprocess.h"
#include "vorn/format.h"
#include "vorn/unique_fd.h"
#include "vorn/wire/codec.h"
#include "vorn/wire/message_type.h"

namespace vorn::api {
namespace {

using namespace test;

PbMessage typed(int type, const std::string& id) {
  PbMessage m;
  m.set_type(static_cast<MessageType>(type));
  m.set_request_id(id);
  return m;
}

// A connection that never says anything.
UniqueFd connect_silently(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// Reads `child`'s output until a line holds `part`; the lines read on the way go to `seen`.
bool wait_line(peers::testing::Subprocess& child, const std::string& part, std::vector<std::string>& seen,
               std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = child.read_line(left);
    if (!line) return false;
    seen.push_back(*line);
    if (line->find(part) != std::string::npos) return true;
  }
}

std::size_t lines_with(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// One run of the service in `vornctl serve`, its descriptors limited in that child alone:
// connections that hold descriptors without a handshake exhaust them; the service pauses
// accepting, says so once, and serves again as soon as they close.
//
// With no descriptor free, a sanitizer build can abort on a sound object: UBSan's vptr check
// opens a pipe to probe the object's memory and reports "invalid vptr" when it cannot (its
// reports cannot be suppressed in a build that halts on them). ASan, which would have seen a
// freed object, stays silent then. Such a run says nothing about the service: it returns
// false, and the test runs the service again. Any other failure is the test's.
bool run_out_of_descriptors_and_recover() {
  ServiceWorld w;  // its servers and directory; the service runs in the child
  const std::string command = "ulimit -n 64 && exec '" + std::string(VORNCTL_EXE) + "' serve --socket '" +
                              w.socket_path() + "' --resolver 127.0.0.1:" + std::to_string(w.dns->port()) +
                              " --ca '" + pki().ca_file() + "' 2>&1";
  auto served = peers::testing::Subprocess::start({"/bin/sh", "-c", command});
  if (!served) return ADD_FAILURE() << "could not start the child", true;
  std::vector<std::string> lines;

  // A step that did not happen: a run to retry when the probe killed the child (its output,
  // read to the end, says so); a failure otherwise.
  auto missed = [&](const std::string& what) {
    while (auto line = served->read_line(30s)) lines.push_back(*line);
    // When a descriptor frees between the probes of one check, the report names the type it
    // did read instead.
    const bool vptr_report =
        lines_with(lines, "note: object has invalid vptr") + lines_with(lines, "note: object is of type ") > 0;
    if (vptr_report && lines_with(lines, "AddressSanitizer") == 0) return false;
    ADD_FAILURE() << what << "; the child's output:\n" << testing::PrintToString(lines);
    return true;
  };

  if (!wait_line(*served, "vornctl: serving on", lines)) return missed("waited for the child to serve");
  if (!wait_until([&] { return std::filesystem::exists(w.socket_path()); }, 30s))
    return missed("waited for the child's socket");
  auto first = IpcClient::connect(w.socket_path());
  if (!first) return missed("connect: " + first.error());
  LocalStartRequest start = w.start_request();
  start.set_log_level("info");  // the pause is a warning, the recovery an info line
  if (auto r = first->start(start, 30s); !r) return missed("start: " + r.error());

  std::vector<UniqueFd> hogs;
  for (int i = 0; i < 200; ++i) {
    hogs.push_back(connect_silently(w.socket_path()));
    if (!hogs.back()) return missed("connect " + std::to_string(i) + ": " + std::strerror(errno));
  }
  if (!wait_line(*served, "[local-ipc] accept failed: ", lines))
    return missed("waited for the service to run out of descriptors");
  const auto meanwhile = first->request(typed(LOCAL_PING, ""), 30s);
  if (!meanwhile) return missed("a connection already open goes on: " + meanwhile.error());

  hogs.clear();
  if (!wait_line(*served, "[local-ipc] accepting again", lines)) return missed("waited for the service to recover");
  EXPECT_EQ(lines_with(lines, "[local-ipc] accept failed: "), 1u) << "one line for the whole run of failures";
  EXPECT_EQ(lines_with(lines, "exiting"), 0u);
  // The closed connections still waiting in the backlog take descriptors for a moment as
  // they are accepted and end; a newcomer is served once they are through.
  std::string why;
  const bool newcomer = wait_until(
      [&] {
        auto later = IpcClient::connect(w.socket_path());
        if (!later) return why = later.error(), false;
        if (auto r = later->start(start, 30s); !r) return why = r.error(), false;
        auto pong = later->request(typed(LOCAL_PING, ""), 30s);
        return why = pong ? "" : pong.error(), bool(pong);
      },
      60s);
  if (!newcomer) return missed("waited for a new connection to be served; last: " + why);
  return true;
}

TEST(IpcLimits, AcceptOutOfDescriptorsPausesAndServesAgain) {
  // In a sanitizer build the probe kills some runs (above); one run that it leaves alone
  // shows the behaviour.
  constexpr int kRuns = 20;
  for (int run = 0; run < kRuns; ++run) {
    if (run_out_of_descriptors_and_recover()) return;
    std::cerr << "run " << run + 1 << ": the child's UBSan vptr check ran out of descriptors; running it again\n";
  }
  GTEST_SKIP() << "in each of " << kRuns << " runs, the child's UBSan vptr check ran out of descriptors itself";
}

TEST(IpcLimits, ConnectionsBeyondTheLimitAreRefusedUntilOneCloses) {
  LogRecorder log;
  ServiceWorld w([](ServiceSettings& s) { s.ipc.max_connections = 2; });
  w.start();
  auto a = std::make_unique<IpcClient>(w.ui());
  IpcClient b = w.ui();
  auto refused = IpcClient::connect(w.socket_path());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->receive(30s).error(), "closed") << "waited for the service to close the connection over the limit";
  EXPECT_TRUE(log.contains("[local-ipc] refused connection: 2 connections open, the most served at once"));

  a.reset();
  // The slot frees once the service has seen the close; until then a newcomer is refused.
  EXPECT_TRUE(wait_until([&] {
    auto c = IpcClient::connect(w.socket_path());
    return c && c->start(w.start_request(), 5s);
  })) << "waited for a connection to be served again";
  EXPECT_TRUE(b.request(typed(LOCAL_PING, ""), 30s)) << "waited for the answer to a ping";
}

// Two requests the server never answers fill the connection's frames in flight: the third
// frame is read only once one of them has given up, so its reply comes after theirs.
TEST(IpcLimits, FramesBeyondTheLimitWaitUntilOneFinishes) {
  ServiceWorld w([](ServiceSettings& s) {
    s.ipc.frames_in_flight = 2;
    s.link.request_timeout = 2s;
  });
  w.api->script(CHAT_USER_INFO, peers::Answer::of(peers::Answer::Kind::kNone));
  w.start();
  IpcClient ui = w.ui();
  ASSERT_TRUE(ui.send(typed(CHAT_USER_INFO, "held-1")));
  ASSERT_TRUE(ui.send(typed(CHAT_USER_INFO, "held-2")));
  ASSERT_TRUE(ui.send(typed(CHAT_ROOMS, "third")));
  std::vector<std::string> order;
  while (order.size() < 3) {
    auto m = ui.receive(30s);
    ASSERT_TRUE(m) << "waited for the replies of held-1, held-2 and third: " << m.error();
    if (!m->request_id().empty()) order.push_back(m->request_id() + (m->error().empty() ? "" : " failed"));
  }
  EXPECT_TRUE(order[0] == "held-1 failed" || order[0] == "held-2 failed") << order[0];
  EXPECT_TRUE(order[1] == "third" || order[2] == "third") << order[1] << ", " << order[2];
}

// A request of `type` whose payload (that of its type) carries `bytes` of content.
PbMessage sized(int type, const std::string& id, std::size_t bytes) {
  PbMessage m = typed(type, id);
  if (type == CHAT_MEDIA_UPLOAD) {
    m.mutable_chat_media_upload_request()->set_file_data(std::string(bytes, 'c'));
  } else {
    m.mutable_chat_send_message_request()->set_content(std::string(bytes, 'c'));
  }
  return m;
}

// Replies by request id as they come, with the time each came.
struct Arrivals {
  std::map<std::string, PbMessage> replies;
  std::map<std::string, std::chrono::steady_clock::time_point> at;
};

::testing::AssertionResult receive_replies(IpcClient& ui, std::size_t n, Arrivals& got) {
  while (got.replies.size() < n) {
    auto m = ui.receive(60s);
    if (!m) {
      return ::testing::AssertionFailure() << "waited for " << n << " replies, have " << got.replies.size() << ": "
                                           << m.error();
    }
    if (m->request_id().empty()) continue;  // a push
    got.at[m->request_id()] = std::chrono::steady_clock::now();
    got.replies[m->request_id()] = std::move(*m);
  }
  return ::testing::AssertionSuccess();
}

// `m` with a payload of empty device records, which `m`'s type never uses.
PbMessage devices_in(PbMessage m, int n = 100) {
  for (int i = 0; i < n; ++i) m.mutable_chat_user_info_response()->add_devices();
  return m;
}

// A frame that does not fit beside the bytes its connection already holds is not read until
// they are let go: the request the server holds on to keeps the next large one unread, and
// the frames behind it, so they are answered only after the first has failed. Nothing is
// dropped.
TEST(IpcLimits, ALargeFrameIsReadOnceItsConnectionsShareHasRoom) {
  ServiceWorld w([](ServiceSettings& s) {
    s.ipc.connection_bytes = 1 << 20;
    s.link.request_timeout = 2s;
  });
  w.api->script(CHAT_MEDIA_UPLOAD, peers::Answer::of(peers::Answer::Kind::kNone));
  w.start();
  IpcClient ui = w.ui();
  ASSERT_TRUE(ui.send(sized(CHAT_MEDIA_UPLOAD, "held", 700 << 10)));
  ASSERT_TRUE(ui.send(sized(CHAT_SEND_MESSAGE, "next", 700 << 10)));
  ASSERT_TRUE(ui.send(typed(LOCAL_PING, "ping")));
  Arrivals got;
  ASSERT_TRUE(receive_replies(ui, 3, got));
  EXPECT_FALSE(got.replies["held"].error().empty());
  EXPECT_TRUE(got.replies["next"].error().empty()) << got.replies["next"].error();
  EXPECT_LE(got.at["held"], got.at["next"]) << "the second large frame was read while the first held the share";
  EXPECT_LE(got.at["held"], got.at["ping"]) << "a frame behind the waiting one was read before it";
  ASSERT_EQ(w.requests_of(CHAT_SEND_MESSAGE).size(), 1u);
  EXPECT_EQ(w.requests_of(CHAT_SEND_MESSAGE)[0].message.chat_send_message_request().content().size(), 700u << 10);
}

// Requests that the API server holds, unanswered, until the test lets them go: then the
// link's connection closes under them, and the service's one retry of each is answered. The
// service's own time limit never ends the hold.
struct HeldRequests {
  static void adjust(ServiceSettings& s) { s.link.request_timeout = 600s; }
  // The first `held` requests of `type` are held.
  static void script(ServiceWorld& w, int type, int held = 1) {
    std::vector<peers::Answer> answers(held, peers::Answer::of(peers::Answer::Kind::kNone));
    answers.push_back(peers::Answer::reply());
    w.api->script(type, std::move(answers));
  }
  // Sends `request`, to be held, and waits until it has reached the server.
  static ::testing::AssertionResult send(ServiceWorld& w, IpcClient& ui, const PbMessage& request) {
    const std::size_t before = w.requests_of(request.type()).size();
    if (auto sent = ui.send(request); !sent) return ::testing::AssertionFailure() << sent.error();
    if (!wait_until([&] { return w.requests_of(request.type()).size() > before; })) {
      return ::testing::AssertionFailure() << "waited for the held request to reach the server";
    }
    return ::testing::AssertionSuccess();
  }
  // When the held requests were let go; they must have reached the server (a request that
  // comes later is held in their stead).
  static std::chrono::steady_clock::time_point release(ServiceWorld& w) {
    const auto at = std::chrono::steady_clock::now();
    w.api->close_connections(0, "released");
    return at;
  }
};

// The process's share holds back the large frames of every connection, but never a small one:
// while one client's large request holds the whole share, another client's large request
// waits, and a third client's ping is answered at once.
TEST(IpcLimits, TheProcessShareHoldsBackLargeFramesButNoPing) {
  ServiceWorld w([](ServiceSettings& s) {
    HeldRequests::adjust(s);
    s.ipc.total_bytes = 1 << 20;
  });
  HeldRequests::script(w, CHAT_MEDIA_UPLOAD);
  w.start();
  IpcClient holder = w.ui();
  IpcClient waiter = w.ui();
  IpcClient pinger = w.ui();
  ASSERT_TRUE(HeldRequests::send(w, holder, sized(CHAT_MEDIA_UPLOAD, "held", 700 << 10)));
  // The service takes the header and a socket's worth of the body, then nothing until the
  // share has room: the sending goes on meanwhile.
  Result<void, std::string> sent = err(std::string("not sent"));
  std::thread sending([&] { sent = waiter.send(sized(CHAT_SEND_MESSAGE, "waits", 700 << 10)); });
  auto pong = pinger.request(typed(LOCAL_PING, "ping"), 30s);
  EXPECT_TRUE(pong) << "waited for the ping's answer while the large frames are held: " << pong.error();
  const auto released = HeldRequests::release(w);
  sending.join();
  ASSERT_TRUE(sent) << sent.error();
  Arrivals held, waited;
  ASSERT_TRUE(receive_replies(holder, 1, held));
  ASSERT_TRUE(receive_replies(waiter, 1, waited));
  EXPECT_TRUE(held.replies["held"].error().empty()) << held.replies["held"].error();
  EXPECT_TRUE(waited.replies["waits"].error().empty()) << waited.replies["waits"].error();
  ASSERT_EQ(w.requests_of(CHAT_SEND_MESSAGE).size(), 1u);
  EXPECT_GT(w.requests_of(CHAT_SEND_MESSAGE)[0].at, released)
      << "the second large frame was read while the first held the share";
}

// Requests whose answers may carry bulk (a media download, a type the service does not know)
// are forwarded beyond a connection's turns only once an earlier one is done (its answer
// written), while the connection goes on being read: a ping behind them is answered at once,
// and so is every request whose answer is small.
TEST(IpcLimits, ForwardedRequestsBeyondTheConnectionsTurnsWaitButPingsDoNot) {
  ServiceWorld w([](ServiceSettings& s) {
    HeldRequests::adjust(s);
    s.ipc.connection_forwards = 1;
  });
  HeldRequests::script(w, CHAT_MEDIA_DOWNLOAD);
  w.start();
  IpcClient ui = w.ui();
  ASSERT_TRUE(HeldRequests::send(w, ui, typed(CHAT_MEDIA_DOWNLOAD, "held")));
  ASSERT_TRUE(ui.send(typed(CHAT_MEDIA_DOWNLOAD, "next")));
  ASSERT_TRUE(ui.send(typed(999, "unknown")));
  const std::vector<int> small = {CHAT_ROOMS, CHAT_MESSAGES, CHAT_SEND_MESSAGE, CHAT_MEDIA_UPLOAD, CHAT_USER_INFO};
  for (int type : small) ASSERT_TRUE(ui.send(typed(type, "small-" + std::to_string(type))));
  ASSERT_TRUE(ui.send(typed(LOCAL_PING, "ping")));
  Arrivals before;
  ASSERT_TRUE(receive_replies(ui, small.size() + 1, before)) << "waited for the answers that need no turn";
  for (int type : small) EXPECT_EQ(before.replies.count("small-" + std::to_string(type)), 1u) << type;
  EXPECT_EQ(before.replies.count("ping"), 1u);

  const auto released = HeldRequests::release(w);
  Arrivals after;
  ASSERT_TRUE(receive_replies(ui, 3, after));
  for (const char* id : {"held", "next", "unknown"}) {
    EXPECT_TRUE(after.replies[id].error().empty()) << id << ": " << after.replies[id].error();
  }
  ASSERT_EQ(w.requests_of(999).size(), 1u);
  EXPECT_GT(w.requests_of(999)[0].at, released) << "a request of an unknown type was forwarded beyond the turns";
  for (const peers::ApiRequest& r : w.requests_of(CHAT_MEDIA_DOWNLOAD)) {
    if (r.message.request_id() == "next") {
      EXPECT_GT(r.at, released) << "forwarded while the first held the turn";
    }
  }
}

// The process's turns are shared by every connection: while one client's request holds the
// only one, another client's request waits for it.
TEST(IpcLimits, ForwardedRequestsOfAllConnectionsShareTheProcessTurns) {
  ServiceWorld w([](ServiceSettings& s) {
    HeldRequests::adjust(s);
    s.ipc.total_forwards = 1;
  });
  HeldRequests::script(w, CHAT_MEDIA_DOWNLOAD);
  w.start();
  IpcClient holder = w.ui();
  IpcClient waiter = w.ui();
  ASSERT_TRUE(HeldRequests::send(w, holder, typed(CHAT_MEDIA_DOWNLOAD, "held")));
  ASSERT_TRUE(waiter.send(typed(CHAT_MEDIA_DOWNLOAD, "waits")));
  // A ping of the waiting client is answered: its request is read, and waits.
  auto pong = waiter.request(typed(LOCAL_PING, "ping"), 30s);
  ASSERT_TRUE(pong) << pong.error();
  const auto released = HeldRequests::release(w);
  Arrivals held, waited;
  ASSERT_TRUE(receive_replies(holder, 1, held));
  ASSERT_TRUE(receive_replies(waiter, 1, waited));
  EXPECT_TRUE(held.replies["held"].error().empty()) << held.replies["held"].error();
  EXPECT_TRUE(waited.replies["waits"].error().empty()) << waited.replies["waits"].error();
  for (const peers::ApiRequest& r : w.requests_of(CHAT_MEDIA_DOWNLOAD)) {
    if (r.message.request_id() == "waits") {
      EXPECT_GT(r.at, released) << "forwarded while the first held the turn";
    }
  }
}

// A client that asks for more large answers than its turns and reads none of them for a while
// gets every one of them whole once it reads; meanwhile no request beyond the turns reaches
// the server. Each answer is larger than the socket's buffers can take.
TEST(IpcLimits, AnswersBeyondTheTurnsArriveWholeOnceTheClientReads) {
  LogRecorder log;
  ServiceWorld w([](ServiceSettings& s) { s.ipc.connection_forwards = 2; });
  PbMessage media;
  media.mutable_chat_media_download_response()->set_file_data(std::string(2 << 20, 'm'));
  w.api->script(CHAT_MEDIA_DOWNLOAD, peers::Answer::reply(media));
  w.start();
  IpcClient ui = w.ui();
  const std::vector<std::string> ids = {"d-1", "d-2", "d-3", "d-4", "d-5"};
  for (const std::string& id : ids) ASSERT_TRUE(ui.send(typed(CHAT_MEDIA_DOWNLOAD, id)));
  // Both turns are taken by answers that came and wait for the client: had the others not
  // waited for a turn, they would have gone to the server with the first two.
  ASSERT_TRUE(wait_until([&] { return log.count("[vorn-api] CHAT_MEDIA_DOWNLOAD [d-") == 2; }))
      << "waited for the answers of the first two requests to come";
  const auto reading = std::chrono::steady_clock::now();
  Arrivals got;
  ASSERT_TRUE(receive_replies(ui, ids.size(), got));
  for (const std::string& id : ids) {
    EXPECT_TRUE(got.replies[id].error().empty()) << id << ": " << got.replies[id].error();
    EXPECT_EQ(got.replies[id].chat_media_download_response().file_data().size(), 2u << 20) << id;
  }
  const std::vector<peers::ApiRequest> sent = w.requests_of(CHAT_MEDIA_DOWNLOAD);
  ASSERT_EQ(sent.size(), ids.size());
  std::size_t before_reading = 0;
  for (const peers::ApiRequest& r : sent) before_reading += r.at < reading;
  EXPECT_EQ(before_reading, 2u) << "requests beyond the turns reached the server before the client read";
}

// A UI that asks for a large download and never reads: the answer is not taken within its
// time, and the connection is closed rather than held with its tasks.
TEST(IpcLimits, AFrameNotTakenInTimeClosesTheConnection) {
  LogRecorder log;
  ServiceWorld w([](ServiceSettings& s) {
    s.ipc.write_stall = 1s;
    s.ipc.write_rate_floor = 64 << 20;
    s.link.request_timeout = 60s;
  });
  PbMessage media = typed(CHAT_MEDIA_DOWNLOAD, "d-1");
  media.mutable_chat_media_download_response()->set_file_data(std::string(8 << 20, 'm'));
  w.api->script(CHAT_MEDIA_DOWNLOAD, peers::Answer::reply(media));
  w.start();
  IpcClient ui = w.ui();
  ASSERT_TRUE(ui.send(typed(CHAT_MEDIA_DOWNLOAD, "d-1")));
  const std::size_t frame = media.ByteSizeLong() + 4;
  const std::string limit = std::to_string(1000 + frame * 1000 / (64 << 20)) + "ms";
  EXPECT_TRUE(wait_until(
      [&] {
        return log.contains("[local-ipc] a frame of " + std::to_string(frame) + " bytes was not taken within " + limit +
                            ", closing connection");
      },
      60s))
      << "waited for the write to be given up";
  EXPECT_TRUE(wait_until([&] {
    return log.contains("[local-ipc] failed to send response: type=CHAT_MEDIA_DOWNLOAD, req_id=d-1, err=not taken within " +
                        limit);
  }));
  for (;;) {
    auto m = ui.receive(10s);
    ASSERT_TRUE(m || m.error() != "timeout") << "waited for the service to close the connection";
    if (!m) break;  // what was written before, then the end
  }
  EXPECT_TRUE(w.ui().request(typed(LOCAL_PING, ""), 30s)) << "others are served";
}

// Raw frames, for clients that read as they please.
void send_frame(int fd, const PbMessage& m) {
  auto frame = wire::encode_frame(m, wire::kNoLimit);
  ASSERT_TRUE(frame);
  for (std::size_t done = 0; done < frame->size();) {
    const ssize_t n = ::send(fd, frame->data() + done, frame->size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<std::size_t>(n);
  }
}

// A connection that has done its LOCAL_START, read as raw bytes from then on.
UniqueFd raw_ui(ServiceWorld& w) {
  UniqueFd fd = connect_silently(w.socket_path());
  if (!fd) return fd;
  PbMessage start = typed(LOCAL_START, "start");
  *start.mutable_local_start_request() = w.start_request();
  send_frame(fd.get(), start);
  // The reply is the first frame on the connection: a header and a small body.
  const timeval limit{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::uint8_t header[4];
  if (::recv(fd.get(), header, 4, MSG_WAITALL) != 4) return UniqueFd();
  std::vector<std::uint8_t> body((header[0] << 24) | (header[1] << 16) | (header[2] << 8) | header[3]);
  if (!body.empty() && ::recv(fd.get(), body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) {
    return UniqueFd();
  }
  return fd;
}

// Reads what the service sends, `step` bytes every 100 ms, until the connection ends.
class SlowReader {
 public:
  SlowReader(UniqueFd fd, std::size_t step) : fd_(std::move(fd)) {
    thread_ = std::thread([this, step] {
      std::vector<char> buf(step);
      const timeval limit{60, 0};  // only ends a test that went wrong
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      for (;;) {
        const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
        if (n <= 0) break;
        read_ += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(100ms);
      }
      ended_ = true;
    });
  }
  ~SlowReader() { thread_.join(); }
  int fd() const { return fd_.get(); }
  bool ended() const { return ended_; }
  std::size_t read() const { return read_; }

 private:
  UniqueFd fd_;
  std::atomic<std::size_t> read_{0};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// Clients that ask for large pings and take their answers slower than the rate floor, however
// steadily, hold the process's share only for their frames' time: they lose their connections,
// and another client's large frame, and its ping behind it, are read and answered.
TEST(IpcLimits, SlowReadersLoseTheirConnectionsAndWithThemTheProcessShare) {
  LogRecorder log;
  ServiceWorld w([](ServiceSettings& s) {
    s.ipc.total_bytes = 4 << 20;
    s.ipc.write_stall = 1s;
  });
  w.start();
  // The answer echoes the id: a frame of 2 MiB, which has 3 s.
  const PbMessage big_ping = typed(LOCAL_PING, std::string((2 << 20) - 10, 'i'));
  ASSERT_EQ(big_ping.ByteSizeLong() + 4, 2u << 20);
  std::vector<std::unique_ptr<SlowReader>> slow;
  for (int i = 0; i < 2; ++i) {
    UniqueFd fd = raw_ui(w);
    ASSERT_TRUE(fd) << "waited for a LOCAL_START reply";
    send_frame(fd.get(), big_ping);
    slow.push_back(std::make_unique<SlowReader>(std::move(fd), 8 << 10));  // 80 KiB a second
  }
  IpcClient ui = w.ui();
  ASSERT_TRUE(ui.send(sized(CHAT_SEND_MESSAGE, "after", 100 << 10)));
  ASSERT_TRUE(ui.send(typed(LOCAL_PING, "ping")));
  Arrivals got;
  ASSERT_TRUE(receive_replies(ui, 2, got)) << "waited for the large frame and the ping behind it";
  EXPECT_TRUE(got.replies["after"].error().empty()) << got.replies["after"].error();
  EXPECT_TRUE(wait_until([&] { return log.count("[local-ipc] a frame of 2097152 bytes was not taken within 3s") == 2; }))
      << "waited for both slow readers to be given up";
  for (const auto& reader : slow) {
    EXPECT_TRUE(wait_until([&] { return reader->ended(); }, 60s)) << "waited for the slow reader's connection to end";
    EXPECT_LT(reader->read(), big_ping.ByteSizeLong()) << "the slow reader got its whole answer";
    EXPECT_GT(reader->read(), 0u);
  }
}

// Before its LOCAL_START a client has the first-frame limit for its frame whole, the wait for
// the process's share included: one whose LOCAL_START cannot be held is closed at the limit,
// while the share is still taken.
TEST(IpcLimits, WaitingForTheShareCountsAgainstTheFirstFrameLimit) {
  LogRecorder log;
  ServiceWorld w([](ServiceSettings& s) {
    HeldRequests::adjust(s);
    s.ipc.total_bytes = 1 << 20;
    s.ipc.first_frame = 3s;
  });
  HeldRequests::script(w, CHAT_MEDIA_UPLOAD);
  w.start();
  IpcClient holder = w.ui();
  ASSERT_TRUE(HeldRequests::send(w, holder, sized(CHAT_MEDIA_UPLOAD, "held", 700 << 10)));

  UniqueFd late = connect_silently(w.socket_path());
  ASSERT_TRUE(late);
  PbMessage start = typed(LOCAL_START, "start");
  *start.mutable_local_start_request() = w.start_request();
  start.mutable_local_start_request()->set_os_version(std::string(700 << 10, 'v'));
  auto frame = wire::encode_frame(start, wire::kNoLimit);
  ASSERT_TRUE(frame);
  // The service takes the header and a socket's worth of the body, then nothing until it
  // closes the connection: the sending ends there.
  std::thread sender([&] {
    for (std::size_t done = 0; done < frame->size();) {
      const ssize_t n = ::send(late.get(), frame->data() + done, frame->size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  });
  const timeval limit{60, 0};
  ::setsockopt(late.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Closed with the body's rest unread: the end of the stream, or a reset.
  char byte = 0;
  const ssize_t got = ::recv(late.get(), &byte, 1, 0);
  const int why = errno;
  EXPECT_TRUE(got == 0 || (got < 0 && why == ECONNRESET))
      << "waited for the service to close the connection: " << got << ", " << std::strerror(why);
  sender.join();
  EXPECT_TRUE(log.contains("[local-ipc] failed to read init message: no LOCAL_START within 3s"));

  HeldRequests::release(w);
  Arrivals held;
  ASSERT_TRUE(receive_replies(holder, 1, held));
  EXPECT_TRUE(held.replies["held"].error().empty()) << held.replies["held"].error();
}

// A client that goes away leaves requests waiting for their turn: they never reach the server.
TEST(IpcLimits, RequestsWaitingForATurnAreNotSentOnceTheirClientHasGone) {
  LogRecorder log;
  ServiceWorld w([](ServiceSettings& s) {
    HeldRequests::adjust(s);
    s.ipc.connection_forwards = 1;
  });
  HeldRequests::script(w, CHAT_MEDIA_DOWNLOAD);
  w.start();
  {
    IpcClient ui = w.ui();
    ASSERT_TRUE(HeldRequests::send(w, ui, typed(CHAT_MEDIA_DOWNLOAD, "held")));
    for (const char* id : {"w-1", "w-2", "w-3"}) ASSERT_TRUE(ui.send(typed(CHAT_MEDIA_DOWNLOAD, id)));
    // Answered once the frames before it have been read.
    ASSERT_TRUE(ui.request(typed(LOCAL_PING, "ping"), 30s));
  }
  EXPECT_TRUE(wait_until([&] {
    return log.count("[local-ipc] request not sent, its connection closed: type=CHAT_MEDIA_DOWNLOAD, req_id=w-") == 3;
  })) << "waited for the waiting requests to give up";

  HeldRequests::release(w);
  // The next request of another client is forwarded after everything the first left behind.
  IpcClient other = w.ui();
  auto answered = other.request(typed(CHAT_MEDIA_DOWNLOAD, "other"), 60s);
  ASSERT_TRUE(answered) << answered.error();
  for (const peers::ApiRequest& r : w.requests_of(CHAT_MEDIA_DOWNLOAD)) {
    EXPECT_EQ(r.message.request_id().rfind("w-", 0), std::string::npos) << r.message.request_id() << " was sent";
  }
}

// A UI opening a chat with many pictures asks for all of them at once: they wait for their
// turns without holding up the connection, whose pings and other requests are answered
// meanwhile, and every picture comes once the first ones are done.
TEST(IpcLimits, ManyDownloadsWaitingForTheirTurnsHoldUpNeitherPingsNorMessages) {
  ServiceWorld w(HeldRequests::adjust);
  const IpcSettings defaults;
  const int turns = static_cast<int>(defaults.connection_forwards);
  HeldRequests::script(w, CHAT_MEDIA_DOWNLOAD, turns);
  w.start();
  IpcClient ui = w.ui();
  const int pictures = 2 * static_cast<int>(defaults.frames_in_flight);
  for (int i = 0; i < pictures; ++i) ASSERT_TRUE(ui.send(typed(CHAT_MEDIA_DOWNLOAD, "p-" + std::to_string(i))));
  ASSERT_TRUE(ui.send(typed(CHAT_SEND_MESSAGE, "message")));
  ASSERT_TRUE(ui.send(typed(LOCAL_PING, "ping")));
  Arrivals first;
  ASSERT_TRUE(receive_replies(ui, 2, first)) << "waited for the message and the ping while the pictures wait";
  EXPECT_EQ(first.replies.count("message"), 1u);
  EXPECT_EQ(first.replies.count("ping"), 1u);

  ASSERT_TRUE(wait_until([&] { return w.requests_of(CHAT_MEDIA_DOWNLOAD).size() == static_cast<std::size_t>(turns); }))
      << "waited for the held requests to reach the server";
  HeldRequests::release(w);
  Arrivals pictures_got;
  ASSERT_TRUE(receive_replies(ui, pictures, pictures_got));
  for (const auto& [id, reply] : pictures_got.replies) EXPECT_TRUE(reply.error().empty()) << id << ": " << reply.error();
}

// Requests waiting for a turn leave their places in flight only as far as the bounds on
// waiting ones let them, the connection's and the process's: beyond those they keep them, and
// once the frames in flight are full, a ping behind them is read only when one of them is done.
TEST(IpcLimits, RequestsWaitingBeyondTheirBoundKeepTheirPlacesInFlight) {
  struct Case {
    const char* name;
    std::size_t connection_waiting;
    std::size_t total_waiting;
  } cases[] = {
      {"the connection's bound", 2, 1024},
      {"the process's bound", 256, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceWorld w([&](ServiceSettings& s) {
      HeldRequests::adjust(s);
      s.ipc.frames_in_flight = 2;
      s.ipc.connection_forwards = 1;
      s.ipc.connection_waiting = c.connection_waiting;
      s.ipc.total_waiting = c.total_waiting;
    });
    HeldRequests::script(w, CHAT_MEDIA_DOWNLOAD);
    w.start();
    IpcClient ui = w.ui();
    // The held one keeps its place while it is forwarded; two wait without one; the next one
    // keeps the last place.
    ASSERT_TRUE(HeldRequests::send(w, ui, typed(CHAT_MEDIA_DOWNLOAD, "held")));
    for (const char* id : {"d-1", "d-2", "d-3"}) ASSERT_TRUE(ui.send(typed(CHAT_MEDIA_DOWNLOAD, id)));
    ASSERT_TRUE(ui.send(typed(LOCAL_PING, "ping")));
    HeldRequests::release(w);
    std::vector<std::string> order;
    while (order.size() < 5) {
      auto m = ui.receive(60s);
      ASSERT_TRUE(m) << "waited for the replies: " << m.error();
      if (!m->request_id().empty()) order.push_back(m->request_id());
    }
    EXPECT_EQ(order[0], "held") << "the ping was read while the frames in flight were full";
  }
}

// A request parses only into what its type uses: any other payload member (however little it
// takes on the wire), more list elements than allowed, or a payload for a type the service does
// not know is refused unparsed with an error reply of the request's type and id, and never
// reaches the server; the connection goes on.
TEST(IpcLimits, ARequestCarriesOnlyWhatItsTypeUses) {
  auto mentions = [](PbMessage m, int n) {
    for (int i = 0; i < n; ++i) m.mutable_chat_send_message_request()->add_mentions("u");
    return m;
  };
  PbMessage unknown_with_payload = typed(999, "unknown");
  unknown_with_payload.mutable_chat_rooms_request();
  struct Case {
    const char* name;
    PbMessage request;
    bool refused;
  } cases[] = {
      {"a ping carrying a response", devices_in(typed(LOCAL_PING, "ping"), 1000), true},
      {"a download carrying another type's payload", devices_in(typed(CHAT_MEDIA_DOWNLOAD, "download"), 3), true},
      {"a message with more mentions than allowed", mentions(typed(CHAT_SEND_MESSAGE, "too-many"), 5), true},
      {"a message with as many mentions as allowed", mentions(typed(CHAT_SEND_MESSAGE, "as-many"), 4), false},
      {"an unknown type carrying a payload", unknown_with_payload, true},
  };
  LogRecorder log;
  ServiceWorld w([](ServiceSettings& s) { s.ipc.request_elements = 4; });
  w.start();
  IpcClient ui = w.ui();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = ui.request(c.request, 30s);
    ASSERT_TRUE(reply) << "waited for the reply: " << reply.error();
    EXPECT_EQ(reply->type(), c.request.type());
    EXPECT_EQ(reply->payload_case(), PbMessage::PAYLOAD_NOT_SET);
    EXPECT_EQ(!reply->error().empty(), c.refused) << reply->error();
    if (c.refused) {
      EXPECT_TRUE(log.contains("[local-ipc] request refused: type=" +
                               std::string(wire::message_type_to_string(c.request.type())) +
                               ", req_id=" + c.request.request_id() + ", err=" + reply->error()));
    }
  }
  for (int type : {static_cast<int>(CHAT_MEDIA_DOWNLOAD), 999}) EXPECT_TRUE(w.requests_of(type).empty()) << type;
  ASSERT_EQ(w.requests_of(CHAT_SEND_MESSAGE).size(), 1u);
  EXPECT_EQ(w.requests_of(CHAT_SEND_MESSAGE)[0].message.request_id(), "as-many");
}

// A first frame that carries what LOCAL_START does not use gets the start's error reply, and
// the connection ends, as for a start without its payload.
TEST(IpcLimits, ALocalStartCarryingWhatItDoesNotUseIsRefused) {
  ServiceWorld w;
  w.start();
  auto ui = IpcClient::connect(w.socket_path());
  ASSERT_TRUE(ui);
  PbMessage start = typed(LOCAL_START, "start");
  *start.mutable_local_start_request() = w.start_request();
  start.mutable_chat_user_info_response()->add_devices();  // the later member is the payload
  auto reply = ui->request(start, 30s);
  ASSERT_TRUE(reply) << "waited for the start's reply: " << reply.error();
  EXPECT_EQ(reply->type(), LOCAL_START);
  EXPECT_EQ(reply->request_id(), "start");
  EXPECT_EQ(reply->error(), "LOCAL_START request does not carry chat_user_info_response");
  EXPECT_EQ(ui->receive(30s).error(), "closed") << "waited for the service to close the connection";
}

// Request ids and other texts of a client appear in log lines cut short with their length, and
// one connection's failure lines stop at its quota, the next line after the window saying how
// many were left out.
TEST(IpcLimits, AClientsFailureLinesAreShortAndBounded) {
  LogRecorder log;
  ServiceWorld w([](ServiceSettings& s) {
    s.ipc.failure_lines = 3;
    s.ipc.failure_window = 20s;
  });
  w.start();
  IpcClient ui = w.ui();
  const std::string id(64 << 10, 'i');
  for (int i = 0; i < 10; ++i) {
    auto reply = ui.request(devices_in(typed(LOCAL_PING, id)), 30s);
    ASSERT_TRUE(reply) << "waited for the reply: " << reply.error();
    EXPECT_EQ(reply->request_id(), id) << "the reply carries the whole id";
  }
  const std::string line = "[local-ipc] request refused: type=LOCAL_PING, req_id=" + std::string(64, 'i') + "...(" +
                           std::to_string(id.size()) + " bytes), err=";
  EXPECT_EQ(log.count(line), 3u);
  for (const std::string& l : log.lines()) EXPECT_LT(l.size(), 512u) << l.substr(0, 100);
  // Once the window has passed, the next failure is written, with the count of those left out.
  ASSERT_TRUE(wait_until(
      [&] {
        (void)ui.request(devices_in(typed(LOCAL_PING, id)), 30s);
        return log.count(line) == 4;
      },
      60s))
      << "waited for a failure line after the window";
  EXPECT_TRUE(log.contains("similar lines of this connection left out)"));
}

// Clients that ask for large downloads and read nothing, not even their LOCAL_START reply, do
// not keep the process's turns from a UI that reads: its download is answered while they are
// all connected (their answers are never given up by the writer here), and again right after
// they have gone, and once gone their connections leave nothing behind, whether their read
// loops were held back or not.
TEST(IpcLimits, ClientsThatDoNotReadLoseTheTurnsToAUiThatDoes) {
  LogRecorder log;
  constexpr int kStuck = 20;
  ServiceWorld w([](ServiceSettings& s) {
    s.ipc.write_stall = 600s;
    s.ipc.keepalive = 600s;  // the UI sends nothing while it waits
    s.ipc.frames_in_flight = 2;
    s.ipc.connection_waiting = 1;
    // The UI's answer shares the link with the stuck clients' answers in flight; what this test
    // is about is that it gets a turn, not how fast a loaded machine carries them all.
    s.link.request_timeout = LinkSettings{}.request_timeout;
  });
  // Far more than a socket's buffers hold, so a client that does not read holds its writer.
  constexpr std::size_t kAnswer = 1 << 20;
  PbMessage media;
  media.mutable_chat_media_download_response()->set_file_data(std::string(kAnswer, 'm'));
  w.api->script(CHAT_MEDIA_DOWNLOAD, peers::Answer::reply(media));
  w.start();
  IpcClient ui = w.ui();

  std::vector<UniqueFd> stuck;
  // The service's end of each stuck connection, and whose it is: every descriptor the service
  // holds of a connection (its own, its writer's, its hang-up watcher's) is open on that socket.
  std::map<ino_t, int> served_ends;
  for (int i = 0; i < kStuck; ++i) {
    stuck.push_back(connect_silently(w.socket_path()));
    ASSERT_TRUE(stuck.back());
    // The service's end is a socket once it has accepted the connection, and that socket is
    // among this process's descriptors once the accept has returned; the service keeps it at
    // least until the first frame's time is up.
    std::optional<ino_t> end;
    ASSERT_TRUE(wait_until([&] {
      end = peer_socket(stuck.back().get());
      return end && !descriptors_on({*end}).empty();
    })) << "waited for the service to accept stuck client " << i << " (its end: "
        << (end ? "socket " + std::to_string(*end) : std::string("not yet a socket")) << ")";
    served_ends[*end] = i;
    PbMessage start = typed(LOCAL_START, "start");
    *start.mutable_local_start_request() = w.start_request();
    send_frame(stuck.back().get(), start);
    for (int d = 0; d < 4; ++d) send_frame(stuck.back().get(), typed(CHAT_MEDIA_DOWNLOAD, "s-" + std::to_string(d)));
  }
  const IpcSettings defaults;
  ASSERT_TRUE(wait_until([&] { return w.requests_of(CHAT_MEDIA_DOWNLOAD).size() >= defaults.total_forwards; }))
      << "waited for the stuck clients to take the process's turns";
  // The UI reads what came meanwhile (the pushes of the configurations their starts fetched),
  // as a UI does all along.
  ASSERT_TRUE(ui.request(typed(LOCAL_PING, "ping"), 30s));
  auto mine = ui.request(typed(CHAT_MEDIA_DOWNLOAD, "ui-1"), 120s);
  ASSERT_TRUE(mine) << "waited for the UI's download while the stuck clients are connected: " << mine.error();
  EXPECT_EQ(mine->chat_media_download_response().file_data().size(), kAnswer) << mine->error();

  stuck.clear();
  auto again = ui.request(typed(CHAT_MEDIA_DOWNLOAD, "ui-2"), 120s);
  ASSERT_TRUE(again) << "waited for the UI's download right after the stuck clients left: " << again.error();
  EXPECT_EQ(again->chat_media_download_response().file_data().size(), kAnswer) << again->error();
  std::set<ino_t> ends;
  for (const auto& [socket, client] : served_ends) ends.insert(socket);
  std::vector<SocketDescriptor> left;
  // One listing can miss a descriptor duplicated while it runs; two empty ones in a row cannot.
  bool none_before = false;
  const bool let_go = wait_until(
      [&] {
        left = descriptors_on(ends);
        const bool none_twice = left.empty() && none_before;
        none_before = left.empty();
        return none_twice;
      },
      60s);
  std::string still_open;
  for (const SocketDescriptor& d : left) {
    still_open += vorn::format("\n  descriptor {} on socket {}, the service's end of stuck client {}", d.fd, d.socket,
                               served_ends.at(d.socket));
  }
  EXPECT_TRUE(let_go) << "waited for the service to close every descriptor of the stuck connections; still open:"
                      << still_open;
  EXPECT_TRUE(wait_until([&] { return log.count("[local-ipc] connection closed: ") >= kStuck; }, 60s))
      << "waited for every stuck connection to end";
}

}  // namespace
}  // namespace vorn::api
