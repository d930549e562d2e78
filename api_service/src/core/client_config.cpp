// The client configuration: fetched on every LOCAL_START (retrying until the server
// answers) and once more after every reconnection of the link.
#include <asio/this_coro.hpp>

#include "core/vorn_api.h"
#include "text.h"
#include "vorn/async/time.h"
#include "vorn/oslog/log.h"
#include "vorn/uuid.h"

namespace vorn::api {

namespace {
constexpr const char* kLog = "vorn-api";
}

asio::awaitable<Result<ClientConfigResponse, APIError>> VornAPI::request_client_config(ClientConfigRequest request) {
  PbMessage m;
  m.set_type(CLIENT_CONFIG);
  m.set_request_id(uuid_v4());
  *m.mutable_client_config_request() = std::move(request);
  auto answer = co_await send_request_with_response(m);
  if (!answer) co_return err(std::move(answer).error());
  if (!answer->has_client_config_response()) {
    VLOG_WARN(kLog, "未收到有效的客户端配置响应");
    co_return err(APIError::business("未收到有效的客户端配置响应"));
  }
  if (auto sent = config_tx_.send(answer->client_config_response()); !sent) {
    VLOG_WARN(kLog, "无法发送客户端配置到订阅通道: {}", sent.error().message());
  }
  co_return std::move(*answer->mutable_client_config_response());
}

void VornAPI::init_client_config(ClientConfigRequest request) {
  async::AbortHandle previous;
  {
    std::lock_guard lock(mu_);
    current_request_ = request;
    previous = fetch_;
    // One fetch at a time: the newest start's request replaces one still retrying, so a UI
    // that reconnects while the server is down does not pile up fetches.
    auto task = async::spawn(executor_, fetch_client_config(shared_from_this(), std::move(request)), "config fetch");
    fetch_ = task.abort_handle();
  }
  previous.abort();
}

asio::awaitable<void> VornAPI::fetch_client_config(std::shared_ptr<VornAPI> self, ClientConfigRequest request) {
  co_await async::sleep(self->settings_.fetch_start_delay);
  unsigned failures = 0;
  ClientConfigResponse config;
  for (;;) {
    auto r = co_await self->request_client_config(request);
    if (r) {
      config = std::move(*r);
      break;
    }
    ++failures;
    const auto delay = self->settings_.fetch_retry(failures);
    VLOG_WARN(kLog, "获取客户端配置失败 (第{}次): {}, {}后重试", failures, r.error(), duration_text(delay));
    co_await async::sleep(delay);
  }
  if (config.has_nodes_response()) {
    self->store_nodes(config.nodes_response());
    // The initial list goes out as the server sent it: no annotation, no sorting.
    if (auto sent = self->nodes_tx_.send(config.nodes_response()); !sent) {
      VLOG_WARN(kLog, "广播初始节点列表失败: {}", sent.error().message());
    }
  }
  if (auto sent = self->config_tx_.send(config); !sent) {
    VLOG_WARN(kLog, "广播配置更新失败: {}", sent.error().message());
  }
}

}  // namespace vorn::api
