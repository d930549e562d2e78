// The host's session against vorn-ne-test-provider, a provider program whose behaviour the
// test picks and which writes down what happens to it.
#include "vorn/network_extension/tunnel_session.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "vorn/network_extension/testing/inbox.h"
#include "vorn/network_extension/testing/provider_record.h"
#include "vorn/network_extension/testing/session_host.h"
#include "vorn/testing/bounded_wait.h"

namespace vorn::ne {
namespace {

using namespace std::chrono_literals;
using testing::Inbox;
using S = TunnelStatus;

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vorn-session-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    record_ = dir_ / "record.txt";
  }
  void TearDown() override {
    session_.reset();
    std::filesystem::remove_all(dir_);
  }

  TunnelSession& make(const std::string& behaviour, TunnelSessionSettings settings = fast()) {
    settings.provider = VORN_TEST_PROVIDER;
    settings.arguments = {"--record", record_.string(), "--behaviour", behaviour};
    settings.socket_parent = dir_;
    session_ = std::make_unique<TunnelSession>(settings, [this](const StatusEvent& e) { events_.push(e); });
    return *session_;
  }
  // What the passing path must beat is long, for a sanitizer-built provider on a loaded machine;
  // a test about a deadline firing shortens that one and gives its provider a behaviour that
  // is late on purpose. Only a provider that ignores SIGTERM waits out `term_grace`.
  static TunnelSessionSettings fast() {
    TunnelSessionSettings s;
    s.connect_timeout = vorn::bounded_wait::kPassingPathLimit;
    s.stop_grace = vorn::bounded_wait::kPassingPathLimit;
    s.term_grace = 2s;
    s.end_timeout = vorn::bounded_wait::kPassingPathLimit;
    return s;
  }

  std::vector<StatusEvent> until_disconnected() {
    return events_.wait([](const auto& v) { return !v.empty() && v.back().status == S::kDisconnected; });
  }
  static std::vector<S> statuses(const std::vector<StatusEvent>& events) {
    std::vector<S> out;
    for (const auto& e : events) out.push_back(e.status);
    return out;
  }
  std::vector<std::string> record() const { return testing::ProviderRecord(record_).lines(); }
  bool recorded(const std::string& prefix) const { return testing::ProviderRecord(record_).has(prefix); }

  std::filesystem::path dir_, record_;
  Inbox<StatusEvent> events_;
  std::unique_ptr<TunnelSession> session_;
};

TEST_F(Session, StartsConnectsTalksAndStopsCleanly) {
  auto& s = make("ready");
  TunnelOptions options{{"server_ip", std::string("203.0.113.7")}, {"auth", std::string("s3cret-auth")}};
  ASSERT_TRUE(s.start(options));
  EXPECT_EQ(statuses(events_.wait_for_count(2)), (std::vector<S>{S::kConnecting, S::kConnected}));
  EXPECT_EQ(s.status(), S::kConnected);

  Inbox<std::optional<std::string>> replies;
  ASSERT_TRUE(s.send_provider_message("setClusterEnabled:false",
                                      [&](std::optional<std::string> r) { replies.push(std::move(r)); }));
  auto got = replies.wait_for_count(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::optional<std::string>("echo:setClusterEnabled:false"));

  s.stop();
  auto events = until_disconnected();
  EXPECT_EQ(statuses(events), (std::vector<S>{S::kConnecting, S::kConnected, S::kDisconnecting, S::kDisconnected}));
  EXPECT_FALSE(events.back().error);
  ASSERT_TRUE(s.wait_until_disconnected(30s));

  // The options travelled over the socket only; the clean-up ran after the provider ended.
  auto lines = record();
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(kControlSocketFlag), std::string::npos);
  EXPECT_EQ(lines[1].rfind("pid ", 0), 0u);
  EXPECT_EQ(lines[2], R"(start {"auth":"s3cret-auth","server_ip":"203.0.113.7"})");
  EXPECT_EQ(lines[3], "apply fake0");
  EXPECT_EQ(lines[4], "message setClusterEnabled:false");
  EXPECT_EQ(lines[5], "stop user initiated");
  EXPECT_EQ(lines[6], "undo");
  EXPECT_EQ(lines[7], "exit 0");
  EXPECT_EQ(lines.back(), "cleanup");
}

TEST_F(Session, StartWithoutOptionsReachesTheProvider) {
  auto& s = make("ready");
  ASSERT_TRUE(s.start(std::nullopt));
  events_.wait_for_count(2);
  EXPECT_TRUE(recorded("start none"));
}

TEST_F(Session, NeverTwoProviders) {
  auto& s = make("never-ready");
  ASSERT_TRUE(s.start(std::nullopt));
  auto second = s.start(std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, kAlreadyRunning);
  EXPECT_EQ(second.error().domain, kTunnelSessionErrorDomain);
  s.stop();
  until_disconnected();
  // Once it has ended, a new start is fine.
  ASSERT_TRUE(s.start(std::nullopt));
}

TEST_F(Session, OutcomesOfARunAndTheErrorsTheyReport) {
  struct Case {
    const char* behaviour;
    bool stop;
    std::vector<S> statuses;
    std::optional<ProviderError> error;  // the code and domain count, and the description's start
  } cases[] = {
      {"fail-start", false, {S::kConnecting, S::kDisconnecting, S::kDisconnected},
       ProviderError{"com.dorvex.vpn1.Tunnel", -2, "VPN connection timed out"}},
      {"fail-start-admin", false, {S::kConnecting, S::kDisconnecting, S::kDisconnected},
       network_admin_required("add address 10.7.0.2: Operation not permitted")},
      {"never-ready", true, {S::kConnecting, S::kDisconnecting, S::kDisconnected}, std::nullopt},
      {"exit-before-connect", false, {S::kConnecting, S::kDisconnected},
       ProviderError{kTunnelSessionErrorDomain, kProviderExited, "the tunnel provider exited unexpectedly (exit code 3)"}},
      {"crash-when-connected", false, {S::kConnecting, S::kConnected, S::kDisconnected},
       ProviderError{kTunnelSessionErrorDomain, kProviderExited, "the tunnel provider exited unexpectedly (signal 9)"}},
      // Settings left changed are what the user must hear of, after a stop or a crash alike.
      {"never-ready,cleanup-fails", true, {S::kConnecting, S::kDisconnecting, S::kDisconnected},
       settings_not_restored("/etc/resolv.conf is a directory; the backup stays at /state/resolv.conf.backup")},
      {"crash-when-connected,cleanup-fails", false, {S::kConnecting, S::kConnected, S::kDisconnected},
       settings_not_restored("/etc/resolv.conf is a directory; the backup stays at /state/resolv.conf.backup")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    events_.clear();
    std::filesystem::remove(record_);
    auto& s = make(c.behaviour);
    ASSERT_TRUE(s.start(std::nullopt));
    if (c.stop) {
      events_.wait_for_count(1);
      s.stop();
    }
    auto events = until_disconnected();
    EXPECT_EQ(statuses(events), c.statuses);
    EXPECT_EQ(events.back().error, c.error);
    EXPECT_TRUE(recorded("cleanup"));  // whatever the end, the clean-up runs
  }
}

TEST_F(Session, AProviderThatIgnoresStopAndTermIsKilledAndCleanedUp) {
  auto settings = fast();
  settings.stop_grace = 100ms;
  settings.term_grace = 100ms;
  auto& s = make("ignore-stop", settings);
  ASSERT_TRUE(s.start(std::nullopt));
  events_.wait_for_count(2);
  s.stop();
  auto events = until_disconnected();
  EXPECT_EQ(statuses(events), (std::vector<S>{S::kConnecting, S::kConnected, S::kDisconnecting, S::kDisconnected}));
  EXPECT_TRUE(recorded("stop user initiated"));
  EXPECT_FALSE(recorded("undo"));  // it never got that far: the clean-up stands in for it
  EXPECT_TRUE(recorded("cleanup"));
}

TEST_F(Session, AProviderThatNeverConnectsIsGivenUpOn) {
  auto settings = fast();
  settings.connect_timeout = 200ms;
  settings.term_grace = 200ms;
  auto& s = make("no-connect", settings);
  ASSERT_TRUE(s.start(std::nullopt));
  auto events = until_disconnected();
  EXPECT_EQ(statuses(events), (std::vector<S>{S::kConnecting, S::kDisconnected}));
  ASSERT_TRUE(events.back().error);
  EXPECT_EQ(events.back().error->code, kProviderDidNotConnect);
}

// The desktop's case: the host runs as a user and the provider, installed set-uid root, is
// root's alone once it runs, so no signal of the host reaches it. The host lets it go (its
// socket and control connection closed, on which it stops by itself), never starts one that
// connects after it was given up on, and waits for its end only so long.
TEST_F(Session, AProviderOutOfTheHostsReachIsLetGoNeverStartedLateAndWaitedForOnlySoLong) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a set-uid provider needs root";
  struct statvfs vfs {};
  if (::statvfs(dir_.c_str(), &vfs) != 0 || (vfs.f_flag & ST_NOSUID) != 0) {
    GTEST_SKIP() << dir_ << " is on a file system mounted nosuid";
  }
  constexpr uid_t kUser = 65534;
  const std::filesystem::path provider = dir_ / "set-uid-provider";
  std::filesystem::copy_file(VORN_TEST_PROVIDER, provider);
  ASSERT_EQ(::chown(provider.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(provider.c_str(), 04755), 0);
  const std::filesystem::path sockets = dir_ / "user";
  ASSERT_EQ(::mkdir(sockets.c_str(), 0700), 0);
  ASSERT_EQ(::chown(sockets.c_str(), kUser, kUser), 0);

  // The deadlines a case is about are short and fire on purpose: the provider of that case is
  // late by its behaviour, never by racing its own start-up. Those it must beat are long.
  struct Case {
    const char* behaviour;
    bool stop;  // the user stops the tunnel once it is connected
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds end_timeout;
    std::vector<std::string> events;
    const char* recorded;      // what the provider went through
    const char* not_recorded;  // and what it did not
    bool left_running;  // when the host is done
  } cases[] = {
      // It tries only once the session has given up on it: the socket is gone by then.
      {"connect-late,become-root", false, 300ms, vorn::bounded_wait::kPassingPathLimit, {"connecting", "disconnected 4"},
       "no control connection", "start", false},
      // Its stop hangs, SIGTERM is refused, and closing its connection does not end it either.
      {"ignore-stop,become-root", true, vorn::bounded_wait::kPassingPathLimit, 300ms,
       {"connecting", "connected", "disconnecting", "disconnected 6"}, "stop user initiated", "exit", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    std::filesystem::remove(record_);
    TunnelSessionSettings settings = fast();
    settings.connect_timeout = c.connect_timeout;
    settings.stop_grace = 200ms;
    settings.end_timeout = c.end_timeout;
    settings.provider = provider;
    settings.arguments = {"--record", record_.string(), "--behaviour", c.behaviour};
    settings.socket_parent = sockets;

    int events[2];
    ASSERT_EQ(::pipe2(events, O_CLOEXEC), 0);
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      ::close(events[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) {
        ::_exit(3);
      }
      {
        auto say = [&](const std::string& line) { (void)!::write(events[1], line.data(), line.size()); };
        // Set by the first connected or disconnected: a provider that ends without connecting
        // ends the wait at once, and the events show what happened instead.
        std::promise<void> settled;
        bool once = false;
        TunnelSession session(settings, [&](const StatusEvent& e) {
          say(std::string(status_name(e.status)) + (e.error ? " " + std::to_string(e.error->code) : "") + "\n");
          // The case is about a provider out of the host's reach, so the session's wait for
          // its connection begins only once it is (root's wholly, it writes its pid): the
          // connecting event comes before that wait is set. Otherwise a slow start would be
          // killed by the session, which is another case.
          if (e.status == S::kConnecting && !testing::ProviderRecord(record_).wait_for("pid ")) {
            say("the host waited for the provider to become root\n");
          }
          if ((e.status == S::kConnected || e.status == S::kDisconnected) && !once) {
            once = true;
            settled.set_value();
          }
        });
        if (!session.start(std::nullopt)) ::_exit(2);
        if (c.stop) {
          if (settled.get_future().wait_for(120s) != std::future_status::ready) {
            say("the host waited 120 s for connected\n");
            ::_exit(4);
          }
          session.stop();
        }
        if (!session.wait_until_disconnected(120s)) {
          say("the host waited 120 s for disconnected\n");
          ::_exit(5);
        }
      }
      ::_exit(0);
    }
    ::close(events[1]);
    // Every event, up to the host's end.
    std::string said;
    bool ended = false;
    for (const auto limit = std::chrono::steady_clock::now() + 150s; !ended && std::chrono::steady_clock::now() < limit;) {
      pollfd p{events[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(events[0], buf, sizeof buf);
      if (n > 0) said.append(buf, static_cast<std::size_t>(n));
      ended = n == 0;
    }
    ::close(events[0]);
    if (!ended) ::kill(host, SIGKILL);
    EXPECT_TRUE(ended) << "waited for the user's host to end; its events: " << said;
    const auto status = vorn::bounded_wait::exit_status_within(host, "the user's host to exit");
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the host did not end by itself: " << *status;
    std::vector<std::string> heard;
    std::istringstream in(said);
    for (std::string line; std::getline(in, line);) heard.push_back(line);
    EXPECT_EQ(heard, c.events);
    EXPECT_TRUE(recorded(c.recorded)) << ::testing::PrintToString(record());
    EXPECT_FALSE(recorded(c.not_recorded)) << ::testing::PrintToString(record());
    EXPECT_TRUE(recorded("cleanup"));
    // What the session left running is the test's to end (as root): the provider's pid is
    // the record's line after its command line.
    const auto lines = record();
    ASSERT_GE(lines.size(), 2u);
    ASSERT_EQ(lines[1].rfind("pid ", 0), 0u) << lines[1];
    const std::string pid = lines[1].substr(4);
    std::ifstream cmdline("/proc/" + pid + "/cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    EXPECT_EQ(program == provider.string(), c.left_running);
    if (program == provider.string()) ::kill(std::stoi(pid), SIGKILL);
  }
}

TEST_F(Session, MessagesNeedAConnectedProvider) {
  auto& s = make("never-ready");
  auto before = s.send_provider_message("setFastestMode:true");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, kNotConnected);
}

TEST_F(Session, ALaunchThatFailsReportsNothingAndReturnsTheError) {
  TunnelSessionSettings settings = fast();
  settings.provider = dir_ / "no-such-provider";
  settings.socket_parent = dir_;
  TunnelSession s(settings, [this](const StatusEvent& e) { events_.push(e); });
  auto r = s.start(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kLaunchFailed);
  EXPECT_EQ(s.status(), S::kDisconnected);
  EXPECT_TRUE(events_.items().empty());
}

TEST_F(Session, APreflightRefusalLaunchesNothingAndReturnsItsError) {
  const ProviderError refusal = network_admin_required("the provider cannot get CAP_NET_ADMIN");
  std::vector<std::filesystem::path> asked;
  auto settings = fast();
  settings.preflight = [&](const std::filesystem::path& provider) -> std::optional<ProviderError> {
    asked.push_back(provider);
    return refusal;
  };
  auto& s = make("ready", settings);
  auto r = s.start(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refusal);
  EXPECT_EQ(asked, (std::vector<std::filesystem::path>{VORN_TEST_PROVIDER}));
  EXPECT_EQ(s.status(), S::kDisconnected);
  EXPECT_TRUE(s.wait_until_disconnected(0ms));
  EXPECT_TRUE(events_.items().empty());
  EXPECT_TRUE(record().empty());  // neither launched nor cleaned up

  // A preflight that finds nothing wrong lets the launch go on.
  settings.preflight = [](const std::filesystem::path&) -> std::optional<ProviderError> { return std::nullopt; };
  auto& passed = make("ready", settings);
  ASSERT_TRUE(passed.start(std::nullopt));
  EXPECT_EQ(statuses(events_.wait_for_count(2)), (std::vector<S>{S::kConnecting, S::kConnected}));
}

// Options that make a start over the control channel's limit (20,000 long IPv6 DNS servers)
// are refused before anything is launched, in the provider's own words for such a frame.
TEST_F(Session, AStartOverTheControlChannelsLimitLaunchesNothingAndSaysWhy) {
  Strings servers;
  std::string joined;
  for (int i = 0; i < 20000; ++i) {
    servers.push_back("2001:db8:ffff:ffff:ffff:ffff:ffff:" + std::to_string(i % 10000));
    joined += (i == 0 ? "" : ",") + servers.back();
  }
  // As the host's manager makes them: the list, and the same joined as one text.
  const TunnelOptions over{{"remote_dns_servers_array", servers}, {"remote_dns_servers", joined}};
  auto frame = encode_frame(control::Start{over}, SIZE_MAX);
  ASSERT_TRUE(frame);
  auto& s = make("ready");
  auto r = s.start(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), control_message_too_large(frame->size() - 4, kDefaultMaxFrame));
  EXPECT_EQ(s.status(), S::kDisconnected);
  EXPECT_TRUE(s.wait_until_disconnected(0ms));
  EXPECT_TRUE(events_.items().empty());
  EXPECT_TRUE(record().empty());  // neither launched nor cleaned up

  // The session stays usable for a start within the limit.
  ASSERT_TRUE(s.start(TunnelOptions{{"remote_dns_servers_array", Strings{servers.begin(), servers.begin() + 3}}}));
  EXPECT_EQ(statuses(events_.wait_for_count(2)), (std::vector<S>{S::kConnecting, S::kConnected}));
}

TEST_F(Session, AHostThatDiesTakesTheProviderDownWithItsSettings) {
  // The host runs in a child process that the test kills; the provider sees its control
  // connection close and stops by itself. Its standard error is the dead host's pipe: a
  // provider that logs there (as it does when told to mirror its log) must still get to
  // the undo rather than die of the broken pipe.
  for (const char* mirror : {"0", "1"}) {
    SCOPED_TRACE(std::string("VORN_LOG_STDERR=") + mirror);
    std::filesystem::remove(record_);
    std::filesystem::remove(dir_ / "host-ready");
    pid_t host = ::fork();
    if (host == 0) {
      ::setenv("VORN_LOG_STDERR", mirror, 1);
      TunnelSessionSettings settings = fast();
      settings.provider = VORN_TEST_PROVIDER;
      settings.arguments = {"--record", record_.string(), "--behaviour", "ready"};
      settings.socket_parent = dir_;
      testing::run_host_until_killed(settings, dir_ / "host-ready");
    }
    ASSERT_TRUE(testing::wait_for_file(dir_ / "host-ready", vorn::bounded_wait::kPassingPathLimit))
        << "waited for the host to say its provider connected; the provider's record: "
        << ::testing::PrintToString(record());
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    for (int i = 0; i < 6000 && !recorded("exit "); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(recorded("stop host gone"));
    EXPECT_TRUE(recorded("undo"));
    EXPECT_TRUE(recorded("exit 0"));
  }
}

}  // namespace
}  // namespace vorn::ne
