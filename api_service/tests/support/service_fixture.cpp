/*
 * Builds the pieces the service's tests share: a test PKI and its standard certificates, made once
 * per process on first use; started API and DNS servers whose start failures become exceptions;
 * link settings with short waits; and a recorder of log lines. LogRecorder replaces the process's
 * logger with one that appends each formatted line to a mutex-guarded vector. The logger and the
 * recorder share that vector through a shared pointer, and the recorder's destructor resets
 * logging again. certs() builds on pki(), and api_server() builds on certs() unless it is given a
 * certificate.
 */
#include "support/service_fixture.h"

#include <sys/resource.h>

#include <stdexcept>

#include "vorn/async/time.h"

namespace vorn::api::test {

peers::TestPki& pki() {
  // A function-local static is created once, and a failed result is kept as well, so every later
  // call throws again with the same error.
  static auto p = peers::TestPki::create();
  if (!p) throw std::runtime_error("test PKI: " + p.error());
  return *p;
}

const peers::StandardCerts& certs() {
  static auto c = pki().standard();
  if (!c) throw std::runtime_error("test certificates: " + c.error());
  return *c;
}

std::unique_ptr<peers::ApiServer> api_server(peers::ApiOptions options, const peers::CertFiles* cert) {
  // A null `cert` selects the standard good certificate; the options' own cert and key files are
  // always overwritten.
  const peers::CertFiles& files = cert ? *cert : certs().good;
  options.quic.cert_file = files.cert_file;
  options.quic.key_file = files.key_file;
  auto server = std::make_unique<peers::ApiServer>(std::move(options));
  // A server that cannot start throws here, so the test fails at setup rather than later with
  // connection errors.
  if (auto r = server->start(); !r) throw std::runtime_error("API server: " + r.error());
  return server;
}

std::unique_ptr<peers::DnsServer> dns_server() {
  peers::DnsOptions options;
  // Maps kApiHost to loopback, so a link that resolves the API host through this server reaches
  // the local API server.
  options.records[kApiHost] = {"127.0.0.1"};
  auto server = std::make_unique<peers::DnsServer>(std::move(options));
  if (auto r = server->start(); !r) throw std::runtime_error("DNS server: " + r.error());
  return server;
}

LinkSettings fast_link(std::uint16_t dns_port) {
  LinkSettings s;
  s.backoff_unit = 10ms;
  s.backoff_cap = 100ms;
  s.stable_period = 1s;
  // Only loopback is used; the port is the one the test's DNS server was given.
  s.resolver = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), dns_port);
  // Limits on answers that do come stay far above what a loaded machine needs; a test whose
  // behaviour is one of these limits shrinks it.
  s.dns_timeout = 5s;
  s.handshake_timeout = 5s;
  s.acquire_timeout = 10s;
  s.request_timeout = 20s;
  s.monitor_interval = 1s;
  return s;
}

PbMessage message(MessageType type, const std::string& request_id) {
  PbMessage m;
  m.set_type(type);
  m.set_request_id(request_id);
  return m;
}

namespace {

class RecordingLogger final : public vorn::log::Logger {
 public:
  // Holds the same Shared as the recorder, so the lines stay valid for as long as either of them
  // lives.
  explicit RecordingLogger(std::shared_ptr<LogRecorder::Shared> shared) : shared_(std::move(shared)) {}
  // Accepts every level and target; with the maximum level set to kTrace below, nothing is
  // filtered out.
  bool enabled(vorn::log::Level, std::string_view) const override { return true; }
  void log(const vorn::log::Record& record) override {
    std::lock_guard lock(shared_->mutex);
    // Each line is the level name in brackets followed by the message; contains() and count()
    // match substrings of this text.
    shared_->lines.emplace_back(std::string("[") + std::string(vorn::log::level_name(record.level)) + "] " +
                                std::string(record.message));
  }
  void flush() override {}

 private:
  std::shared_ptr<LogRecorder::Shared> shared_;
};

}  // namespace

LogRecorder::LogRecorder() : shared_(std::make_shared<Shared>()) {
  // Clears whatever logger an earlier recorder or test left before this one is installed; the
  // result of set_logger is ignored.
  vorn::log::reset_for_tests();
  (void)vorn::log::set_logger(std::make_unique<RecordingLogger>(shared_));
  vorn::log::set_max_level(vorn::log::LevelFilter::kTrace);
}

LogRecorder::~LogRecorder() { vorn::log::reset_for_tests(); }

std::vector<std::string> LogRecorder::lines() const {
  std::lock_guard lock(shared_->mutex);
  // Returns a copy taken under the lock, so the caller can go through it while other threads keep
  // logging.
  return shared_->lines;
}

bool LogRecorder::contains(const std::string& part) const { return count(part) > 0; }

std::size_t LogRecorder::count(const std::string& part) const {
  std::lock_guard lock(shared_->mutex);
  std::size_t n = 0;
  // Counts lines, not occurrences: a line that holds `part` twice adds one.
  for (const auto& line : shared_->lines) n += line.find(part) != std::string::npos;
  return n;
}

asio::awaitable<bool> LogRecorder::wait_for(std::string part, std::chrono::milliseconds limit) const {
  // A named callable: g++ 12 destroys a temporary of a co_await expression twice.
  auto seen = [this, &part] { return contains(part); };
  // Polls contains() every 5 ms through eventually() until it holds or `limit` has passed.
  const bool found = co_await eventually(seen, limit);
  co_return found;
}

std::chrono::microseconds process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  // The result is user plus system time; for example, 1 s 250000 us of user time and 500000 us of
  // system time give 1750000 us.
  return std::chrono::duration_cast<std::chrono::microseconds>(us(usage.ru_utime) + us(usage.ru_stime));
}

}  // namespace vorn::api::test
