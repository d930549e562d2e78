/*
 * Fakes of the settings store, log, VPN config generator, update service and platform bridge: each
 * records what it was asked and answers in a later event with values a test sets in its public
 * fields. Config generation and the update download can be held until the test releases them.
 */
#include "testing/fake_services.h"

#include <QTimer>

#include "pages/core/user_state.h"

namespace vorn::ui::testing {

std::optional<bool> FakeSettingsStore::readBool(const QString& key) const {
  // An absent key reads as nullopt, not false.
  if (!values.contains(key)) return std::nullopt;
  return values.value(key);
}

void FakeSettingsStore::writeBool(const QString& key, bool value, std::function<void(Result<void, QString>)> done) {
  values.insert(key, value);
  // Stored at once; only the success report waits.
  if (done) QTimer::singleShot(0, [done] { done({}); });
}

void RecordingLog::enableLogCollection(std::function<void(bool)> done) {
  ++collectionEnabled;
  if (done) QTimer::singleShot(0, [done] { done(true); });
}

int RecordingLog::count(const QString& message) const {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const LoggedLine& l) { return l.message == message; }));
}

QStringList RecordingLog::starting(const QString& prefix) const {
  QStringList out;
  for (const auto& l : lines) {
    if (l.message.startsWith(prefix)) out.append(l.message);
  }
  return out;
}

void FakeConfigGenerator::generateVpnConfig(const vorn::VpnNode& node, QObject* context,
                                            std::function<void(QJsonObject)> done) {
  generatedFor.append(QString::fromStdString(node.code()));
  // The mode is read from the user state when generation is asked, so a later change won't alter
  // it.
  QJsonObject config{{"server_ip", QString::fromStdString(node.ip())},
                     {"mode", user_.smartCnVpnMode() ? "smart" : "global"},
                     {"fastest_mode", user_.fastestMode()}};
  Pending pending{context, [done = std::move(done), config] { done(config); }};
  if (hold) {
    held_.push_back(std::move(pending));
    return;
  }
  // The context is checked when the reply runs, so a generation for a destroyed context is
  // dropped.
  QTimer::singleShot(0, [pending = std::move(pending)] {
    if (pending.context) pending.run();
  });
}

void FakeConfigGenerator::release() {
  // The list is moved out first, so a generation asked from a reply joins the new held list
  // instead of this pass.
  auto held = std::move(held_);
  held_.clear();
  for (auto& p : held) {
    if (p.context) p.run();
  }
}

void FakeUpdateService::checkUpdate(int limit, QObject* context, std::function<void(UpdateCheckResult)> done) {
  checkLimits.push_back(limit);
  UpdateCheckResult result;
  if (!checkResults.empty()) {
    result = checkResults.front();
    checkResults.pop_front();
  } else {
    // Once scripted results run out, the check reports all attempts used, e.g. limit 3 gives
    // attemptsUsed 3.
    result.attemptsUsed = limit;
  }
  QTimer::singleShot(0, context, [done = std::move(done), result] { done(result); });
}

void FakeUpdateService::doUpdate(const UpdateInfo& info, QObject* context, std::function<void(double)> progress,
                                 std::function<void(Result<void, UpdateFailure>)> done) {
  downloads.push_back(info);
  QPointer<QObject> guard(context);
  // Progress is copied now; later edits to downloadProgress don't affect this download.
  auto fractions = downloadProgress;
  QTimer::singleShot(0, context, [this, guard, fractions, progress = std::move(progress), done = std::move(done)] {
    for (double f : fractions) {
      if (guard) progress(f);
    }
    pending_finish_ = [this, guard, done] {
      if (!guard) return;
      // A set downloadFailure wins over downloadOutcome.
      if (downloadFailure) return done(err(*downloadFailure));
      // A bare text has no key: the dialog shows it as it is.
      if (!downloadOutcome) return done(err(UpdateFailure(Reason({}, {}, downloadOutcome.error()))));
      done({});
    };
    if (!holdDownload) finishDownload();
  });
}

void FakeUpdateService::finishDownload() {
  auto finish = std::move(pending_finish_);
  // Cleared before running, so each download finishes at most once.
  pending_finish_ = nullptr;
  if (finish) finish();
}

void FakePlatformBridge::openUrl(const QUrl& url, std::function<void(const Reason& why)> failed) {
  if (!canOpenUrls) {
    // Fails synchronously and the URL is not recorded.
    failed(Reason(QStringLiteral("reason_openerNoProgram"), {}, QStringLiteral("xdg-open 打开失败")));
    return;
  }
  opened.append(url);
}

void FakePlatformBridge::startConnectivityMonitor() {
  monitoring = true;
  QTimer::singleShot(0, this, [this] {
    // The first report comes in a later event and is skipped if monitoring was turned off.
    if (monitoring) emit connectivityChanged(connectivity);
  });
}

void FakePlatformBridge::reportConnectivity(const QList<ConnectionKind>& kinds) {
  connectivity = kinds;
  // The state is stored even when not monitoring, so startConnectivityMonitor reports it later.
  if (monitoring) emit connectivityChanged(kinds);
}

}  // namespace vorn::ui::testing
