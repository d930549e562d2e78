/*
 * Holds the connections from parallel member connects until the caller hands them to the pool. A
 * shared Held record lets each connect task outlive the MemberLinks. Destroying it before
 * hand_over closes whatever is still held, and a connect that finishes afterwards closes its own
 * connection and returns an error.
 */
#include "member_links.h"

#include "node_link.h"
#include "vorn/oslog/log.h"

namespace brimlet::hysteria {

namespace {

constexpr const char* kTarget = "brimlet::hysteria";
constexpr const char* kGivenUp = "connect abandoned";

}  // namespace

MemberLinks::MemberLinks() : held_(std::make_shared<Held>()) {}

MemberLinks::~MemberLinks() {
  if (!held_) return;  // moved from
  std::vector<ferrule::Connection> unclaimed;
  {
    std::lock_guard lock(held_->mutex);
    // Setting given_up under the lock makes any later connect see it, so that connect closes its
    // own connection instead of adding one that nothing would close.
    held_->given_up = true;
    unclaimed = std::exchange(held_->connections, {});
  }
  if (unclaimed.empty()) return;
  for (const ferrule::Connection& c : unclaimed) close_connection(c, kGivenUp);
  VLOG_INFO(kTarget, "[Hysteria] 连接任务已中止，关闭 {} 个未入池的连接", unclaimed.size());
}

asio::awaitable<MemberLinks::Connected> MemberLinks::adopting(asio::awaitable<Connected> connect) const {
  return adopt(held_, std::move(connect));
}

asio::awaitable<MemberLinks::Connected> MemberLinks::adopt(std::shared_ptr<Held> held,
                                                           asio::awaitable<Connected> connect) {
  Connected conn = co_await std::move(connect);
  if (!conn) co_return conn;
  {
    std::lock_guard lock(held->mutex);
    if (!held->given_up) {
      held->connections.push_back(*conn);
      co_return conn;
    }
  }
  close_connection(*conn, kGivenUp);
  co_return vorn::err(std::string(kGivenUp));
}

void MemberLinks::add(ferrule::Connection conn, ClusterPeer peer) {
  members_.emplace_back(std::move(conn), std::move(peer));
}

void MemberLinks::hand_over() {
  std::lock_guard lock(held_->mutex);
  // Clearing only forgets the connections without closing them, so the destructor later finds
  // nothing to close.
  held_->connections.clear();
}

}  // namespace brimlet::hysteria
