// Turns the node the user connects to, the last client configuration and the user's settings
// into the tunnel configuration ("vpnConfig") that VPN control hands to the host. Besides
// copying values it computes the two rates and the list of IPv4 ranges routed outside the
// tunnel: private ranges, public resolvers, the nodes' addresses and the API host's
// addresses, the last found by a bounded name lookup.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>

#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

class ApiState;
class HostLookup;
class User;

struct GeneratorSettings {
  // The name lookup's own limit, and how long the generator waits for it at most.
  std::chrono::milliseconds lookup_limit{2000};
  std::chrono::milliseconds wait_limit{3000};
};

class VpnConfigGenerator : public QObject {
  Q_OBJECT

 public:
  // Private ranges and public resolvers: the start of every direct list.
  static const QString kFixedDirectList;

  VpnConfigGenerator(ApiState& api, User& user, HostLookup& lookup, QString baseDomain,
                     GeneratorSettings settings = {}, QObject* parent = nullptr);

  // `done` runs on this object's thread with the configuration, at the latest after the
  // wait limit; it never fails on account of the network.
  void generateVpnConfig(const vorn::VpnNode& node, std::function<void(QJsonObject)> done);

 private:
  ApiState& api_;
  User& user_;
  HostLookup& lookup_;
  QString base_domain_;
  GeneratorSettings settings_;
};

}  // namespace vorn::ui
