// The host's plugin registry: each plugin registers under a name, gets a registrar with the
// messenger its channels use, and is owned by the registry from then on.
#pragma once

#include <memory>
#include <vector>

#include <QString>

#include "vorn/channels/binary_messenger.h"

namespace vorn::channels {

class Plugin {
 public:
  virtual ~Plugin() = default;
};

class PluginRegistrar {
 public:
  PluginRegistrar(QString name, BinaryMessenger& messenger) : name_(std::move(name)), messenger_(messenger) {}

  const QString& name() const { return name_; }
  BinaryMessenger& messenger() { return messenger_; }
  // Hands the plugin to the registry, which keeps it until the registry goes.
  void add_plugin(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }

 private:
  friend class PluginRegistry;
  QString name_;
  BinaryMessenger& messenger_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

class PluginRegistry {
 public:
  explicit PluginRegistry(BinaryMessenger& messenger) : messenger_(messenger) {}
  // Plugins go in the reverse order of their registration.
  ~PluginRegistry();
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // The registrar for `name`, or null when that name has been handed out already.
  PluginRegistrar* registrar_for(const QString& name);
  bool has_plugin(const QString& name) const;
  // Names in the order they were registered.
  std::vector<QString> names() const;

 private:
  BinaryMessenger& messenger_;
  std::vector<std::unique_ptr<PluginRegistrar>> registrars_;
};

}  // namespace vorn::channels
