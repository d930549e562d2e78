/*
 * Supplies what a provider test runs on: a scratch directory, a settings applier that records what
 * it is given instead of applying it, short test settings, and ProviderRun. ProviderRun wires a
 * PacketTunnelProvider to a fake packet flow, the recording applier and one end of a socket pair.
 * It runs the ExtensionRunner as an async task and acts as the host on the other end. Tests reach
 * the provider only through control messages: start, stop and app messages go out over the host
 * connection, and everything the provider sends back collects in from_provider_, which statuses,
 * until and message search.
 */
#include "provider_harness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "vorn/testing/bounded_wait.h"

namespace vorn::tunnel_provider::testing {

using namespace std::chrono_literals;

ScratchDir::ScratchDir() {
  // The pid and a counter shared by every instance name each directory, so neither two runs of the
  // program nor two directories in one run share a path.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::path(::testing::TempDir()) /
          ("vorn-provider-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Cleared first, in case an earlier run with the same pid left the directory behind.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload, so a failed removal does not throw from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Result<void, ne::ProviderError> RecordingApplier::apply(const ne::TunnelNetworkSettings& s, const ne::TunnelInterface&,
                                                        const ne::StopRequested&) {
  applied.push(s);
  // The settings are recorded even when the apply is made to fail.
  if (fail_with) return err(*fail_with);
  return {};
}

Result<void, std::string> RecordingApplier::undo() {
  undone.push("undo");
  return {};
}

ProviderSettings test_settings(const std::filesystem::path& state) {
  ProviderSettings s;
  // What the passing path must beat (a real engine's handshake on a loaded machine among them);
  // a test about the wait running out shortens it and gives an engine that never gets ready.
  s.ready_timeout = vorn::bounded_wait::kPassingPathLimit;
  s.asset_directory = state / "assets";
  s.store = StoreLocations::in(state);
  s.engine_stop_retry = 5ms;
  return s;
}

ProviderRun::ProviderRun(ProviderSettings settings, FakeEngine::Behaviour behaviour) {
  engine.behaviour = behaviour;
  run(std::move(settings), engine);
}

ProviderRun::ProviderRun(ProviderSettings settings, Engine& other) { run(std::move(settings), other); }

void ProviderRun::run(ProviderSettings settings, Engine& chosen) {
  provider = std::make_unique<PacketTunnelProvider>(std::move(settings), chosen);
  int fds[2];
  // SOCK_CLOEXEC keeps both ends from being inherited across an exec.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ne::ExtensionEnvironment env;
  auto fake_flow = std::make_unique<ne::FakePacketFlow>();
  // The raw pointers are taken before ownership moves into env, so the test can still reach the
  // flow and the applier afterwards.
  flow = fake_flow.get();
  env.flow = std::move(fake_flow);
  env.interface = ne::TunnelInterface{"vtest0", 1};
  auto recording = std::make_unique<RecordingApplier>();
  applier = recording.get();
  env.applier = std::move(recording);
  env.control = UniqueFd(fds[0]);
  ne::ExtensionSettings extension;
  extension.stop_timeout = vorn::bounded_wait::kPassingPathLimit;
  runner_ = std::make_unique<ne::ExtensionRunner>(*provider, std::move(env), extension);
  host_ = std::make_unique<ne::ControlConnection>(
      UniqueFd(fds[1]), ne::ControlSettings{},
      ne::ControlConnection::Handlers{[this](ne::ControlMessage m) { from_provider_.push(std::move(m)); }, {}});
  // runner_->run blocks until the provider ends, so it runs on its own thread and its result is
  // read later through exit_code_.
  exit_code_ = std::async(std::launch::async, [this] { return runner_->run(); });
}

ProviderRun::~ProviderRun() {
  host_.reset();  // the provider stops as when its host is gone
  // The runner's thread uses this object: a runner that does not end leaves nothing to do but
  // end the test program, saying so.
  if (exit_code_.valid() && !vorn::bounded_wait::ready_within(exit_code_, "the provider's runner to end once its host was gone")) {
    std::abort();
  }
  // The runner goes before the provider, because it was built on a reference to *provider.
  runner_.reset();
  provider.reset();
}

void ProviderRun::start(std::optional<ne::TunnelOptions> options) {
  // ASSERT in a void function only returns from start itself; the calling test goes on unless it
  // checks for a fatal failure.
  ASSERT_TRUE(host_->send(ne::control::Start{std::move(options)}));
}

namespace {

std::vector<ne::control::Status> statuses_of(const std::vector<ne::ControlMessage>& v) {
  std::vector<ne::control::Status> out;
  for (const auto& m : v) {
    if (const auto* s = std::get_if<ne::control::Status>(&m)) out.push_back(*s);
  }
  return out;
}

}  // namespace

std::vector<ne::control::Status> ProviderRun::statuses() { return statuses_of(from_provider_.items()); }

// Waits until the latest status received is the one asked for, not just any earlier one, and
// returns every status received so far.
std::vector<ne::control::Status> ProviderRun::until(ne::TunnelStatus status) {
  return statuses_of(from_provider_.wait(
      [&](const auto& v) {
        auto s = statuses_of(v);
        return !s.empty() && s.back().status == status;
      }));
}

// Gives nullopt when the send fails or no reply carrying this id is found; otherwise the reply's
// data, which may itself be nullopt.
std::optional<std::optional<std::string>> ProviderRun::message(const std::string& text) {
  // Each message gets its own id, so its reply is matched even when replies to other messages are
  // queued too.
  const std::uint64_t id = next_message_id_++;
  if (!host_->send(ne::control::AppMessage{id, text})) return std::nullopt;
  for (const auto& m : from_provider_.wait(
           [&](const auto& v) {
             for (const auto& x : v) {
               if (const auto* r = std::get_if<ne::control::AppMessageReply>(&x); r && r->id == id) return true;
             }
             return false;
           })) {
    if (const auto* r = std::get_if<ne::control::AppMessageReply>(&m); r && r->id == id) return r->data;
  }
  return std::nullopt;
}

void ProviderRun::stop() { (void)host_->send(ne::control::Stop{}); }

// get empties the future, so exit_code can be read only once, and afterwards the destructor's
// valid() check skips its bounded wait.
int ProviderRun::exit_code() { return vorn::bounded_wait::get_within(exit_code_, "the provider's runner to end"); }

}  // namespace vorn::tunnel_provider::testing
