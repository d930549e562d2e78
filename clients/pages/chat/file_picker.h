// The chat's file picker (an attachment) and save dialog (where a media file goes), laid out
// for the window's narrow width by the room page: a folder's entries, folders first and then
// files, each by name, hidden ones left out; a tap enters a folder or picks a file, and the
// save dialog takes a name in the folder shown. Replacing a file that is there needs the
// user's yes. Each opening starts in the folder the last one ended in.
#pragma once

#include <QAbstractListModel>
#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QTimeZone>
#include <QUrl>

namespace vorn::ui {

class FolderEntries : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { NameRole = Qt::UserRole + 1, IsFolderRole, DetailRole };

  explicit FolderEntries(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : entries_.size(); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // False when the folder could not be listed.
  bool list(const QString& folder, const QTimeZone& zone);
  const QFileInfo* at(int row) const;

 private:
  QFileInfoList entries_;
  QTimeZone zone_;
};

class FilePicker : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)
  Q_PROPERTY(bool saving READ saving NOTIFY openChanged)
  Q_PROPERTY(QString folder READ folder NOTIFY folderChanged)
  Q_PROPERTY(bool canGoUp READ canGoUp NOTIFY folderChanged)
  // The folder could be listed (false: it is shown as one that cannot be opened).
  Q_PROPERTY(bool readable READ readable NOTIFY folderChanged)
  Q_PROPERTY(QAbstractItemModel* entries READ entries CONSTANT)
  Q_PROPERTY(QString fileName READ fileName WRITE setFileName NOTIFY fileNameChanged)
  Q_PROPERTY(bool canSave READ canSave NOTIFY fileNameChanged)

 public:
  // `startFolder` empty: the home folder. Times of entries are shown in `zone`.
  explicit FilePicker(QString startFolder, QTimeZone zone, QObject* parent = nullptr);

  bool isOpen() const { return open_; }
  bool saving() const { return saving_; }
  QString folder() const { return folder_; }
  bool canGoUp() const;
  bool readable() const { return readable_; }
  QAbstractItemModel* entries() { return &entries_; }
  QString fileName() const { return file_name_; }
  void setFileName(const QString& name);
  // A name of a file in this folder: not empty, no folder part, not "." or "..".
  bool canSave() const;

  // Opens the picker for one file of any type.
  void openPicker();
  // Opens the save dialog with a name to start from.
  void openSaver(const QString& suggestedName);

  // A tap on an entry: a folder is entered; a file is picked, or becomes the name to save as.
  Q_INVOKABLE void activate(int row);
  Q_INVOKABLE void up();
  // Saves under the name in this folder; a file that is there is replaced only once the
  // user agrees (`replaceAsked`, then `replace`).
  Q_INVOKABLE void save();
  Q_INVOKABLE void replace();
  Q_INVOKABLE void cancel();

 signals:
  void openChanged();
  void folderChanged();
  void fileNameChanged();
  void picked(const QUrl& file);
  void saveChosen(const QUrl& file);
  void replaceAsked(const QString& name);

 private:
  void show(bool saving);
  void enter(const QString& folder);
  void close();
  QString target() const;

  QString folder_;
  QTimeZone zone_;
  bool open_ = false;
  bool saving_ = false;
  bool readable_ = true;
  QString file_name_;
  QString suggested_;
  FolderEntries entries_;
};

}  // namespace vorn::ui
