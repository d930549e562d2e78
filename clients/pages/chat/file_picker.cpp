/*
 * Drives the chat's open and save dialogs for QML. FilePicker holds the current folder, the open
 * and saving flags and the typed name, and lists each folder it enters into a FolderEntries model,
 * which the view reads through the name, isFolder and detail roles. An opening runs show and then
 * enter; taps go through activate and up; the dialog ends through close, which picked or
 * saveChosen follows, or through cancel. Saving over an existing entry takes two calls: save emits
 * replaceAsked, and only replace emits saveChosen. folder_ survives closing, so the next opening
 * starts from it.
 */
#include "pages/chat/file_picker.h"

#include <QDateTime>

#include "pages/chat/chat_time.h"
#include "pages/chat/file_size.h"

namespace vorn::ui {

QVariant FolderEntries::data(const QModelIndex& index, int role) const {
  const QFileInfo* entry = at(index.row());
  if (!entry) return {};
  switch (role) {
    case NameRole: return entry->fileName();
    case IsFolderRole: return entry->isDir();
    case DetailRole: {
      // A folder's detail is only its modification time in zone_. A file's detail is its size,
      // then a separator, then that time, for example "1.5 KB  ·  " followed by the time.
      const QString when = fmtDateTime(entry->lastModified().toMSecsSinceEpoch(), zone_);
      return entry->isDir() ? when : formatFileSize(entry->size()) + QStringLiteral("  ·  ") + when;
    }
    default: return {};
  }
}

QHash<int, QByteArray> FolderEntries::roleNames() const {
  return {{NameRole, "name"}, {IsFolderRole, "isFolder"}, {DetailRole, "detail"}};
}

bool FolderEntries::list(const QString& folder, const QTimeZone& zone) {
  // The reset brackets the swap of both entries_ and zone_, so a view rereads every row, detail
  // times included.
  beginResetModel();
  zone_ = zone;
  const QDir dir(folder);
  // Hidden entries, sockets and broken links are left out, as a desktop's picker does.
  entries_ = dir.entryInfoList(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot,
                               QDir::DirsFirst | QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);
  endResetModel();
  // Readability is checked after listing and handed back to enter as readable_, so the view can
  // tell an empty folder from one it could not read.
  return dir.isReadable();
}

const QFileInfo* FolderEntries::at(int row) const {
  // Rows out of range give null, and both data and activate treat that as nothing to do.
  return row >= 0 && row < entries_.size() ? &entries_[row] : nullptr;
}

FilePicker::FilePicker(QString startFolder, QTimeZone zone, QObject* parent)
    : QObject(parent), folder_(startFolder.isEmpty() ? QDir::homePath() : std::move(startFolder)), zone_(zone) {}

bool FilePicker::canGoUp() const { return !QDir(folder_).isRoot(); }

void FilePicker::setFileName(const QString& name) {
  if (name == file_name_) return;
  file_name_ = name;
  emit fileNameChanged();
}

bool FilePicker::canSave() const {
  return !file_name_.isEmpty() && !file_name_.contains(QLatin1Char('/')) && file_name_ != QLatin1String(".") &&
         file_name_ != QLatin1String("..");
}

void FilePicker::openPicker() { show(false); }

void FilePicker::openSaver(const QString& suggestedName) {
  suggested_ = suggestedName;
  setFileName(suggestedName);
  show(true);
}

void FilePicker::show(bool saving) {
  saving_ = saving;
  // The folder of the last opening may be gone by now: the nearest one that is there.
  QString folder = folder_;
  while (!QFileInfo(folder).isDir() && !QDir(folder).isRoot()) folder = QFileInfo(folder).path();
  enter(folder);
  open_ = true;
  emit openChanged();
}

void FilePicker::enter(const QString& folder) {
  folder_ = QDir::cleanPath(folder);
  readable_ = entries_.list(folder_, zone_);
  emit folderChanged();
}

void FilePicker::activate(int row) {
  const QFileInfo* entry = entries_.at(row);
  if (!open_ || !entry) return;
  // A folder tap works in both modes. In save mode a file tap only fills in the name, and the
  // dialog stays open.
  if (entry->isDir()) return enter(entry->absoluteFilePath());
  if (saving_) return setFileName(entry->fileName());
  const QUrl file = QUrl::fromLocalFile(entry->absoluteFilePath());
  // Closing comes before the signal, so a handler already sees open_ false.
  close();
  emit picked(file);
}

void FilePicker::up() {
  if (open_ && canGoUp()) enter(QFileInfo(folder_).path());
}

QString FilePicker::target() const { return QDir(folder_).filePath(file_name_); }

void FilePicker::save() {
  if (!open_ || !saving_ || !canSave()) return;
  const QFileInfo existing(target());
  // A folder of that name is entered rather than replaced, and the name starts over.
  if (existing.isDir()) {
    enter(existing.absoluteFilePath());
    return setFileName(suggested_);
  }
  // A symlink counts as taken even when it dangles, because exists() follows the link and would
  // answer no.
  if (existing.exists() || existing.isSymLink()) return emit replaceAsked(file_name_);
  replace();
}

void FilePicker::replace() {
  // Repeats save's guards, because QML can call replace on its own, after closing or after the
  // name changed.
  if (!open_ || !saving_ || !canSave()) return;
  const QUrl file = QUrl::fromLocalFile(target());
  close();
  emit saveChosen(file);
}

void FilePicker::cancel() { close(); }

void FilePicker::close() {
  if (!open_) return;
  open_ = false;
  emit openChanged();
}

}  // namespace vorn::ui
