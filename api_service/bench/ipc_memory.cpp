// What clients that send more than they read make the local service hold in memory: the
// service runs in `vornctl serve` (a process of its own, started afresh for every case) against
// the test API server, and this driver prints, per case, the service's peak resident memory
// over its resident memory before the clients came, and where its resident memory settles
// once they are gone.
//
// Cases (clients never read what the service writes to them):
//   1 one greedy client, 16 frames of 16 MiB
//   2 4 clients, 16 frames of 4 MiB each
//   3 100 clients, 3 frames of 16 MiB each
//   4 100 clients, one 16 MiB frame each in place of LOCAL_START, no LOCAL_START at all
//   5 one client asking for 16 downloads of 10 MiB each
//   6, 7 as 1 and 3 with LOCAL_PING frames, which the service answers itself
// A request's bulk is its request id, which every reply carries back: each reply is as large
// as its request.
//   8-13 frames whose payload would expand some 90 times once parsed: records of 2 bytes on
//   the wire (empty `devices` of a `chat_user_info_response`), in pings and downloads, large
//   and small, some of them from clients that read every reply
//
// Columns: the peak over the base; the resident memory over the base once the clients have
// gone; how long it took to get there; the frames the clients got sent whole (a send that
// makes no progress for 3 s means the service holds its client back, which then sends no
// more). A UI pings every 100 ms throughout.
//
// Then the turns: 100 clients ask for four 10 MiB downloads each and read nothing; the time a
// UI's own download takes while they are connected and right after they have gone.
//
// Goals: one greedy client under 100 MB over the base, 100 clients under 300 MB, back within
// 20 MB of the base within 10 s of their leaving; the UI's download within 5 s.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vorn/proto/VornAPI.pb.h>

#include "bench_servers.h"
#include "vorn/api/ipc_client.h"
#include "vorn/wire/codec.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kFrameLimit = 16'777'216;
// A send that makes no progress for this long: the service holds the client back.
constexpr auto kHeldBack = 3s;

Bytes frame_of(const vorn::PbMessage& m) {
  auto frame = vorn::wire::encode_frame(m, vorn::wire::kNoLimit);
  if (!frame) std::abort();
  return *frame;
}

// A request whose encoding is `size` bytes (at most the frame limit), its bulk in the id.
Bytes request_frame(vorn::MessageType type, std::size_t size) {
  vorn::PbMessage m;
  m.set_type(type);
  m.set_request_id(std::string(size - 16, 'r'));
  while (m.ByteSizeLong() > size) m.mutable_request_id()->pop_back();
  return frame_of(m);
}

// A request of `type` whose payload, `size` bytes in all, is empty device records: 2 bytes
// each on the wire, a parsed object each.
Bytes expanding_frame(vorn::MessageType type, std::size_t size) {
  vorn::PbMessage head;
  head.set_type(type);
  head.set_request_id("x");
  auto encoded = vorn::wire::encode(head);
  if (!encoded) std::abort();
  Bytes body = std::move(*encoded);
  const std::size_t records = (size - body.size() - 8) / 2;
  const std::uint32_t tag = (vorn::PbMessage::kChatUserInfoResponseFieldNumber << 3) | 2;
  auto varint = [&](std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) body.push_back(static_cast<std::uint8_t>(v | 0x80));
    body.push_back(static_cast<std::uint8_t>(v));
  };
  varint(tag);
  varint(records * 2);
  for (std::size_t i = 0; i < records; ++i) {
    body.push_back((3 << 3) | 2);  // devices, length 0
    body.push_back(0);
  }
  Bytes frame = {static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
                 static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

Bytes start_frame_of(const vorn::LocalStartRequest& request) {
  vorn::PbMessage m;
  m.set_type(vorn::LOCAL_START);
  m.set_request_id("start");
  *m.mutable_local_start_request() = request;
  return frame_of(m);
}

// ---- the service's process -----------------------------------------------------------------

struct Memory {
  long rss_kb = 0;
  long peak_kb = 0;
};

Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.peak_kb = std::atol(line.c_str() + 6);
  }
  return m;
}

void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

class Service {
 public:
  Service(const std::string& dir, std::uint16_t dns_port, const std::string& ca_file) : socket_(dir + "/vv.s") {
    const std::string log = dir + "/serve.log";
    std::filesystem::remove(log);  // the last case's, which says it served
    const std::string command = std::string("exec '") + VORNCTL_EXE + "' serve --socket '" + socket_ +
                                "' --resolver 127.0.0.1:" + std::to_string(dns_port) + " --ca '" + ca_file +
                                "' --log-level error >'" + log + "' 2>&1";
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                               nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) std::abort();
    const auto end = Clock::now() + 60s;
    for (;;) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("vornctl: serving on") != std::string::npos) break;
      if (Clock::now() > end) {
        std::fprintf(stderr, "vornctl serve did not start:\n%s\n", text.str().c_str());
        std::abort();
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// ---- clients -----------------------------------------------------------------------------------

int connect_to(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect to the service");
    std::exit(1);
  }
  const timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kHeldBack).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// false when the service stopped taking the bytes (held back) or closed the connection.
bool send_all(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Case {
  const char* name;
  int clients;
  int frames;  // per client
  const Bytes* frame;
  bool local_start;
  bool reads = false;  // the clients read every reply
};

// Reads and drops what the service sends until the connection ends.
void drain(int fd) {
  std::vector<char> buf(1 << 16);
  while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
  }
}

// A UI that pings every 100 ms while it lives; counts the pings not answered within 30 s.
class Pinger {
 public:
  explicit Pinger(vorn::api::IpcClient ui) : ui_(std::move(ui)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        vorn::PbMessage ping;
        ping.set_type(vorn::LOCAL_PING);
        if (!ui_.request(ping, 30s)) ++missed_;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Pinger() {
    stop_ = true;
    thread_.join();
  }
  int missed() const { return missed_; }

 private:
  vorn::api::IpcClient ui_;
  std::atomic<bool> stop_{false};
  std::atomic<int> missed_{0};
  std::thread thread_;
};

struct Outcome {
  double peak_mb;
  double after_mb;
  double settle_s;
  int frames_sent;
  int pings_missed;
};

struct Setting {
  std::string dir;
  std::uint16_t dns_port;
  std::string ca_file;
  vorn::LocalStartRequest start;
};

Outcome run_case(const Case& c, const Setting& at) {
  const vorn::LocalStartRequest& start = at.start;
  const Bytes start_frame = start_frame_of(start);
  Service service(at.dir, at.dns_port, at.ca_file);
  if (c.local_start) {  // the link is up before the base is taken
    auto warm = vorn::api::IpcClient::connect(service.socket());
    if (!warm || !warm->start(start, 30s)) std::exit(1);
    vorn::PbMessage rooms;
    rooms.set_type(vorn::CHAT_ROOMS);
    if (!warm->request(rooms, 30s)) std::exit(1);
  }
  std::optional<Pinger> pinger;
  {
    auto ui = vorn::api::IpcClient::connect(service.socket());
    if (!ui || !ui->start(start, 30s)) std::exit(1);
    pinger.emplace(std::move(*ui));
  }
  std::this_thread::sleep_for(1s);
  const long base_kb = memory_of(service.pid()).rss_kb;
  reset_peak(service.pid());

  std::vector<int> fds;
  for (int i = 0; i < c.clients; ++i) fds.push_back(connect_to(service.socket()));
  std::atomic<int> sent{0};
  std::vector<std::thread> clients;
  std::vector<std::thread> readers;
  for (int fd : fds) {
    if (c.reads) readers.emplace_back(drain, fd);
    clients.emplace_back([&, fd] {
      if (c.local_start && !send_all(fd, start_frame)) return;
      for (int f = 0; f < c.frames; ++f) {
        if (!send_all(fd, *c.frame)) return;
        sent.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  // The clients hold on until the service's peak has stopped growing for a while.
  Memory held = memory_of(service.pid());
  for (auto still = Clock::now(); Clock::now() - still < 3s;) {
    std::this_thread::sleep_for(200ms);
    const Memory now = memory_of(service.pid());
    if (now.peak_kb > held.peak_kb) still = Clock::now();
    held = now;
  }
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : readers) t.join();
  for (int fd : fds) ::close(fd);

  const auto closed = Clock::now();
  Memory now = memory_of(service.pid());
  while (now.rss_kb > base_kb + 20 * 1024 && Clock::now() - closed < 60s) {
    std::this_thread::sleep_for(100ms);
    now = memory_of(service.pid());
  }
  // Whatever is left once a second trim would have come and gone.
  std::this_thread::sleep_for(2s);
  now = memory_of(service.pid());
  const int missed = pinger->missed();
  return {static_cast<double>(held.peak_kb - base_kb) / 1024.0, static_cast<double>(now.rss_kb - base_kb) / 1024.0,
          std::chrono::duration<double>(Clock::now() - closed).count() - 2.0, sent.load(), missed};
}

// Seconds a UI's download takes, or a negative number when it failed.
double download_seconds(vorn::api::IpcClient& ui) {
  vorn::PbMessage download;
  download.set_type(vorn::CHAT_MEDIA_DOWNLOAD);
  const auto begun = Clock::now();
  auto got = ui.request(download, 120s);
  if (!got || !got->error().empty()) return -1;
  return std::chrono::duration<double>(Clock::now() - begun).count();
}

// 100 clients take the process's turns with downloads they never read (nor anything else);
// the UI's own download, while they are connected and right after they have left.
void run_turns(const Setting& at, vorn::peers::ApiServer& api) {
  Service service(at.dir, at.dns_port, at.ca_file);
  auto ui = vorn::api::IpcClient::connect(service.socket());
  if (!ui || !ui->start(at.start, 30s)) std::exit(1);
  std::vector<int> fds;
  const Bytes start_frame = start_frame_of(at.start);
  vorn::PbMessage download;
  download.set_type(vorn::CHAT_MEDIA_DOWNLOAD);
  download.set_request_id("stuck");
  const Bytes download_frame = frame_of(download);
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_to(service.socket());
    fds.push_back(fd);
    send_all(fd, start_frame);
    for (int d = 0; d < 4; ++d) send_all(fd, download_frame);
  }
  // Their first downloads reach the server; the UI reads the pushes of the configurations
  // their starts fetched, as a UI does all along.
  auto downloads = [&] {
    int n = 0;
    for (const auto& r : api.requests()) n += r.message.type() == vorn::CHAT_MEDIA_DOWNLOAD;
    return n;
  };
  for (const auto end = Clock::now() + 20s; downloads() < 8 && Clock::now() < end;) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  vorn::PbMessage ping;
  ping.set_type(vorn::LOCAL_PING);
  if (!ui->request(ping, 30s)) std::exit(1);
  const double during = download_seconds(*ui);
  for (int fd : fds) ::close(fd);
  const double after = download_seconds(*ui);
  std::printf("%-48s %8.2f s\n%-48s %8.2f s\n", "UI download, 100 stuck clients connected", during,
              "UI download, right after they left", after);
}

}  // namespace

int main() {
  vorn::api::bench::BenchServers servers;
  vorn::PbMessage media;
  media.mutable_chat_media_download_response()->set_file_data(std::string(10 * kMiB - 64, 'm'));
  servers.api->script(vorn::CHAT_MEDIA_DOWNLOAD, vorn::peers::Answer::reply(media));

  const std::string dir = "/tmp/vorn-bench-memory-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  ::mkdir(dir.c_str(), 0700);

  vorn::LocalStartRequest start;
  start.set_secure_id("BENCH-DEVICE-0001");
  start.set_server_host(servers.server_host());
  start.set_log_level("error");
  const Bytes big = request_frame(vorn::CHAT_ROOMS, kFrameLimit);
  const Bytes medium = request_frame(vorn::CHAT_ROOMS, 4 * kMiB);
  const Bytes big_ping = request_frame(vorn::LOCAL_PING, kFrameLimit);
  vorn::PbMessage download;
  download.set_type(vorn::CHAT_MEDIA_DOWNLOAD);
  download.set_request_id("d");
  const Bytes download_frame = frame_of(download);
  const Bytes records_ping = expanding_frame(vorn::LOCAL_PING, kMiB);
  const Bytes records_big = expanding_frame(vorn::CHAT_ROOMS, kFrameLimit);
  const Bytes records_small = expanding_frame(vorn::CHAT_MEDIA_DOWNLOAD, 16 << 10);

  const Case cases[] = {
      {"1 greedy client, 16 MiB frames", 1, 16, &big, true},
      {"4 clients, 4 MiB frames", 4, 16, &medium, true},
      {"100 clients, 16 MiB frames", 100, 3, &big, true},
      {"100 clients, 16 MiB first frames", 100, 1, &big, false},
      {"1 client, 10 MiB downloads", 1, 16, &download_frame, true},
      {"1 greedy client, 16 MiB pings", 1, 16, &big_ping, true},
      {"100 clients, 16 MiB pings", 100, 3, &big_ping, true},
      {"1 client, 1 MiB pings of records", 1, 64, &records_ping, true},
      {"1 client, 16 MiB frames of records, reading", 1, 8, &records_big, true, true},
      {"3 clients, 16 MiB frames of records, reading", 3, 8, &records_big, true, true},
      {"1 client, 16 MiB first frame of records", 1, 1, &records_big, false},
      {"10 clients, 16 KiB downloads of records", 10, 2000, &records_small, true},
      {"100 clients, 16 KiB downloads of records", 100, 300, &records_small, true},
  };
  const Setting setting{dir, servers.dns->port(), servers.pki->ca_file(), start};
  std::printf("%-48s %14s %14s %10s %8s %6s\n", "case", "peak over base", "after, over", "settled", "frames",
              "missed");
  for (const Case& c : cases) {
    const Outcome o = run_case(c, setting);
    std::printf("%-48s %11.1f MB %11.1f MB %8.1f s %8d %6d\n", c.name, o.peak_mb, o.after_mb, o.settle_s,
                o.frames_sent, o.pings_missed);
    std::fflush(stdout);
  }
  run_turns(setting, *servers.api);
  std::filesystem::remove_all(dir);
  return 0;
}
