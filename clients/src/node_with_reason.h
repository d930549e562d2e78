// The current node with the reason it was chosen: by the user, or by user state itself
// (restored with fastest mode on). Screens read it through the gadget's properties; the
// node's authentication text is not among them.
#pragma once

#include <QObject>
#include <QString>
#include <optional>

#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

class NodeSelectionReasons {
  Q_GADGET

 public:
  enum class Value { automatic, userSelection };
  Q_ENUM(Value)
};
using NodeSelectionReason = NodeSelectionReasons::Value;

// "NodeSelectionReason.userSelection": the form log lines show.
QString toString(NodeSelectionReason reason);

struct NodeWithReason {
  Q_GADGET
  Q_PROPERTY(bool hasNode READ hasNode)
  Q_PROPERTY(QString code READ code)
  Q_PROPERTY(QString name READ name)
  Q_PROPERTY(QString ip READ ip)
  Q_PROPERTY(QString countryCode READ countryCode)
  Q_PROPERTY(QString speedTestResult READ speedTestResult)
  Q_PROPERTY(vorn::ui::NodeSelectionReasons::Value reason MEMBER reason)

 public:
  std::optional<vorn::VpnNode> node;
  NodeSelectionReason reason = NodeSelectionReason::automatic;

  bool hasNode() const { return node.has_value(); }
  QString code() const;
  QString name() const;
  QString ip() const;
  QString countryCode() const;
  QString speedTestResult() const;

  // Nodes equal as whole messages (every field) and the same reason.
  bool operator==(const NodeWithReason& other) const;
};

// Equal in every field but the latency-probe result; two absent nodes are equal.
bool nodeEqualsIgnoringPing(const std::optional<vorn::VpnNode>& a, const std::optional<vorn::VpnNode>& b);
bool sameNode(const vorn::VpnNode& a, const vorn::VpnNode& b);

}  // namespace vorn::ui
