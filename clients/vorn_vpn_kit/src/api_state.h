// The two observable values the local service feeds: the last client configuration
// (`configSignal`) and the last node list (`nodesSignal`). Each starts from its cache in the
// settings store ("configCache", "nodesCache": the message's encoding as a list of byte
// values), so the screens have them before the service answers after a restart. The API
// facade calls onClientConfig/onVpnNodes for every push; screens and user state watch the
// change signals.
#pragma once

#include <QObject>
#include <QString>
#include <optional>

#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

class GlobalStorage;

class ApiState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasConfig READ hasConfig NOTIFY configChanged)
  Q_PROPERTY(QString configCountryCode READ configCountryCode NOTIFY configChanged)
  Q_PROPERTY(bool hasNodes READ hasNodes NOTIFY nodesChanged)
  Q_PROPERTY(int nodeCount READ nodeCount NOTIFY nodesChanged)

 public:
  static constexpr auto kNodesCache = "nodesCache";
  static constexpr auto kConfigCache = "configCache";

  explicit ApiState(GlobalStorage& storage, QObject* parent = nullptr);

  // The current values; the first use reads the cache.
  const std::optional<vorn::ClientConfigResponse>& config();
  const std::optional<vorn::VpnNodesResponse>& nodes();

  // A pushed value: published at once, then written to its cache.
  void onClientConfig(const vorn::ClientConfigResponse& config);
  void onVpnNodes(const vorn::VpnNodesResponse& nodes);

  // Gives each value that still holds none one more chance from its cache (the store may
  // have been opened after the first use).
  void seed();

  bool hasConfig() { return config().has_value(); }
  QString configCountryCode();
  bool hasNodes() { return nodes().has_value(); }
  int nodeCount();

 signals:
  void configChanged();
  void nodesChanged();

 private:
  template <class Message>
  std::optional<Message> readCache(const char* key);
  void writeCache(const char* key, const google::protobuf::MessageLite& message);

  GlobalStorage& storage_;
  bool config_loaded_ = false;
  bool nodes_loaded_ = false;
  std::optional<vorn::ClientConfigResponse> config_;
  std::optional<vorn::VpnNodesResponse> nodes_;
};

}  // namespace vorn::ui
