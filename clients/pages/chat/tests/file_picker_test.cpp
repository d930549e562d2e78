// The chat's file picker and save dialog over a folder of the test's own: what a folder
// lists and in which order, walking into folders and up, picking a file, and saving under a
// name (a file that is there is replaced only after a yes).
#include "pages/chat/file_picker.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace vorn::ui::test {
namespace {

struct Folder {
  Folder() {
    QDir().mkpath(dir.filePath(QStringLiteral("Receipts/2026")));
    QDir().mkpath(dir.filePath(QStringLiteral("albums")));
    file(QStringLiteral("b.txt"), 1536);
    file(QStringLiteral("A.pdf"), 10);
    file(QStringLiteral(".hidden"), 1);
    const QDateTime changed(QDate(2026, 4, 28), QTime(14, 5), QTimeZone::utc());
    QFile f(dir.filePath(QStringLiteral("b.txt")));
    f.open(QIODevice::ReadWrite);
    f.setFileTime(changed, QFileDevice::FileModificationTime);
  }
  void file(const QString& name, qint64 size) {
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.resize(size);
  }
  QStringList names(FilePicker& picker) const {
    QStringList out;
    auto* model = picker.entries();
    for (int row = 0; row < model->rowCount(); ++row) {
      out.append(model->data(model->index(row, 0), FolderEntries::NameRole).toString());
    }
    return out;
  }
  QVariant role(FilePicker& picker, int row, int role) const {
    return picker.entries()->data(picker.entries()->index(row, 0), role);
  }
  QTemporaryDir dir;
};

TEST(FilePicker, ListsFoldersFirstThenFilesByNameWithoutHiddenOnesAndWalksInAndUp) {
  Folder f;
  FilePicker picker(f.dir.path(), QTimeZone::utc());
  picker.openPicker();
  ASSERT_TRUE(picker.isOpen());
  EXPECT_FALSE(picker.saving());
  EXPECT_TRUE(picker.readable());
  EXPECT_EQ(f.names(picker), (QStringList{"albums", "Receipts", "A.pdf", "b.txt"}));
  EXPECT_TRUE(f.role(picker, 1, FolderEntries::IsFolderRole).toBool());
  EXPECT_FALSE(f.role(picker, 3, FolderEntries::IsFolderRole).toBool());
  EXPECT_EQ(f.role(picker, 3, FolderEntries::DetailRole).toString(), QStringLiteral("1.5 KB  ·  2026-04-28 14:05"));

  picker.activate(1);
  EXPECT_EQ(picker.folder(), f.dir.filePath(QStringLiteral("Receipts")));
  EXPECT_EQ(f.names(picker), QStringList{"2026"});
  picker.activate(0);
  EXPECT_TRUE(f.names(picker).isEmpty());
  EXPECT_TRUE(picker.readable());
  picker.up();
  picker.up();
  EXPECT_EQ(picker.folder(), f.dir.path());

  FilePicker atRoot(QStringLiteral("/"), QTimeZone::utc());
  atRoot.openPicker();
  EXPECT_FALSE(atRoot.canGoUp());
  atRoot.up();
  EXPECT_EQ(atRoot.folder(), QStringLiteral("/"));
}

TEST(FilePicker, AFileTappedIsPickedAndThePickerClosesWhereTheNextOneStarts) {
  Folder f;
  FilePicker picker(f.dir.path(), QTimeZone::utc());
  QSignalSpy picked(&picker, &FilePicker::picked);
  picker.openPicker();
  picker.activate(1);  // into Receipts, then back
  picker.up();
  picker.activate(2);
  ASSERT_EQ(picked.count(), 1);
  EXPECT_EQ(picked[0][0].toUrl(), QUrl::fromLocalFile(f.dir.filePath(QStringLiteral("A.pdf"))));
  EXPECT_FALSE(picker.isOpen());
  // Taps on a closed picker do nothing.
  picker.activate(3);
  EXPECT_EQ(picked.count(), 1);

  // A folder that is gone by the next opening: the nearest one that is there.
  picker.openPicker();
  picker.activate(1);
  picker.activate(0);
  picker.cancel();
  ASSERT_TRUE(QDir(f.dir.filePath(QStringLiteral("Receipts"))).removeRecursively());
  picker.openPicker();
  EXPECT_EQ(picker.folder(), f.dir.path());
}

TEST(FilePicker, SavingTakesANameOfThisFolderAndReplacesOnlyAfterAYes) {
  Folder f;
  FilePicker picker(f.dir.path(), QTimeZone::utc());
  QSignalSpy chosen(&picker, &FilePicker::saveChosen);
  QSignalSpy asked(&picker, &FilePicker::replaceAsked);
  picker.openSaver(QStringLiteral("lake.jpg"));
  EXPECT_TRUE(picker.saving());
  EXPECT_EQ(picker.fileName(), QStringLiteral("lake.jpg"));

  struct Case {
    const char* name;
    bool ok;
  };
  for (const Case& c : {Case{"", false}, Case{"a/b.jpg", false}, Case{".", false}, Case{"..", false},
                        Case{"lake copy.jpg", true}}) {
    picker.setFileName(QString::fromUtf8(c.name));
    EXPECT_EQ(picker.canSave(), c.ok) << c.name;
  }
  picker.setFileName(QStringLiteral("a/b.jpg"));
  picker.save();
  EXPECT_TRUE(chosen.isEmpty());

  // A file tapped gives its name; the name of a file that is there asks first.
  picker.activate(3);
  EXPECT_EQ(picker.fileName(), QStringLiteral("b.txt"));
  EXPECT_TRUE(picker.isOpen());
  picker.save();
  ASSERT_EQ(asked.count(), 1);
  EXPECT_EQ(asked[0][0].toString(), QStringLiteral("b.txt"));
  EXPECT_TRUE(chosen.isEmpty());
  EXPECT_TRUE(picker.isOpen());
  picker.replace();
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen[0][0].toUrl(), QUrl::fromLocalFile(f.dir.filePath(QStringLiteral("b.txt"))));
  EXPECT_FALSE(picker.isOpen());

  // The name of a folder enters it and starts the name over; a new name is chosen at once.
  picker.openSaver(QStringLiteral("lake.jpg"));
  picker.setFileName(QStringLiteral("albums"));
  picker.save();
  EXPECT_EQ(picker.folder(), f.dir.filePath(QStringLiteral("albums")));
  EXPECT_EQ(picker.fileName(), QStringLiteral("lake.jpg"));
  picker.save();
  ASSERT_EQ(chosen.count(), 2);
  EXPECT_EQ(chosen[1][0].toUrl(), QUrl::fromLocalFile(f.dir.filePath(QStringLiteral("albums/lake.jpg"))));
  EXPECT_EQ(asked.count(), 1);
}

}  // namespace
}  // namespace vorn::ui::test
