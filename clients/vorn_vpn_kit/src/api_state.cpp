/*
 * Keeps the last client configuration and the last node list in memory. Each is read from the
 * settings store the first time it is used, and each push replaces it. A cache entry is a JSON
 * array of byte values that holds the protobuf encoding, and readCache rejects and logs anything
 * else. A per-value loaded flag means config() and nodes() read the store once; seed() gives a
 * value that is still empty another read. A push is compared with the held message, so the change
 * signal fires only on a real difference, and every push is then handed to writeCache.
 */
#include "vorn_vpn_kit/src/api_state.h"

#include <google/protobuf/util/message_differencer.h>

#include <QJsonArray>
#include <cmath>

#include "vorn_vpn_kit/src/utils/global_storage.h"
#include "vorn_vpn_kit/src/utils/logger.h"

namespace vorn::ui {
namespace {

const QString kTag = QStringLiteral("Storage");

QString failedRead(const char* key) {
  return QStringLiteral("read %1 from storage failed").arg(QLatin1String(key));
}

// Returns false when nothing is held yet, so the first push always counts as a change; otherwise
// it compares the two protobuf messages field by field.
template <class Message>
bool sameMessage(const std::optional<Message>& current, const Message& next) {
  return current && google::protobuf::util::MessageDifferencer::Equals(*current, next);
}

}  // namespace

ApiState::ApiState(GlobalStorage& storage, QObject* parent) : QObject(parent), storage_(storage) {}

template <class Message>
std::optional<Message> ApiState::readCache(const char* key) {
  // A closed store yields no value and only logs a warning; seed() can try again once the store is
  // open.
  if (!storage_.isOpen()) {
    Logger::w(QStringLiteral("access storage failed"), kTag);
    return std::nullopt;
  }
  const auto value = storage_.read(QLatin1String(key));
  if (!value) return std::nullopt;
  if (!value->isArray()) {
    Logger::e(failedRead(key), kTag, QStringLiteral("缓存不是字节列表"));
    return std::nullopt;
  }
  const QJsonArray list = value->toArray();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(list.size()));
  for (qsizetype i = 0; i < list.size(); ++i) {
    const QJsonValue element = list.at(i);
    // A non-number becomes -1 so that the single range check below rejects it. For example, 12.5
    // fails the trunc test, 256 fails the upper bound, and 0, 7 and 255 pass.
    const double d = element.isDouble() ? element.toDouble() : -1;
    if (std::trunc(d) != d || d < 0 || d > 255) {
      Logger::e(failedRead(key), kTag, QStringLiteral("第 %1 个元素不是 0 到 255 的整数").arg(i));
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(static_cast<unsigned char>(d)));
  }
  Message message;
  if (!message.ParseFromString(bytes)) {
    Logger::e(failedRead(key), kTag, QStringLiteral("无法解码 %1 字节").arg(bytes.size()));
    return std::nullopt;
  }
  return message;
}

void ApiState::writeCache(const char* key, const google::protobuf::MessageLite& message) {
  if (!storage_.isOpen()) {
    Logger::w(QStringLiteral("access storage failed"), kTag);
    return;
  }
  const std::string bytes = message.SerializeAsString();
  QJsonArray list;
  for (const char c : bytes) list.append(static_cast<int>(static_cast<unsigned char>(c)));
  (void)storage_.write(QLatin1String(key), list, [key = QString::fromLatin1(key)](Result<void, QString> saved) {
    if (!saved) Logger::e(QStringLiteral("write %1 to storage failed").arg(key), kTag, saved.error());
  });
}

const std::optional<vorn::ClientConfigResponse>& ApiState::config() {
  // The flag is set even when the read finds nothing, so a missing or bad cache is not read again
  // on every access; seed() is the only retry.
  if (!config_loaded_) {
    config_loaded_ = true;
    config_ = readCache<vorn::ClientConfigResponse>(kConfigCache);
  }
  return config_;
}

const std::optional<vorn::VpnNodesResponse>& ApiState::nodes() {
  if (!nodes_loaded_) {
    nodes_loaded_ = true;
    nodes_ = readCache<vorn::VpnNodesResponse>(kNodesCache);
  }
  return nodes_;
}

void ApiState::seed() {
  // config() performs the lazy read first if it has not run yet. The extra read matters only when
  // that value is still empty, and a hit emits the signal because watchers may already have seen
  // the empty value.
  if (!config()) {
    if (auto cached = readCache<vorn::ClientConfigResponse>(kConfigCache)) {
      config_ = std::move(cached);
      emit configChanged();
    }
  }
  if (!nodes()) {
    if (auto cached = readCache<vorn::VpnNodesResponse>(kNodesCache)) {
      nodes_ = std::move(cached);
      emit nodesChanged();
    }
  }
}

void ApiState::onClientConfig(const vorn::ClientConfigResponse& config) {
  (void)this->config();  // a later first use must not replace the push with the cache
  const bool changed = !sameMessage(config_, config);
  config_ = config;
  if (changed) emit configChanged();
  writeCache(kConfigCache, config);
}

void ApiState::onVpnNodes(const vorn::VpnNodesResponse& nodes) {
  (void)this->nodes();
  const bool changed = !sameMessage(nodes_, nodes);
  nodes_ = nodes;
  if (changed) emit nodesChanged();
  writeCache(kNodesCache, nodes);
}

QString ApiState::configCountryCode() {
  const auto& c = config();
  return c ? QString::fromStdString(c->country_code()) : QString();
}

int ApiState::nodeCount() {
  const auto& n = nodes();
  if (!n) return 0;
  int count = 0;
  // Sums the nodes of every country; for example, two countries with 3 and 4 nodes give 7.
  for (const auto& [country, list] : n->nodes_by_country()) count += list.nodes_size();
  return count;
}

}  // namespace vorn::ui
