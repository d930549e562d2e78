/*
 * Holds the current node and why it was chosen, and reads the optional node's string fields for
 * the screens. operator== compares whole protobuf messages with MessageDifferencer and also
 * compares the reason. nodeEqualsIgnoringPing clears the speed-test field on copies first, so a
 * new probe result alone is not a change.
 */
#include "src/node_with_reason.h"

#include <google/protobuf/util/message_differencer.h>

namespace vorn::ui {
namespace {

// Takes a pointer to a VpnNode string getter so that each property accessor is a single call; an
// absent node gives an empty string for every field.
QString text(const std::optional<vorn::VpnNode>& node, const std::string& (vorn::VpnNode::*field)() const) {
  return node ? QString::fromStdString(((*node).*field)()) : QString();
}

}  // namespace

QString toString(NodeSelectionReason reason) {
  return reason == NodeSelectionReason::userSelection ? QStringLiteral("NodeSelectionReason.userSelection")
                                                      : QStringLiteral("NodeSelectionReason.automatic");
}

QString NodeWithReason::code() const { return text(node, &vorn::VpnNode::code); }
QString NodeWithReason::name() const { return text(node, &vorn::VpnNode::name); }
QString NodeWithReason::ip() const { return text(node, &vorn::VpnNode::ip); }
QString NodeWithReason::countryCode() const { return text(node, &vorn::VpnNode::country_code); }
QString NodeWithReason::speedTestResult() const { return text(node, &vorn::VpnNode::speed_test_result); }

bool sameNode(const vorn::VpnNode& a, const vorn::VpnNode& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

bool NodeWithReason::operator==(const NodeWithReason& other) const {
  if (reason != other.reason || node.has_value() != other.node.has_value()) return false;
  // Reached only when both sides have a node or both have none; two absent nodes with the same
  // reason are equal.
  return !node || sameNode(*node, *other.node);
}

bool nodeEqualsIgnoringPing(const std::optional<vorn::VpnNode>& a, const std::optional<vorn::VpnNode>& b) {
  // One present and one absent is unequal; both absent is equal.
  if (!a || !b) return !a && !b;
  // Works on copies, so the callers' nodes keep their speed-test results.
  vorn::VpnNode x = *a;
  vorn::VpnNode y = *b;
  x.clear_speed_test_result();
  y.clear_speed_test_result();
  return sameNode(x, y);
}

}  // namespace vorn::ui
