/*
 * Tests PluginRegistry. Every registrar hands out the host messenger, and a name is given a
 * registrar only once. Names keep their registration order, and plugins are destroyed in reverse
 * order when the registry goes.
 */
#include "vorn/channels/plugin_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/channels/message_bus.h"

namespace vorn::channels {
namespace {

// Appends its name to a shared list when destroyed, so the test can see when and in what order
// plugins die.
class Probe : public Plugin {
 public:
  Probe(std::string name, std::vector<std::string>& gone) : name_(std::move(name)), gone_(gone) {}
  ~Probe() override { gone_.push_back(name_); }

 private:
  std::string name_;
  std::vector<std::string>& gone_;
};

TEST(PluginRegistry, KeepsPluginsInOrderAndHandsEachNameOutOnce) {
  MessageBus bus;
  std::vector<std::string> gone;
  {
    PluginRegistry registry(bus.host());
    for (const char* name : {"first", "VornVpnKitPlugin", "last"}) {
      PluginRegistrar* registrar = registry.registrar_for(QString::fromUtf8(name));
      ASSERT_NE(registrar, nullptr);
      EXPECT_EQ(&registrar->messenger(), &bus.host());
      registrar->add_plugin(std::make_unique<Probe>(name, gone));
    }
    // Asking again for a name already taken yields nullptr, while has_plugin still reports the
    // plugin.
    EXPECT_EQ(registry.registrar_for(QStringLiteral("VornVpnKitPlugin")), nullptr);
    EXPECT_TRUE(registry.has_plugin(QStringLiteral("VornVpnKitPlugin")));
    EXPECT_EQ(registry.names(), (std::vector<QString>{QStringLiteral("first"),
                                                      QStringLiteral("VornVpnKitPlugin"),
                                                      QStringLiteral("last")}));
    EXPECT_TRUE(gone.empty());
  }
  // Destruction runs last to first.
  EXPECT_EQ(gone, (std::vector<std::string>{"last", "VornVpnKitPlugin", "first"}));
}

}  // namespace
}  // namespace vorn::channels
