/*
 * Builds the tunnel configuration inside a shared Pending object: fixed and user values first,
 * then the nodes' host ranges, then the API host's addresses. These come at once when the endpoint
 * has no host or is an IP literal, and otherwise from HostLookup, with a second timer as the outer
 * limit. Pending::finish acts only once, so whichever of the lookup answer and the wait timer
 * comes first completes the configuration and the later one does nothing. Both callbacks hold the
 * shared_ptr, which keeps Pending alive until each has run or been dropped.
 */
#include "config/vpn_config_generator.h"

#include <QSet>
#include <QStringList>
#include <QTimer>
#include <limits>
#include <memory>

#include "config/host_lookup.h"
#include "config/ipv4.h"
#include "src/user.h"
#include "src/utils/node_list.h"
#include "vorn_vpn_kit/src/api_state.h"
#include "vorn_vpn_kit/src/utils/logger.h"

namespace vorn::ui {
namespace {

const QString kTag = QStringLiteral("CONFIG");
constexpr qint64 kDefaultDownloadMbps = 300;
constexpr qint64 kDefaultUploadMbps = 100;

// Mbps to bytes per second: × 1,000,000 / 8, which is exactly × 125,000. A value too large
// for 64 bits saturates instead of overflowing.
qint64 bytesPerSecond(qint64 mbps) {
  qint64 rate = 0;
  // 300 Mbps gives 37,500,000 bytes per second. On overflow the result saturates toward the sign
  // of the input.
  if (__builtin_mul_overflow(mbps, qint64{125000}, &rate)) {
    return mbps < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
  }
  return rate;
}

QString hostRange(std::uint32_t address) { return dottedQuad(address) + QStringLiteral("/32"); }

// Ranges in the order first met, each once.
class RangeSet {
 public:
  void add(const QString& range) {
    // A repeated range keeps the position of its first occurrence, so the output order is the
    // order of first insertion.
    if (seen_.contains(range)) return;
    seen_.insert(range);
    order_.append(range);
  }
  QString joined() const { return order_.join(QLatin1Char(',')); }

 private:
  QSet<QString> seen_;
  QStringList order_;
};

struct Pending {
  QJsonObject config;
  RangeSet ranges;
  std::function<void(QJsonObject)> done;
  bool finished = false;

  void finish(const std::vector<std::uint32_t>& hostAddresses) {
    // The lookup callback and the wait timer both call finish. This guard ensures that done runs
    // only once and the ranges are not added twice.
    if (finished) return;
    finished = true;
    for (const std::uint32_t address : hostAddresses) {
      // Fake DNS addresses are dropped here as they are for nodes, so the API host's name cannot
      // route its own traffic outside the tunnel.
      if (!isFakeDnsAddress(address)) ranges.add(hostRange(address));
    }
    const QString variable = ranges.joined();
    // With no variable ranges the fixed list stands alone, without a trailing comma.
    config.insert(QStringLiteral("direct_ip_cidrs"), variable.isEmpty()
                                                          ? VpnConfigGenerator::kFixedDirectList
                                                          : VpnConfigGenerator::kFixedDirectList + QLatin1Char(',') +
                                                                variable);
    done(config);
  }
};

}  // namespace

const QString VpnConfigGenerator::kFixedDirectList = QStringLiteral(
    "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,223.5.5.5/32,223.6.6.6/32,119.29.29.29/32,119.28.28.28/32,"
    "114.114.114.114/32,180.76.76.76/32,1.12.12.12/32,120.53.53.53/32");

VpnConfigGenerator::VpnConfigGenerator(ApiState& api, User& user, HostLookup& lookup, QString baseDomain,
                                       GeneratorSettings settings, QObject* parent)
    : QObject(parent),
      api_(api),
      user_(user),
      lookup_(lookup),
      base_domain_(std::move(baseDomain)),
      settings_(settings) {}

void VpnConfigGenerator::generateVpnConfig(const vorn::VpnNode& node, std::function<void(QJsonObject)> done) {
  const auto& config = api_.config();
  // Without a client configuration the rates fall back to 300 and 100 Mbps.
  const qint64 download = config ? config->max_isp_download_bandwidth() : kDefaultDownloadMbps;
  const qint64 upload = config ? config->max_upload_bandwidth() : kDefaultUploadMbps;

  auto pending = std::make_shared<Pending>();
  pending->done = std::move(done);
  // The values are written straight into the shared object that finish later completes and hands
  // to done.
  QJsonObject& out = pending->config;
  out.insert(QStringLiteral("server_ip"), QString::fromStdString(node.ip()));
  out.insert(QStringLiteral("server_port"), node.hysteria().port());
  out.insert(QStringLiteral("auth"), QString::fromStdString(node.hysteria().auth()));
  out.insert(QStringLiteral("cc_rx"), bytesPerSecond(download));
  out.insert(QStringLiteral("cc_tx"), bytesPerSecond(upload));
  out.insert(QStringLiteral("device_id"), user_.secureId());
  out.insert(QStringLiteral("vorn_api_domain_port"), base_domain_);
  out.insert(QStringLiteral("remote_dns_servers"), QStringLiteral("8.8.8.8,1.1.1.1"));
  out.insert(QStringLiteral("mode"), user_.smartCnVpnMode() ? QStringLiteral("smart") : QStringLiteral("global"));
  out.insert(QStringLiteral("log_level"), QStringLiteral("error"));
  out.insert(QStringLiteral("http_proxy_port"), 1087);
  out.insert(QStringLiteral("socks_proxy_port"), 1086);
  out.insert(QStringLiteral("fastest_mode"), user_.fastestMode());
  out.insert(QStringLiteral("cluster_enabled"), user_.clusterEnabled());

  // Only real host addresses leave the tunnel: a node whose ip is anything else (a range,
  // a list, a short or octal form, 0.0.0.0) would route more than that node outside it, and
  // a fake-DNS address would send the connections of the name it stands for past the tunnel.
  if (const auto& list = api_.nodes()) {
    // The order of orderedNodes sets the order of the ranges. Nodes that share an address add one
    // range.
    for (const vorn::VpnNode* n : orderedNodes(*list)) {
      const QString ip = QString::fromStdString(n->ip());
      const QString code = QString::fromStdString(n->code());
      const auto address = parseDottedQuad(ip);
      if (!address || !isUnicastIpv4(*address)) {
        Logger::w(QStringLiteral("节点 %1 的地址不是 IPv4 单播地址，未加入直连列表").arg(code), kTag);
      } else if (isFakeDnsAddress(*address)) {
        Logger::w(QStringLiteral("节点 %1 的地址是假 DNS 地址，未加入直连列表").arg(code), kTag);
      } else {
        pending->ranges.add(hostRange(*address));
      }
    }
  }

  const auto host = hostOfEndpoint(base_domain_);
  // With an empty endpoint, done runs synchronously, before generateVpnConfig returns.
  if (!host) return pending->finish({});
  if (const auto literal = parseIpAddress(*host)) {
    // The direct list is IPv4: an IPv6 literal adds nothing.
    return pending->finish(literal->is_v4() ? std::vector<std::uint32_t>{literal->v4_number()}
                                            : std::vector<std::uint32_t>{});
  }
  // Passing this as the context means that once the generator is destroyed, the lookup's answer is
  // not delivered to Pending.
  lookup_.lookup(*host, settings_.lookup_limit, this,
                 [pending](std::vector<std::uint32_t> addresses) { pending->finish(addresses); });
  // By default the wait limit (3000 ms) exceeds the lookup limit (2000 ms), so the lookup's own
  // expiry usually answers first. This timer then finds Pending already finished.
  QTimer::singleShot(settings_.wait_limit, this, [pending] { pending->finish({}); });
}

}  // namespace vorn::ui
