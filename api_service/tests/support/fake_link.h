// A link double for the core's tests and the IPC fuzz target: requests are answered by a
// function, pushes and connections are injected, and everything sent is recorded.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "link/api_link.h"

namespace vorn::api::test {

class FakeLink final : public ApiLink {
 public:
  using Answer = std::function<Result<PbMessage, LinkError>(const PbMessage&)>;
  using Delivery = std::function<Result<void, LinkError>(const PbMessage&)>;

  // Replies with the request's type and id and nothing else.
  static Result<PbMessage, LinkError> echo(const PbMessage& request) {
    PbMessage reply;
    reply.set_type(request.type());
    reply.set_request_id(request.request_id());
    return reply;
  }

  void set_answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  void set_delivery(Delivery d) {
    std::lock_guard lock(mu_);
    delivery_ = std::move(d);
  }
  void set_connected(bool c) {
    std::lock_guard lock(mu_);
    connected_ = c;
  }
  // A successful connection, as the reconnection handler sees it.
  void connect() {
    std::lock_guard lock(mu_);
    connected_ = true;
    // Each call hands watchers a new generation, 1 on the first call, since the watch starts at 0.
    connections_.send(++generation_);
  }
  // The outcome of the send is not reported to the caller.
  void push(PbMessage m) { (void)pushes_.send(std::move(m)); }

  // Getters return copies taken under the lock, so a test gets a snapshot while coroutines keep
  // appending.
  std::vector<PbMessage> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<bool> reconnect_requests() const {
    std::lock_guard lock(mu_);
    return reconnects_;
  }
  std::vector<std::string> drops() const {
    std::lock_guard lock(mu_);
    return drops_;
  }

  void start() override {
    std::lock_guard lock(mu_);
    ++starts_;
  }
  // The request is recorded before it is answered, so sent() lists it whatever the answer returns.
  // The answer is copied under the lock and called after the lock is released, so it may itself
  // call the link's locking methods. With no answer set, echo replies.
  asio::awaitable<Result<PbMessage, LinkError>> send_message_with_response(const PbMessage& message) override {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(message);
      answer = answer_;
    }
    co_return answer ? answer(message) : echo(message);
  }
  asio::awaitable<Result<void, LinkError>> send_message_without_response(PbMessage message) override {
    Delivery delivery;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(message);
      delivery = delivery_;
    }
    // With no delivery set, sending succeeds.
    co_return delivery ? delivery(message) : Result<void, LinkError>();
  }
  async::BroadcastReceiver<PbMessage> subscribe_pushes() override { return pushes_.subscribe(); }
  async::WatchReceiver<std::uint64_t> watch_connections() override {
    std::lock_guard lock(mu_);
    return connections_.subscribe();
  }
  bool has_connection() const override {
    std::lock_guard lock(mu_);
    return connected_;
  }
  void request_reconnect(bool reset) override {
    std::lock_guard lock(mu_);
    reconnects_.push_back(reset);
  }
  // Every reason is recorded, but only the first drop after a connection returns true, because
  // exchange leaves connected_ false.
  bool drop_connection(std::string_view reason) override {
    std::lock_guard lock(mu_);
    drops_.emplace_back(reason);
    return std::exchange(connected_, false);
  }
  void shutdown() override {}

 private:
  // Mutable so the const getters can lock it.
  mutable std::mutex mu_;
  Answer answer_;
  Delivery delivery_;
  // Starts true, so has_connection holds before any connect().
  bool connected_ = true;
  std::vector<PbMessage> sent_;
  int starts_ = 0;
  std::vector<bool> reconnects_;
  std::vector<std::string> drops_;
  std::uint64_t generation_ = 0;
  async::BroadcastSender<PbMessage> pushes_ = async::broadcast<PbMessage>(128).first;
  // Only the senders are kept; receivers come from the subscribe calls.
  async::WatchSender<std::uint64_t> connections_ = async::watch<std::uint64_t>(0).first;
};

}  // namespace vorn::api::test
