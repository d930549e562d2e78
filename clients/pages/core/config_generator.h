// The tunnel configuration generator as the screens call it.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <functional>

#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

class ConfigGenerator {
 public:
  virtual ~ConfigGenerator() = default;
  // `done` runs later on the UI thread with the configuration (it never fails on account of
  // the network), and not at all once `context` is gone.
  virtual void generateVpnConfig(const vorn::VpnNode& node, QObject* context,
                                 std::function<void(QJsonObject)> done) = 0;
};

}  // namespace vorn::ui
