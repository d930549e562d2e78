// The provider's process in miniature for unit tests: the extension runner on its own thread
// with our provider over a fake engine, a fake packet flow and an applier that records, and
// the test as the host on the other end of the control socket. Every file lives in a scratch
// directory of the test's own.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "vorn/network_extension/control_connection.h"
#include "vorn/network_extension/extension_runner.h"
#include "vorn/network_extension/fake_packet_flow.h"
#include "vorn/network_extension/testing/inbox.h"
#include "vorn/tunnel_provider/packet_tunnel_provider.h"

namespace vorn::tunnel_provider::testing {

// A directory for one test, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class RecordingApplier final : public ne::NetworkSettingsApplier {
 public:
  Result<void, ne::ProviderError> apply(const ne::TunnelNetworkSettings& s, const ne::TunnelInterface& i,
                                        const ne::StopRequested& stop_requested) override;
  Result<void, std::string> undo() override;

  std::optional<ne::ProviderError> fail_with;
  ne::testing::Inbox<ne::TunnelNetworkSettings> applied;
  ne::testing::Inbox<std::string> undone;
};

// Settings with short timings and the stores in `state`.
ProviderSettings test_settings(const std::filesystem::path& state);

class ProviderRun {
 public:
  explicit ProviderRun(ProviderSettings settings, FakeEngine::Behaviour behaviour = FakeEngine::Behaviour::kReady);
  // With another engine (the real one) in place of the fake.
  ProviderRun(ProviderSettings settings, Engine& engine);
  ~ProviderRun();

  void start(std::optional<ne::TunnelOptions> options);
  // The statuses so far.
  std::vector<ne::control::Status> statuses();
  // The statuses so far once the last one is `status` (within 10 s).
  std::vector<ne::control::Status> until(ne::TunnelStatus status);
  // The provider's reply to a host message.
  std::optional<std::optional<std::string>> message(const std::string& text);
  void stop();
  int exit_code();

  FakeEngine engine;
  ne::FakePacketFlow* flow = nullptr;
  RecordingApplier* applier = nullptr;
  std::unique_ptr<PacketTunnelProvider> provider;

 private:
  void run(ProviderSettings settings, Engine& engine);

  std::unique_ptr<ne::ExtensionRunner> runner_;
  std::unique_ptr<ne::ControlConnection> host_;
  ne::testing::Inbox<ne::ControlMessage> from_provider_;
  std::future<int> exit_code_;
  std::uint64_t next_message_id_ = 1;
};

}  // namespace vorn::tunnel_provider::testing
