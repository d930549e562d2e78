// Draws the screens in named states over fakes and writes one PNG per state and an index
// page. Run under Xvfb with Mesa (scripts/screenshots): the software renderer that Qt falls
// back to without OpenGL draws Material switches without thumbs and raised buttons without
// background, so the program refuses it. Every picture is taken once its scene is at rest and
// checked: it shows what its state names (its page, its dialog), nothing spills beyond the
// window outside a scroller, no text is cut, no raw key shows.
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QSGRendererInterface>
#include <QTextStream>
#include <algorithm>
#include <cstdio>

#include "screenshots/layout_checks.h"
#include "screenshots/screenshot_states.h"

namespace {

using namespace vorn::ui;

QString escape(const QString& text) { return text.toHtmlEscaped(); }

// How long a state gets to reach the picture it names: far more than any of its animations
// takes, since only a state that never gets there waits this long.
constexpr int kSettleLimitMs = 30000;

bool showsAll(const testing::ScreenView& view, const QStringList& names) {
  return std::all_of(names.begin(), names.end(), [&](const QString& n) { return view.shows(n); });
}

// The X server's copy of the window: QQuickWindow::grabWindow reads freed memory in Qt 6.4's
// OpenGL path.
QImage grab(testing::ScreenView& view) { return view.view().screen()->grabWindow(view.view().winId()).toImage(); }

// The picture once the scene is at rest: what the state must show is there, no page or popup
// is moving, and two frames in a row are equal (a state whose spinner never stops is taken
// once the rest holds still). What kept it from rest goes into `problems`.
QImage settledPicture(testing::ScreenView& view, const ScreenshotExpectation& expected, QStringList& problems) {
  QDeadlineTimer deadline(kSettleLimitMs);
  while (!showsAll(view, expected.shows) && !deadline.hasExpired()) testing::ScreenView::settle(20);
  if (!view.settleTransitions(std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 1)))) {
    problems.append(QStringLiteral("a page or popup was still moving after %1 s").arg(kSettleLimitMs / 1000));
  }
  QImage last = grab(view);
  if (expected.endless) return last;
  while (!deadline.hasExpired()) {
    testing::ScreenView::settle(100);
    QImage next = grab(view);
    if (next == last) return next;
    last = std::move(next);
  }
  problems.append(QStringLiteral("no two frames were equal within %1 s").arg(kSettleLimitMs / 1000));
  return last;
}

void writeIndex(const QString& dir, const std::vector<ScreenshotState>& states, const QHash<QString, QStringList>& problems) {
  QFile file(dir + QStringLiteral("/index.html"));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  QTextStream out(&file);
  out << "<!doctype html><meta charset=\"utf-8\"><title>VornVPN screens</title>\n"
         "<style>body{font-family:sans-serif;background:#eef1f2}figure{display:inline-block;vertical-align:top;"
         "margin:12px;background:#fff;padding:8px;border-radius:8px}img{border:1px solid #ccc}"
         "figcaption{max-width:390px}.bad{color:#c00}</style>\n";
  for (const auto& s : states) {
    out << "<figure><img src=\"" << s.name << ".png\" width=\"" << s.size.width() << "\"><figcaption><b>"
        << escape(s.name) << "</b><br>" << escape(s.description);
    for (const auto& p : problems.value(s.name)) out << "<br><span class=\"bad\">" << escape(p) << "</span>";
    out << "</figcaption></figure>\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addOption({"out", "Directory for the pictures and index.html.", "dir", "build/screenshots"});
  parser.addOption({"state", "Draw only this state (may be repeated).", "name"});
  parser.addOption({"list", "List the states and exit."});
  parser.process(app);

  std::vector<ScreenshotState> states = screenshotStates();
  if (parser.isSet("list")) {
    for (const auto& s : states) std::printf("%s\t%s\n", qPrintable(s.name), qPrintable(s.description));
    return 0;
  }
  const QStringList only = parser.values("state");
  if (!only.isEmpty()) {
    std::erase_if(states, [&](const ScreenshotState& s) { return !only.contains(s.name); });
    if (states.empty()) {
      std::fprintf(stderr, "screenshots: no such state\n");
      return 2;
    }
  }
  const QString dir = parser.value("out");
  QDir().mkpath(dir);

  const QHash<QString, ScreenshotExpectation> expectations = screenshotExpectations();
  LayoutCheckSettings checks{translationKeys(), {}};
  QHash<QString, QStringList> problems;
  int failed = 0;
  HomeTimings timings;
  timings.snackBar = std::chrono::minutes(1);  // still on screen when the picture is taken
  // Only a state's own update check runs: the home screen's check after start-up would take
  // the state's scripted answer, or make the state's check a second one it refuses, whenever
  // the machine is slow enough for it to fire first.
  timings.startupUpdateCheck = std::chrono::hours(1);
  for (auto& state : states) {
    if (state.size.isEmpty()) state.size = QSize(390, 760);
    if (state.locale == QLocale::c()) state.locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QLocale::setDefault(state.locale);
    testing::FakeUiCore fakes(state.locale);
    if (state.before) state.before(fakes);
    testing::ScreenView view(fakes, timings, state.size);
    if (!view.root() || !view.show()) {
      std::fprintf(stderr, "screenshots: %s: the screens did not show\n", qPrintable(state.name));
      return 1;
    }
    const auto api = view.view().rendererInterface()->graphicsApi();
    if (api == QSGRendererInterface::Software || api == QSGRendererInterface::Unknown) {
      std::fprintf(stderr,
                   "screenshots: Qt Quick renders in software here, which draws switches without thumbs and "
                   "buttons without background; run under Xvfb with Mesa (scripts/screenshots)\n");
      return 1;
    }
    if (state.after) state.after(fakes, view);
    QStringList found;
    const auto expected = expectations.find(state.name);
    if (expected == expectations.end() || expected->shows.isEmpty()) {
      found.append(QStringLiteral("names nothing it must show (screenshotExpectations)"));
    }
    const ScreenshotExpectation expectation = expected == expectations.end() ? ScreenshotExpectation{} : *expected;
    const QImage image = settledPicture(view, expectation, found);
    for (const QString& name : expectation.shows) {
      const qsizetype shown = view.allShown(name).size();
      if (shown == 0) found.append(QStringLiteral("does not show %1").arg(name));
      // One failure, one dialog: a second one on top says the same again.
      if (shown > 1 && name.endsWith(QLatin1String("Dialog"))) {
        found.append(QStringLiteral("shows %1 of %2 at once").arg(shown).arg(name));
      }
    }
    checks.iconFamily = view.app().iconFont();
    found += checkLayout(view.view(), fakes.tr, checks);
    const QString path = dir + "/" + state.name + ".png";
    if (image.isNull() || !image.save(path)) {
      std::fprintf(stderr, "screenshots: %s: cannot write %s\n", qPrintable(state.name), qPrintable(path));
      return 1;
    }
    problems.insert(state.name, found);
    std::printf("%-36s %s\n", qPrintable(state.name), found.isEmpty() ? "ok" : "PROBLEMS");
    for (const auto& p : found) std::printf("    %s\n", qPrintable(p));
    if (!found.isEmpty()) ++failed;
  }
  writeIndex(dir, states, problems);
  std::printf("%d states, %d with problems; pictures in %s\n", static_cast<int>(states.size()), failed, qPrintable(dir));
  return failed == 0 ? 0 : 1;
}
