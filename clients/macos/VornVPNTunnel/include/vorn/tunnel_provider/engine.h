// The tunnel engine as the provider drives it: its five C functions and the stop the provider
// needs (the runtime's shutdown), behind one interface so that tests can stand in for the
// engine. `BrimletEngine` is the real one.
//
//   BrimletEngine engine;
//   engine.set_connected_callback(&brimletConnectedCCallback);
//   std::thread t([&] { auto ended = engine.start(launch); });   // blocks while the engine runs
//   ...
//   engine.shutdown();                               // false while no start is registered
#pragma once

#include <cstdint>
#include <string>

#include "brimlet/brimlet.h"
#include "vorn/result.h"

namespace vorn::tunnel_provider {

// The engine's settings, as the start options give them (arguments 7 to 21 of brimlet_start
// but the asset directory, which the provider adds).
struct EngineArguments {
  std::string server_ip;
  std::uint16_t server_port = 0;
  std::string auth;
  std::int64_t cc_rx = 0;
  std::int64_t cc_tx = 0;
  std::string device_id;
  std::string vorn_api_domain_port;
  std::string remote_dns_servers = "8.8.8.8,1.1.1.1";
  std::string mode = "smart";
  std::string log_level = "info";
  std::uint16_t http_proxy_port = 0;
  std::uint16_t socks_proxy_port = 0;
  std::string direct_ip_cidrs;
  bool fastest_mode = false;
  bool cluster_enabled = true;  // set before the start, not an argument of it

  // Whether a text holds a NUL: the engine takes them as C strings, which would end there and
  // hand it the beginning alone.
  bool holds_nul() const {
    for (const std::string* text :
         {&server_ip, &auth, &device_id, &vorn_api_domain_port, &remote_dns_servers, &mode, &log_level, &direct_ip_cidrs}) {
      if (text->find('\0') != std::string::npos) return true;
    }
    return false;
  }
  friend bool operator==(const EngineArguments&, const EngineArguments&) = default;
};

// Everything one brimlet_start call takes.
struct EngineLaunch {
  std::uint16_t rt_id = 123;
  brimlet_read_fn read_fn = nullptr;
  void* read_ctx = nullptr;
  brimlet_write_fn write_fn = nullptr;
  void* write_ctx = nullptr;
  // Registered before the start (brimlet_set_write_flush_callback); none: writes are not batched.
  brimlet_flush_fn flush_fn = nullptr;
  // Registered before the start (brimlet_set_read_ready_callback); none: each packet read is
  // handed on by itself.
  brimlet_ready_fn ready_fn = nullptr;
  std::int32_t mtu = 1400;
  EngineArguments arguments;
  std::string asset_directory;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual void set_connected_callback(brimlet_connected_fn callback) = 0;
  virtual void set_fastest_mode(bool enabled) = 0;
  virtual void set_cluster_enabled(bool enabled) = 0;
  virtual void notify_network_change() = 0;
  // Runs the engine on the calling thread until it ends: nothing after a clean end, the
  // engine's own text when it failed.
  virtual vorn::Result<void, std::string> start(const EngineLaunch& launch) = 0;
  // Asks the running start of `rt_id` to end; false when none is registered (yet).
  virtual bool shutdown(std::uint16_t rt_id) = 0;
};

class BrimletEngine final : public Engine {
 public:
  void set_connected_callback(brimlet_connected_fn callback) override;
  void set_fastest_mode(bool enabled) override;
  void set_cluster_enabled(bool enabled) override;
  void notify_network_change() override;
  vorn::Result<void, std::string> start(const EngineLaunch& launch) override;
  bool shutdown(std::uint16_t rt_id) override;
};

}  // namespace vorn::tunnel_provider
