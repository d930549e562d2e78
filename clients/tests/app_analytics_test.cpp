#include "src/app_analytics.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/text.h"

namespace vorn::ui::test {
namespace {

TEST(AppAnalytics, EventsAreOnlyLoggedWithTheirParametersInOrder) {
  LogCapture log;
  AppAnalytics::instance().logEvent(q("node_selected"), AppAnalytics::Parameters{{q("node_code"), q("JP1")},
                                                                                {q("node_name"), q("Tokyo")}});
  AppAnalytics::instance().logEvent(q("app_started"));
  EXPECT_EQ(log.messages(q("ANALYTICS")),
            QStringList({q("EVENT: node_selected, params: {node_code: JP1, node_name: Tokyo}"),
                         q("EVENT: app_started, params: null")}));
}

}  // namespace
}  // namespace vorn::ui::test
