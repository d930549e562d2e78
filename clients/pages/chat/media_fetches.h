// A room screen's memory of media fetches: the first ask for a media path starts the media
// cache's download and every later ask, from any bubble or page of the same room, gets the
// same fetch, finished or not. A fetch that ended with nothing stays remembered, so the room
// does not retry it while it is open (opening the room again does).
//
// What QML shows of a fetch is always a file of the cache: a message's path never becomes an
// address that an image or a player would load by itself.
#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <map>
#include <optional>

namespace vorn::ui {

class MediaCache;
class Tr;

class MediaFetch : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString path READ path CONSTANT)
  Q_PROPERTY(bool running READ running NOTIFY finished)
  Q_PROPERTY(bool failed READ failed NOTIFY finished)
  // The cached file's address (file:), empty while running or after a failure.
  Q_PROPERTY(QUrl url READ url NOTIFY finished)
  // Why it failed, in the user's language (empty otherwise): a picture that cannot be had
  // says so rather than showing a bare broken-image icon.
  Q_PROPERTY(QString failureReason READ failureReason NOTIFY finished)

 public:
  MediaFetch(QString path, QObject* parent) : QObject(parent), path_(std::move(path)) {}

  QString path() const { return path_; }
  bool running() const { return !done_; }
  bool failed() const { return done_ && !file_; }
  QUrl url() const { return file_ ? QUrl::fromLocalFile(*file_) : QUrl(); }
  std::optional<QString> file() const { return file_; }
  QString failureReason() const { return failure_reason_; }

  // A file, or why there is none (translated already).
  void finish(std::optional<QString> file, QString failureReason = {});

 signals:
  void finished();

 private:
  QString path_;
  bool done_ = false;
  std::optional<QString> file_;
  QString failure_reason_;
};

class MediaFetches : public QObject {
  Q_OBJECT

 public:
  MediaFetches(MediaCache& cache, const Tr& tr, QObject* parent = nullptr)
      : QObject(parent), cache_(cache), tr_(tr) {}

  // The room's fetch of a path (extracted already); an empty path gives a failed fetch.
  Q_INVOKABLE vorn::ui::MediaFetch* fetch(const QString& path);
  // Fetches the path unless it is empty or known.
  void prefetch(const QString& path);
  MediaCache& cache() { return cache_; }

 private:
  MediaCache& cache_;
  const Tr& tr_;
  std::map<QString, MediaFetch*> fetches_;
};

}  // namespace vorn::ui
