#include "config/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <QTimer>
#include <mutex>
#include <system_error>
#include <thread>

#include "vorn_vpn_kit/src/utils/process_object.h"

namespace vorn::ui {

// How a lookup thread reaches its HostLookup: the object may be gone when the resolver
// finally returns, so the thread posts under this lock and the destructor clears it.
struct HostLookup::Relay {
  std::mutex mutex;
  HostLookup* target = nullptr;
};

std::vector<std::uint32_t> HostLookup::systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  std::vector<std::uint32_t> addresses;
  // The resolver reads a C string: a name with a NUL would be looked up as its beginning.
  if (host.find('\0') != std::string::npos) return addresses;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0) return addresses;
  for (const addrinfo* a = answer; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
  }
  ::freeaddrinfo(answer);
  return addresses;
}

HostLookup& HostLookup::instance() {
  static HostLookup* lookup = makeProcessObject<HostLookup>();
  return *lookup;
}

HostLookup::HostLookup(Resolve resolve, QObject* parent)
    : QObject(parent), resolve_(std::move(resolve)), relay_(std::make_shared<Relay>()) {
  relay_->target = this;
}

HostLookup::~HostLookup() {
  std::lock_guard lock(relay_->mutex);
  relay_->target = nullptr;
}

void HostLookup::lookup(const QString& host, std::chrono::milliseconds limit, QObject* context, Done done) {
  const std::uint64_t id = next_id_++;
  const bool running = flights_.contains(host);
  flights_[host].push_back(Waiter{id, context, std::move(done)});
  QTimer::singleShot(limit, this, [this, host, id] { expire(host, id); });
  if (running) return;
  auto work = [resolve = resolve_, relay = relay_, host, name = host.toStdString()] {
    const std::vector<std::uint32_t> addresses = resolve(name);
    std::lock_guard lock(relay->mutex);
    if (relay->target) {
      QMetaObject::invokeMethod(
          relay->target, [target = relay->target, host, addresses] { target->finished(host, addresses); },
          Qt::QueuedConnection);
    }
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the lookup fails like any other, after this call returns.
    QMetaObject::invokeMethod(this, [this, host] { finished(host, {}); }, Qt::QueuedConnection);
  }
}

void HostLookup::finished(const QString& host, const std::vector<std::uint32_t>& addresses) {
  const std::vector<Waiter> waiters = flights_.take(host);
  for (const Waiter& waiter : waiters) {
    if (waiter.context) waiter.done(addresses);
  }
}

void HostLookup::expire(const QString& host, std::uint64_t id) {
  const auto it = flights_.find(host);
  if (it == flights_.end()) return;
  auto& waiters = it.value();
  for (auto w = waiters.begin(); w != waiters.end(); ++w) {
    if (w->id != id) continue;
    Waiter waiter = std::move(*w);
    waiters.erase(w);
    // The entry stays while its thread runs, even without waiters: it is what keeps a
    // second thread for the same host from starting.
    if (waiter.context) waiter.done({});
    return;
  }
}

}  // namespace vorn::ui
