#include "vorn/network_extension/extension_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "vorn/network_extension/testing/inbox.h"
#include "vorn/network_extension/fake_packet_flow.h"
#include "vorn/testing/bounded_wait.h"

namespace vorn::ne {
namespace {

using namespace std::chrono_literals;
using testing::Inbox;
using vorn::bounded_wait::get_within;

class RecordingApplier final : public NetworkSettingsApplier {
 public:
  explicit RecordingApplier(Inbox<std::string>& calls) : calls_(calls) {}
  std::optional<ProviderError> fail_with;
  // An apply that goes on until it is told of a stop, as a long one is between its changes.
  bool runs_until_stopped = false;
  Result<void, ProviderError> apply(const TunnelNetworkSettings& s, const TunnelInterface& i,
                                    const StopRequested& stop_requested) override {
    calls_.push("apply " + i.name + " " + s.tunnel_remote_address);
    if (runs_until_stopped) {
      const auto deadline = std::chrono::steady_clock::now() + vorn::bounded_wait::kPassingPathLimit;
      while (!(stop_requested && stop_requested())) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ADD_FAILURE() << "waited a minute for the apply to be told of the stop";
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
      calls_.push("apply told of the stop");
      return err(settings_error(kNetworkSettingsCanceled, "the tunnel is stopping"));
    }
    if (fail_with) return err(*fail_with);
    return {};
  }
  // Why the undo cannot put everything back; none: it can.
  std::optional<std::string> undo_fails_with;
  Result<void, std::string> undo() override {
    calls_.push("undo");
    if (undo_fails_with) return err(*undo_fails_with);
    return {};
  }

 private:
  Inbox<std::string>& calls_;
};

// A provider whose start and stop the test completes by hand.
class ScriptedProvider final : public PacketTunnelProvider {
 public:
  explicit ScriptedProvider(Inbox<std::string>& calls) : calls_(calls) {}

  std::promise<StartCompletion> start;
  std::promise<std::function<void()>> stop;
  std::optional<TunnelOptions> options;
  bool complete_stop = true;

  void start_tunnel(std::optional<TunnelOptions> o, StartCompletion done) override {
    options = std::move(o);
    calls_.push(options ? "start with options" : "start without options");
    start.set_value(std::move(done));
  }
  void handle_app_message(std::string data, MessageCompletion done) override {
    calls_.push("message " + data);
    done(data == "quiet" ? std::nullopt : std::optional<std::string>("re:" + data));
  }
  void stop_tunnel(StopReason reason, std::function<void()> done) override {
    calls_.push("stop " + std::string(stop_reason_name(reason)));
    if (complete_stop) {
      done();
    } else {
      stop.set_value(std::move(done));
    }
  }
  // What a subclass may call.
  using PacketTunnelProvider::cancel_tunnel_with_error;
  using PacketTunnelProvider::packet_flow;
  using PacketTunnelProvider::set_tunnel_network_settings;

 private:
  Inbox<std::string>& calls_;
};

// The provider's process in miniature: the runner on its thread, the test as the host.
class Runner {
 public:
  explicit Runner(ExtensionSettings settings = {}) : provider(calls) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ExtensionEnvironment env;
    auto flow = std::make_unique<FakePacketFlow>();
    this->flow = flow.get();
    env.flow = std::move(flow);
    env.interface = TunnelInterface{"vorn7", 7};
    auto applier = std::make_unique<RecordingApplier>(calls);
    this->applier = applier.get();
    env.applier = std::move(applier);
    env.control = UniqueFd(fds[0]);
    host_socket = fds[1];
    int signals[2];
    EXPECT_EQ(::pipe2(signals, O_CLOEXEC), 0);
    env.stop_signals = UniqueFd(signals[0]);
    stop_signal = UniqueFd(signals[1]);
    runner = std::make_unique<ExtensionRunner>(provider, std::move(env), settings);
    host = std::make_unique<ControlConnection>(
        UniqueFd(fds[1]), ControlSettings{},
        ControlConnection::Handlers{[this](ControlMessage m) { from_provider.push(std::move(m)); }, {}});
    exit_code = std::async(std::launch::async, [this] { return runner->run(); });
  }
  ~Runner() {
    host.reset();  // the provider stops if the test did not end it
    // The runner's thread uses this object: a runner that does not end leaves nothing to do
    // but end the test program, saying so.
    if (exit_code.valid() && !vorn::bounded_wait::ready_within(exit_code, "the runner to end once its host was gone")) {
      std::abort();
    }
  }

  std::vector<TunnelStatus> statuses(std::size_t n) {
    std::vector<TunnelStatus> out;
    for (const auto& m : from_provider.wait([&](const auto& v) { return count_statuses(v) >= n; })) {
      if (auto* s = std::get_if<control::Status>(&m)) out.push_back(s->status);
    }
    return out;
  }
  std::optional<control::Status> last_status() {
    std::optional<control::Status> last;
    for (const auto& m : from_provider.items()) {
      if (auto* s = std::get_if<control::Status>(&m)) last = *s;
    }
    return last;
  }
  static std::size_t count_statuses(const std::vector<ControlMessage>& v) {
    std::size_t n = 0;
    for (const auto& m : v) n += std::holds_alternative<control::Status>(m);
    return n;
  }
  int wait_exit() { return get_within(exit_code, "the runner to end"); }

  Inbox<std::string> calls;
  ScriptedProvider provider;
  FakePacketFlow* flow = nullptr;
  RecordingApplier* applier = nullptr;
  std::unique_ptr<ExtensionRunner> runner;
  std::unique_ptr<ControlConnection> host;
  int host_socket = -1;  // the host's end, for bytes that its sender would refuse to write
  UniqueFd stop_signal;  // a byte written: as SIGTERM to the process
  Inbox<ControlMessage> from_provider;
  std::future<int> exit_code;
};

using S = TunnelStatus;

TEST(ExtensionRunner, StartsReportsAndStopsWithTheSettingsUndone) {
  Runner r;
  ASSERT_TRUE(r.host->send(control::Start{TunnelOptions{{"server_ip", std::string("203.0.113.7")}}}));
  auto done = get_within(r.provider.start.get_future(), "the provider's start");
  ASSERT_TRUE(r.provider.options);
  EXPECT_EQ(std::get<std::string>(r.provider.options->at("server_ip")), "203.0.113.7");

  // The provider applies its settings and then completes its start.
  std::promise<std::optional<ProviderError>> applied;
  r.provider.set_tunnel_network_settings(TunnelNetworkSettings("100.64.0.1"),
                                         [&](std::optional<ProviderError> e) { applied.set_value(e); });
  EXPECT_FALSE(get_within(applied.get_future(), "the settings' completion"));
  done(std::nullopt);
  EXPECT_EQ(r.statuses(2), (std::vector<S>{S::kConnecting, S::kConnected}));

  ASSERT_TRUE(r.host->send(control::StatusQuery{}));
  EXPECT_EQ(r.statuses(3), (std::vector<S>{S::kConnecting, S::kConnected, S::kConnected}));

  ASSERT_TRUE(r.host->send(control::Stop{}));
  EXPECT_EQ(r.statuses(5), (std::vector<S>{S::kConnecting, S::kConnected, S::kConnected, S::kDisconnecting,
                                           S::kDisconnected}));
  EXPECT_EQ(r.wait_exit(), 0);
  EXPECT_FALSE(r.last_status()->error);
  EXPECT_EQ(r.calls.items(), (std::vector<std::string>{"start with options", "apply vorn7 100.64.0.1",
                                                       "stop user initiated", "undo"}));
}

// A stop need not wait for the end of a long apply: the host's stop, the host's going and a
// stop signal each reach the apply while it runs, which takes back what it made and fails as
// canceled; the tunnel then stops as asked, without an error.
TEST(ExtensionRunner, AStopReachesTheApplyWhileItRuns) {
  struct Case {
    const char* name;
    std::function<void(Runner&)> stop;
    const char* stopped;
  } cases[] = {
      {"the host's stop", [](Runner& r) { ASSERT_TRUE(r.host->send(control::Stop{})); }, "stop user initiated"},
      {"the host gone", [](Runner& r) { r.host.reset(); }, "stop host gone"},
      {"a stop signal", [](Runner& r) { ASSERT_EQ(::write(r.stop_signal.get(), "T", 1), 1); }, "stop terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    r.applier->runs_until_stopped = true;
    ASSERT_TRUE(r.host->send(control::Start{}));
    auto done = get_within(r.provider.start.get_future(), "the provider's start");
    std::promise<std::optional<ProviderError>> applied;
    r.provider.set_tunnel_network_settings(TunnelNetworkSettings("100.64.0.1"),
                                           [&](std::optional<ProviderError> e) { applied.set_value(e); });
    ASSERT_GE(r.calls.wait_for_count(2).size(), 2u) << "waited for the apply to begin";
    c.stop(r);
    const std::optional<ProviderError> error = get_within(applied.get_future(), "the settings' completion");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kNetworkSettingsCanceled);
    done(error);  // the start fails with it, as a provider's does
    EXPECT_EQ(r.wait_exit(), 0);
    if (r.host) {
      EXPECT_FALSE(r.last_status()->error);
    }
    EXPECT_EQ(r.calls.items(), (std::vector<std::string>{"start without options", "apply vorn7 100.64.0.1",
                                                         "apply told of the stop", c.stopped, "undo"}));
  }
}

TEST(ExtensionRunner, StartWithoutOptionsReachesTheProviderAsNone) {
  Runner r;
  ASSERT_TRUE(r.host->send(control::Start{}));
  get_within(r.provider.start.get_future(), "the provider's start")(std::nullopt);
  EXPECT_EQ(r.statuses(2), (std::vector<S>{S::kConnecting, S::kConnected}));
  EXPECT_FALSE(r.provider.options);
}

TEST(ExtensionRunner, AFailedStartEndsDisconnectedWithItsError) {
  Runner r;
  ASSERT_TRUE(r.host->send(control::Start{}));
  const ProviderError timeout{"com.dorvex.vpn1.Tunnel", -2, "VPN connection timed out"};
  get_within(r.provider.start.get_future(), "the provider's start")(timeout);
  EXPECT_EQ(r.statuses(3), (std::vector<S>{S::kConnecting, S::kDisconnecting, S::kDisconnected}));
  EXPECT_EQ(r.wait_exit(), 1);
  EXPECT_EQ(r.last_status()->error, timeout);
  EXPECT_EQ(r.calls.items(), (std::vector<std::string>{"start without options", "stop provider failed", "undo"}));
}

TEST(ExtensionRunner, TheHostGoingAwayStopsTheTunnelAndUndoesItsSettings) {
  Runner r;
  ASSERT_TRUE(r.host->send(control::Start{}));
  get_within(r.provider.start.get_future(), "the provider's start")(std::nullopt);
  r.statuses(2);
  r.host.reset();  // as when the host process dies
  EXPECT_EQ(r.wait_exit(), 0);
  EXPECT_EQ(r.calls.items(), (std::vector<std::string>{"start without options", "stop host gone", "undo"}));
}

TEST(ExtensionRunner, HostGoneBeforeAnyStartJustEnds) {
  Runner r;
  r.host.reset();
  EXPECT_EQ(r.wait_exit(), 0);
  EXPECT_EQ(r.calls.items(), (std::vector<std::string>{"undo"}));
}

// What the provider will not read (a frame announced over the limit, one that is not JSON)
// ends its reading of the host, a start included: it answers with its final status saying
// why, stops what runs, and the run ends as failed.
TEST(ExtensionRunner, AFrameItWillNotReadIsAnsweredWithWhyAndTheRunFails) {
  const std::string over = std::string("\x00\x19\x54\x60", 4) + R"({"type":"start","options":{"auth":)";
  const ProviderError too_large = control_message_too_large(1660000, kDefaultMaxFrame);
  const std::vector<std::string> stopped = {"start without options", "stop host unreadable", "undo"};
  struct Case {
    const char* name;
    bool up;  // whether the tunnel is up when it comes
    std::string bytes;
    std::vector<S> statuses;
    ProviderError error;
    std::vector<std::string> calls;
  } cases[] = {
      {"a start over the limit", false, over, {S::kDisconnected}, too_large, {"undo"}},
      {"a frame over the limit while up", true, over,
       {S::kConnecting, S::kConnected, S::kDisconnecting, S::kDisconnected}, too_large, stopped},
      {"not JSON while up", true, std::string("\x00\x00\x00\x05hello", 9),
       {S::kConnecting, S::kConnected, S::kDisconnecting, S::kDisconnected},
       control_stream_broken("control frame is not JSON"), stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    if (c.up) {
      ASSERT_TRUE(r.host->send(control::Start{}));
      get_within(r.provider.start.get_future(), "the provider's start")(std::nullopt);
      r.statuses(2);
    }
    UniqueFd raw(::dup(r.host_socket));
    ASSERT_EQ(::send(raw.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_EQ(r.wait_exit(), 1);
    EXPECT_EQ(r.statuses(c.statuses.size()), c.statuses);
    ASSERT_TRUE(r.last_status());
    EXPECT_EQ(r.last_status()->error, c.error);
    EXPECT_EQ(r.calls.items(), c.calls);
  }
}

TEST(ExtensionRunner, AppMessagesAreAnsweredUnderTheirIds) {
  Runner r;
  // Before the start there is no provider to ask: an empty answer.
  ASSERT_TRUE(r.host->send(control::AppMessage{1, "early"}));
  ASSERT_TRUE(r.host->send(control::Start{}));
  get_within(r.provider.start.get_future(), "the provider's start")(std::nullopt);
  ASSERT_TRUE(r.host->send(control::AppMessage{2, "setFastestMode:true"}));
  ASSERT_TRUE(r.host->send(control::AppMessage{3, "quiet"}));
  std::vector<control::AppMessageReply> replies;
  for (const auto& m : r.from_provider.wait([](const auto& v) {
         std::size_t n = 0;
         for (const auto& m : v) n += std::holds_alternative<control::AppMessageReply>(m);
         return n >= 3;
       })) {
    if (auto* reply = std::get_if<control::AppMessageReply>(&m)) replies.push_back(*reply);
  }
  EXPECT_EQ(replies, (std::vector<control::AppMessageReply>{
                         {1, std::nullopt}, {2, std::string("re:setFastestMode:true")}, {3, std::nullopt}}));
}

TEST(ExtensionRunner, SettingsErrorsReachTheProviderAsTheyAre) {
  Runner r;
  ASSERT_TRUE(r.host->send(control::Start{}));
  auto done = get_within(r.provider.start.get_future(), "the provider's start");
  const ProviderError invalid = settings_error(kNetworkSettingsInvalid, "invalid DNS server x");
  r.applier->fail_with = invalid;
  std::promise<std::optional<ProviderError>> applied;
  r.provider.set_tunnel_network_settings(TunnelNetworkSettings("100.64.0.1"),
                                         [&](std::optional<ProviderError> e) { applied.set_value(e); });
  EXPECT_EQ(get_within(applied.get_future(), "the settings' completion"), invalid);
  done(invalid);
  r.statuses(3);
  EXPECT_EQ(r.last_status()->error, invalid);
}

TEST(ExtensionRunner, AStopThatNeverCompletesIsCutShortAndTheSettingsStillGo) {
  ExtensionSettings settings;
  settings.stop_timeout = 50ms;
  Runner r(settings);
  r.provider.complete_stop = false;
  ASSERT_TRUE(r.host->send(control::Start{}));
  get_within(r.provider.start.get_future(), "the provider's start")(std::nullopt);
  ASSERT_TRUE(r.host->send(control::Stop{}));
  EXPECT_EQ(r.wait_exit(), 0);
  EXPECT_EQ(r.calls.items(), (std::vector<std::string>{"start without options", "stop user initiated", "undo"}));
  // The completion coming late does no harm.
  get_within(r.provider.stop.get_future(), "the provider's stop")();
}

// The provider's own cancel reaches the host with its error, and the exit status says
// whether the tunnel ended with one.
TEST(ExtensionRunner, TheProviderCancellingWithAnErrorReportsItAndExitsWith1) {
  struct Case {
    const char* name;
    std::optional<ProviderError> error;
    int exit;
  } cases[] = {
      {"with an error", ProviderError{"com.dorvex.vpn1.Tunnel", 5, "engine stopped"}, 1},
      {"without one", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    ASSERT_TRUE(r.host->send(control::Start{}));
    get_within(r.provider.start.get_future(), "the provider's start")(std::nullopt);
    r.statuses(2);
    r.provider.cancel_tunnel_with_error(c.error);
    EXPECT_EQ(r.statuses(4), (std::vector<S>{S::kConnecting, S::kConnected, S::kDisconnecting, S::kDisconnected}));
    EXPECT_EQ(r.last_status()->error, c.error);
    EXPECT_EQ(r.wait_exit(), c.exit);
  }
}

// An undo that leaves something changed is what the host hears at the end, however the
// tunnel ended: a plain disconnect would hide it from the user.
TEST(ExtensionRunner, AStopWhoseUndoFailsEndsWithTheReasonAndExitsWith1) {
  const std::string why = "/etc/resolv.conf is a directory, not a file that its backup can go back into; the backup "
                          "stays at /var/lib/vornvpn/resolv.conf.backup";
  struct Case {
    const char* name;
    std::function<void(Runner&)> stop;
  } cases[] = {
      {"the host's stop", [](Runner& r) { ASSERT_TRUE(r.host->send(control::Stop{})); }},
      {"a stop signal", [](Runner& r) { ASSERT_EQ(::write(r.stop_signal.get(), "T", 1), 1); }},
      {"an error of the tunnel's own",
       [](Runner& r) { r.provider.cancel_tunnel_with_error(ProviderError{"com.dorvex.vpn1.Tunnel", -4, "gone"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    r.applier->undo_fails_with = why;
    ASSERT_TRUE(r.host->send(control::Start{}));
    get_within(r.provider.start.get_future(), "the provider's start")(std::nullopt);
    r.statuses(2);
    c.stop(r);
    EXPECT_EQ(r.statuses(4), (std::vector<S>{S::kConnecting, S::kConnected, S::kDisconnecting, S::kDisconnected}));
    EXPECT_EQ(r.last_status()->error, settings_not_restored(why));
    EXPECT_EQ(r.last_status()->error->description, "network settings not fully restored: " + why);
    EXPECT_EQ(r.wait_exit(), 1);
  }
}

// Without the privilege nothing could be changed, so the undo's refusals are no news: the
// host hears of the missing privilege, which the user can do something about.
TEST(ExtensionRunner, AStartRefusedForLackOfPrivilegeKeepsThatErrorWhateverTheUndoSays) {
  Runner r;
  r.applier->undo_fails_with = "remove rule: Operation not permitted";
  ASSERT_TRUE(r.host->send(control::Start{}));
  const ProviderError refused = network_admin_required("add address 100.64.0.2: Operation not permitted");
  get_within(r.provider.start.get_future(), "the provider's start")(refused);
  EXPECT_EQ(r.statuses(3), (std::vector<S>{S::kConnecting, S::kDisconnecting, S::kDisconnected}));
  EXPECT_EQ(r.last_status()->error, refused);
  EXPECT_EQ(r.wait_exit(), 1);
}

TEST(ExtensionRunner, TheFlowCarriesPacketsBothWays) {
  Runner r;
  ASSERT_TRUE(r.host->send(control::Start{}));
  auto done = get_within(r.provider.start.get_future(), "the provider's start");
  Inbox<PacketBatch> batches;
  r.provider.packet_flow().read_packets([&](PacketBatch b) { batches.push(std::move(b)); });
  r.flow->deliver(PacketBatch{{{0x45, 0, 0, 20}}, {AF_INET}});
  ASSERT_EQ(batches.wait_for_count(1).size(), 1u);
  EXPECT_TRUE(r.provider.packet_flow().write_packet(std::vector<std::uint8_t>{0x60, 1, 2}, AF_INET6));
  ASSERT_EQ(r.flow->written().size(), 1u);
  EXPECT_EQ(r.flow->written()[0].family, AF_INET6);
  done(std::nullopt);
}

}  // namespace
}  // namespace vorn::ne
