// Name lookups that the UI's event loop never waits on. Each lookup runs the blocking system
// resolver on a short-lived thread of its own and is answered on this object's thread; the
// caller hears "nothing" when no answer came within its limit. At most one lookup per host
// is in flight: a caller that asks while an earlier lookup of the same host still runs joins
// it, so a resolver that never returns costs one stuck thread per host, not one per call.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::ui {

class HostLookup : public QObject {
  Q_OBJECT

 public:
  // Blocking: the host's IPv4 addresses in the resolver's order (host byte order), or none.
  using Resolve = std::function<std::vector<std::uint32_t>(const std::string& host)>;
  using Done = std::function<void(std::vector<std::uint32_t>)>;

  // getaddrinfo for IPv4 stream addresses.
  static std::vector<std::uint32_t> systemResolve(const std::string& host);
  static HostLookup& instance();

  explicit HostLookup(Resolve resolve = systemResolve, QObject* parent = nullptr);
  ~HostLookup() override;

  // `done` runs once on this object's thread (not at all when `context`, which must be
  // given, is gone by then): with the answer, or with nothing after a failure or `limit`.
  void lookup(const QString& host, std::chrono::milliseconds limit, QObject* context, Done done);

  // Hosts whose lookup thread has not returned yet.
  int inFlight() const { return static_cast<int>(flights_.size()); }

 private:
  struct Waiter {
    std::uint64_t id;
    QPointer<QObject> context;
    Done done;
  };
  struct Relay;

  void finished(const QString& host, const std::vector<std::uint32_t>& addresses);
  void expire(const QString& host, std::uint64_t id);

  Resolve resolve_;
  QHash<QString, std::vector<Waiter>> flights_;
  std::uint64_t next_id_ = 0;
  std::shared_ptr<Relay> relay_;
};

}  // namespace vorn::ui
