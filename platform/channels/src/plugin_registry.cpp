/*
 * Keeps registrars in the order of registration, each owning the plugins added through it. Names
 * stay unique because registrar_for refuses a name already handed out.
 */
#include "vorn/channels/plugin_registry.h"

#include <algorithm>

namespace vorn::channels {

PluginRegistry::~PluginRegistry() {
  // Taking from the back frees the latest registrar's plugins first, and each registrar's plugins
  // in the reverse order of add_plugin.
  while (!registrars_.empty()) {
    auto& plugins = registrars_.back()->plugins_;
    while (!plugins.empty()) plugins.pop_back();
    registrars_.pop_back();
  }
}

PluginRegistrar* PluginRegistry::registrar_for(const QString& name) {
  // A name counts as taken once its registrar exists, even if no plugin was ever added.
  if (has_plugin(name)) return nullptr;
  registrars_.push_back(std::make_unique<PluginRegistrar>(name, messenger_));
  return registrars_.back().get();
}

bool PluginRegistry::has_plugin(const QString& name) const {
  return std::any_of(registrars_.begin(), registrars_.end(),
                     [&](const auto& r) { return r->name() == name; });
}

std::vector<QString> PluginRegistry::names() const {
  std::vector<QString> out;
  for (const auto& r : registrars_) out.push_back(r->name());
  return out;
}

}  // namespace vorn::channels
