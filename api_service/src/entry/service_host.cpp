#include "entry/service_host.h"

#include <malloc.h>

#include <cstring>

#include "entry/service_logger.h"
#include "ipc/local_server.h"
#include "link/always_on_quic_client.h"
#include "link/quic_client.h"
#include "link/server_address.h"
#include "text.h"
#include "vorn/oslog/oslog.h"
#include "vorn/runtime_dir.h"
#include "vorn/utf8.h"

namespace vorn::api {

namespace {

constexpr const char* kLog = "ffi";

// Before the logger exists (the first LOCAL_START installs it) a failure of the start itself
// still has to reach the unified log.
void fault(const std::string& text) { log_early(vorn::log::Level::kError, kLog, text); }

// Frames and answers of up to 16 MiB pass through the service. The allocator would serve
// blocks that large from its arenas once it has seen a few freed (its threshold for mapping
// them on their own adapts upwards), and the arenas of the runtime's threads keep what they
// free at their top, where not even malloc_trim gives it back: after a burst hundreds of
// megabytes would stay with the process. A fixed threshold maps every block of 1 MiB or more
// on its own and unmaps it when it is freed.
void map_large_blocks_alone() {
  static const bool once = [] { return ::mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1; }();
  (void)once;
}

}  // namespace

std::shared_ptr<ServiceHost> ServiceHost::instance() {
  // Never destroyed: the runtime lives until the process ends, and joining its threads from
  // a static destructor at exit could wait on tasks that use statics already gone.
  static const auto* host = new std::shared_ptr<ServiceHost>(new ServiceHost());
  return *host;
}

void ServiceHost::configure(ServiceSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

IpcSettings ServiceHost::ipc_settings() const {
  std::lock_guard lock(mu_);
  return settings_.ipc;
}

std::shared_ptr<FrameBudget> ServiceHost::frame_budget() {
  std::lock_guard lock(mu_);
  return budget_;
}

Result<void, std::string> ServiceHost::start(const char* socket_path) {
  std::string path = socket_path != nullptr ? std::string(socket_path) : std::string();
  if (socket_path == nullptr || !is_valid_utf8(path)) {
    // Never a shared directory: the fallback lives in the user's private runtime directory.
    auto dir = user_runtime_dir();
    if (!dir) {
      fault("[ffi] vorn_api_start: no runtime directory: " + dir.error().message());
      return err("no runtime directory: " + dir.error().message());
    }
    path = *dir + "/vv.s";
  }
  std::lock_guard lock(mu_);
  if (settings_.log_level && !logger_installed_) {
    install_service_logger(parse_log_level(*settings_.log_level));
    logger_installed_ = true;
  }
  if (!runtime_) {
    try {
      async::MultiThreadSettings threads;
      threads.worker_threads = settings_.worker_threads;
      runtime_ = std::make_unique<async::MultiThreadRuntime>(threads);
    } catch (const std::exception& e) {
      // The host goes on without the service; the UI's next start tries again.
      fault(std::string("[ffi] 无法创建异步运行时: ") + e.what());
      return err(std::string("no async runtime: ") + e.what());
    }
    budget_ = std::make_shared<FrameBudget>(settings_.ipc, runtime_->executor());
    map_large_blocks_alone();
    route_protobuf_lines(settings_.ipc.failure_lines, settings_.ipc.failure_window);
  }
  VLOG_INFO(kLog, "[ffi] vorn_api_start called, launching local IPC server at {}", path);
  if (auto refused = refused_runtime_dir()) {
    // The usual directory was taken by someone else: whoever looks for the socket there
    // needs to know where it went.
    log_early(vorn::log::Level::kWarn, kLog,
              "[ffi] runtime directory refused (" + *refused + "), local IPC server at " + path);
  }
  auto bound = bind_local_server(runtime_->executor(), path, server_file_);
  if (!bound) {
    // No LOCAL_START can ever come to install the logger: this line must reach the log anyway.
    log_early(vorn::log::Level::kWarn, "local-ipc", "[local-ipc] UDS bind failed at " + path + ": " + bound.error());
    return err(std::move(bound).error());
  }
  // The newest server takes over the path; the older one's accept loop ends (its
  // connections go on).
  server_.abort();
  server_file_ = bound->file;
  auto task = async::spawn(runtime_->executor(), serve_local(std::move(bound->acceptor), shared_from_this()),
                           "local IPC server");
  server_ = task.abort_handle();
  return {};
}

void ServiceHost::stop() {
  std::unique_ptr<async::MultiThreadRuntime> runtime;
  std::shared_ptr<VornAPI> core;
  {
    std::lock_guard lock(mu_);
    server_.abort();
    server_ = {};
    server_file_.reset();
    core = std::move(core_);
    runtime = std::move(runtime_);
    server_host_.reset();
    settings_ = ServiceSettings{};
  }
  if (core) core->shutdown();
  if (runtime) runtime->shutdown();
}

Result<std::shared_ptr<VornAPI>, std::string> ServiceHost::core_locked() {
  if (core_) return core_;
  auto client = QuicClient::create(*server_host_, settings_.link, settings_.trust_roots_pem);
  if (!client) return err("Failed to create VornAPI instance: " + client.error());
  auto ex = runtime_->executor();
  VLOG_INFO("vorn-api", "🔧 连接服务器: {}", clipped(*server_host_));
  core_ = VornAPI::create(ex, AlwaysOnQuicClient::create(ex, *client), settings_.core);
  return core_;
}

Result<std::shared_ptr<VornAPI>, std::string> ServiceHost::local_start(const LocalStartRequest& request) {
  std::shared_ptr<VornAPI> core;
  {
    std::lock_guard lock(mu_);
    if (!runtime_) return err(std::string("service stopped"));
    if (!server_host_) {
      // A text the link could never use fixes nothing: one typo must not cut the UI off
      // from the server for the life of the process.
      if (auto address = parse_server_host(request.server_host()); !address) return err(std::move(address).error());
      server_host_ = request.server_host();
    }
    if (!logger_installed_) {
      install_service_logger(parse_log_level(request.log_level()));
      logger_installed_ = true;
    }
    auto made = core_locked();
    if (!made) return made;
    core = *made;
  }
  ClientConfigRequest config;
  config.set_device_id(request.secure_id());
  config.set_os_type(request.os_type());
  config.set_os_version(request.os_version());
  config.set_device_model(request.device_model());
  config.set_app_version(request.app_version());
  config.set_language(request.language());
  core->start(std::move(config));
  return core;
}

void configure_service(ServiceSettings settings) { ServiceHost::instance()->configure(std::move(settings)); }

Result<void, std::string> start_service(const std::string& socket_path) {
  return ServiceHost::instance()->start(socket_path.c_str());
}

void stop_service() { ServiceHost::instance()->stop(); }

}  // namespace vorn::api
