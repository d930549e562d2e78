/*
 * Registers the support chat's named screenshot states. Each entry holds a name, a caption, an
 * optional window size, an optional locale, a setup step run on the FakeUiCore and an action run
 * on the ScreenView. Setup steps seed `f.chatWorld` or make `f.chat` hold or fail a request.
 * Actions open a room through the testing navigation and drive its page state. The files and
 * folders the states pick are made in static QTemporaryDirs, so they last for the whole program.
 * The fake `xdg-open` is put in front of PATH for good, which is why the state that uses it is
 * appended last.
 */
#include "screenshots/chat_states.h"

#include <sys/time.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QTemporaryDir>

#include "pages/chat/chat_home_page_state.h"
#include "pages/chat/chat_room_page_state.h"
#include "testing/chat_navigation.h"
#include "testing/sample_chat.h"
#include "testing/sample_media.h"

namespace vorn::ui {
namespace {

using testing::ChatPeople;
using testing::FakeUiCore;
using testing::ScreenView;

// This device's id as a std::string, which is the form the chat world's seeding and `say` calls
// take for the person viewing.
std::string viewer(FakeUiCore& f) { return f.chat.deviceId().toStdString(); }

using testing::openChat;
using testing::openPrivateChat;

// Both wrappers return the room's page state, or null when the room did not open. Every caller
// checks for null before driving the room.
ChatRoomPageState* openGroup(ScreenView& v) { return testing::openGroupRoom(v); }
ChatRoomPageState* openPrivate(ScreenView& v) { return openPrivateChat(v); }

// A user "lin" with the group conversation.
void groupUser(FakeUiCore& f) {
  // Seeds the people with this device's id and the name "lin", then the group conversation, timed
  // against the fake clock's current time.
  testing::seedPeople(f.chatWorld, viewer(f), "lin");
  testing::seedGroupConversation(f.chatWorld, viewer(f), f.clock.now());
}

// Staff "ava-2" in the same group.
void groupStaff(FakeUiCore& f) {
  // The trailing `true` is what the staff states rely on. The group conversation is seeded with
  // `ChatPeople::kMia` where `groupUser` passes this device's id.
  testing::seedPeople(f.chatWorld, viewer(f), "support-kai", true);
  testing::seedGroupConversation(f.chatWorld, ChatPeople::kMia, f.clock.now());
}

// Every text of a registration form goes through its field.
void typeUserId(ScreenView& v, const QString& text) {
  // Setting the field's QML "text" property goes through the same binding the screen reads. If the
  // field is not found, the text is dropped.
  if (auto* field = v.find(QStringLiteral("chatUserIdField"))) field->setProperty("text", text);
}

void submitRegistration(ScreenView& v) {
  QQuickItem* form = v.find(QStringLiteral("chatRegisterForm"));
  // Does nothing if any link is missing: no form item, no "form" property, or an object that is
  // not a ChatRegisterPageState.
  if (auto* state = form ? qobject_cast<ChatRegisterPageState*>(form->property("form").value<QObject*>()) : nullptr) {
    state->submit();
  }
}

// The group with every kind of media bubble.
void mediaGroup(FakeUiCore& f) {
  testing::seedPeople(f.chatWorld, viewer(f), "lin");
  testing::seedMediaConversation(f.chatWorld, viewer(f), f.clock.now());
}

// Walks the group room's messages in order and returns the first id whose type matches. With a
// name, the content must also start with it or the media path must contain it. For example,
// ("image", "lake") takes the first image whose content begins with "lake" or whose path contains
// "lake". With no match it returns 0.
std::int64_t mediaMessage(FakeUiCore& f, const char* type, const char* name = nullptr) {
  for (const auto& m : f.chatWorld.messages(f.chatWorld.group_room())) {
    if (m.message_type() != type) continue;
    if (!name || m.content().rfind(name, 0) == 0 || m.media_path().find(name) != std::string::npos) return m.message_id();
  }
  return 0;
}

// A file the states pick from the "disk"; kept for the program's life.
QString pickedFile(const QString& name, const QByteArray& bytes, qint64 size = -1) {
  // Static, so the directory and the returned paths outlive the call. Every picked file shares it,
  // and a second pick with the same name overwrites the first, because the open truncates.
  static QTemporaryDir dir;
  const QString path = dir.filePath(name);
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    f.write(bytes);
    // Resizing past the written bytes pads the file, so a large file needs no large buffer. For
    // example, `30LL << 20` gives 31,457,280 bytes from a small sample PDF. The default -1 never
    // exceeds the byte count. If the open fails, the path is still returned.
    if (size > bytes.size()) f.resize(size);
  }
  return path;
}

// A folder of the user's to pick from or save into: two folders, then files of every size
// (one with a long name), each last changed on a fixed day. Made once for the program's life.
QString documentsFolder() {
  static QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("home/lin/Documents"));
  // The first call builds the folder. Later calls find it and return at once, so the files and
  // times are made only once.
  if (QDir(folder).exists()) return folder;
  QDir().mkpath(folder + QStringLiteral("/Receipts"));
  QDir().mkpath(folder + QStringLiteral("/Screenshots"));
  // A fixed UTC moment, so the picker's time column does not depend on when the program runs.
  const QDateTime changed(QDate(2026, 4, 28), QTime(14, 5), QTimeZone::utc());
  // The sizes run from 912 bytes to about 2.4 MB, so the picker shows sizes in several units.
  const struct {
    const char* name;
    qint64 size;
  } files[] = {
      {"connection-log-2026-04-28.txt", 12'700},
      {"harbour-at-sunset-seen-from-the-old-lighthouse-on-the-pier.jpg", 2'411'724},
      {"invoice-0042.pdf", 86'016},
      {"notes.md", 912},
      {"router-settings.png", 318'464},
  };
  for (const auto& file : files) {
    QFile f(folder + QLatin1Char('/') + QLatin1String(file.name));
    // A file that cannot be opened is skipped, and the rest are still made.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) continue;
    // Resizing an empty file gives zero-filled content of the listed size without writing any
    // data.
    f.resize(file.size);
    // Set after the resize, since changing the file's size would move its modification time again.
    f.setFileTime(changed, QFileDevice::FileModificationTime);
  }
  // Last, so that writing the files does not change the folders' times again.
  const qint64 seconds = changed.addDays(-3).toSecsSinceEpoch();
  // `utimes` takes an access time and a modification time. Both are set to the same second, with
  // zero microseconds.
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  for (const char* sub : {"Receipts", "Screenshots"}) {
    ::utimes(QFile::encodeName(folder + QLatin1Char('/') + QLatin1String(sub)).constData(), times);
  }
  return folder;
}

// The picker and the save dialog of the rooms opened next start in that folder.
void pickFromDocuments(ScreenView& v) {
  // `settings()` is copied into a local value, so the change takes effect only through
  // `setSettings`. It must come before the room opens, because the picker folder applies to rooms
  // opened afterwards.
  ChatSettings settings = v.app().chat()->settings();
  settings.pickerFolder = documentsFolder();
  v.app().chat()->setSettings(settings);
}

// The Save action on the group's picture, which opens the save dialog once it is downloaded.
ChatRoomPageState* savePicture(FakeUiCore& f, ScreenView& v) {
  // The folder is set before the room opens, so the save dialog starts in the documents folder.
  // The image is chosen by the name "lake". The room is returned, possibly null, for callers that
  // go on with the dialog.
  pickFromDocuments(v);
  auto* room = openGroup(v);
  if (room) room->media()->saveMessage(QString::number(mediaMessage(f, "image", "lake")));
  return room;
}

void playVideoOf(FakeUiCore& f, ScreenView& v) {
  auto* room = openGroup(v);
  if (!room) return;
  // The video message is looked up in the room's own message list by the id from the chat world.
  // With no room or no such message, nothing plays.
  const auto* m = room->messages()->find(mediaMessage(f, "video"));
  if (m) room->media()->playVideo(QString::fromStdString(m->media_path()));
}

// Waits until the clip's position has moved past its start (as "00:01 / 00:06" shows it).
void playing(ScreenView& v) {
  // Gives up after 20 seconds and returns without error, so the screenshot is taken in whatever
  // state the video reached.
  QDeadlineTimer deadline(20000);
  while (!deadline.hasExpired()) {
    const QQuickItem* time = v.shown(QStringLiteral("videoTime"));
    // Polls the shown "videoTime" item, calling `ScreenView::settle(20)` between checks, until its
    // text no longer starts with "00:00".
    if (time && !time->property("text").toString().startsWith(QLatin1String("00:00"))) return;
    ScreenView::settle(20);
  }
}

// The chat's media cache where a file stands in the way of its folder: no picture can be kept.
void cacheRefused(FakeUiCore& f) {
  mediaGroup(f);
  // Opens the cache directory's path as a regular file, so nothing can be made as a folder there.
  // If something already stands at that path and cannot be opened for writing, nothing is written.
  QFile blocker(f.chat.mediaCacheDirectory());
  if (blocker.open(QIODevice::WriteOnly | QIODevice::Truncate)) blocker.write("not a folder\n");
}

// A desktop opener that finds no program for anything (as xdg-open says with status 3). Put
// first in PATH for the rest of the program: the states that use it come last.
void openerWithoutPrograms() {
  static QTemporaryDir dir;
  const QString script = dir.filePath(QStringLiteral("xdg-open"));
  // Makes the function idempotent, so PATH gets the directory in front of it only once.
  if (QFile::exists(script)) return;
  QFile f(script);
  if (!f.open(QIODevice::WriteOnly)) return;
  // The script writes its message to stderr and exits with status 3, whatever file it is given.
  f.write("#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
  f.close();
  // Owner read, write and execute, so the script can be run when looked up through PATH.
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // Prepended with a ':' separator, so this `xdg-open` is found before any other. It affects every
  // process the program starts from now on.
  qputenv("PATH", QFile::encodeName(dir.path()) + ':' + qgetenv("PATH"));
}

}  // namespace

// The order of the pushes is the order of the states. The opener state must stay last because its
// PATH change is never undone. Empty braces leave the size, locale or setup at their defaults.
void appendChatStates(std::vector<ScreenshotState>& states) {
  // Holding the registration request keeps the check unanswered, so the loading screen stays up.
  states.push_back({"chat-loading", "Support: finding out whether this device is registered", {}, {},
                    [](FakeUiCore& f) { f.chat.hold(vorn::CHAT_REGISTER); },
                    [](FakeUiCore&, ScreenView& v) { openChat(v); }});
  // With the fake service disconnected, the registration check fails and the error screen shows.
  states.push_back({"chat-error", "Support: the registration check failed", {}, {},
                    [](FakeUiCore& f) { f.chat.setConnected(false); },
                    [](FakeUiCore&, ScreenView& v) { openChat(v); }});
  states.push_back({"chat-register", "Support: this device is not registered yet", {}, {}, {},
                    [](FakeUiCore&, ScreenView& v) { openChat(v); }});
  states.push_back({"chat-register-error", "Registration refused by the server", {}, {}, {},
                    [](FakeUiCore& f, ScreenView& v) {
                      openChat(v);
                      // Armed only after `openChat`, which goes through CHAT_REGISTER as
                      // chat-loading shows. This leaves the failure for the submit below rather
                      // than for the check made on opening.
                      f.chat.failNext(vorn::CHAT_REGISTER, ApiError::reply(QStringLiteral("用户 ID 已被占用")));
                      typeUserId(v, QStringLiteral("lin"));
                      submitRegistration(v);
                    }});
  // The local service could not reach the server: its own reason, not the server's words.
  states.push_back({"chat-register-unreachable-zh-TW", "Registering while the server cannot be reached (Traditional Chinese)",
                    {}, QLocale(QLocale::Chinese, QLocale::Taiwan), {},
                    [](FakeUiCore& f, ScreenView& v) {
                      openChat(v);
                      // The reply is the local service's own wording. It is shown with the zh-TW
                      // locale set in the entry's fourth field.
                      f.chat.failNext(vorn::CHAT_REGISTER, ApiError::reply(QStringLiteral("QUIC错误: 连接恢复超时 (5s)")));
                      typeUserId(v, QStringLiteral("lin"));
                      submitRegistration(v);
                    }});
  states.push_back({"chat-register-submitting", "Registration on its way: the button spins", {}, {}, {},
                    [](FakeUiCore& f, ScreenView& v) {
                      openChat(v);
                      // The hold is placed after the chat opens, so the check answers and the form
                      // shows. The submit then stays pending, and its button keeps spinning.
                      f.chat.hold(vorn::CHAT_REGISTER);
                      typeUserId(v, QStringLiteral("lin"));
                      submitRegistration(v);
                    }});
  states.push_back({"chat-home-user", "A user: 5 unread in the group, a reply in the private chat", {}, {},
                    [](FakeUiCore& f) {
                      groupUser(f);
                      const auto g = f.chatWorld.group_room();
                      (void)f.chatWorld.handle([&] {
                        vorn::PbMessage read;
                        read.set_type(vorn::CHAT_READ_RECEIPT);
                        auto* r = read.mutable_chat_read_receipt_request();
                        r->set_device_id(viewer(f));
                        r->set_room_id(g);
                        r->set_last_read_msg_id(f.chatWorld.messages(g).front().message_id());
                        return read;
                      }());
                      // Five messages from `ChatPeople::kMia`, one minute apart. For i = 0 the
                      // time is now minus 300 s, and for i = 4 it is now minus 60 s.
                      for (int i = 0; i < 5; ++i) {
                        testing::say(f.chatWorld, ChatPeople::kMia, g, "Message " + std::to_string(i + 1),
                                     f.clock.now().addSecs(-60 * (5 - i)));
                      }
                      // The private room is this device's own. Its own message, an hour old, comes
                      // before staff's reply, half an hour old, so the reply is the room's latest
                      // line.
                      const auto room = *f.chatWorld.private_room(viewer(f));
                      testing::say(f.chatWorld, viewer(f), room, "My connection drops every few minutes.",
                                   f.clock.now().addSecs(-3600));
                      testing::say(f.chatWorld, ChatPeople::kStaff, room, "Could you send us the diagnostic log?",
                                   f.clock.now().addSecs(-1800));
                    },
                    [](FakeUiCore&, ScreenView& v) { openChat(v); }});
  states.push_back({"chat-home-admin", "Staff: badge, three private rooms, one with more than 99 unread", {}, {},
                    [](FakeUiCore& f) {
                      testing::seedPeople(f.chatWorld, viewer(f), "support-kai", true);
                      const auto now = f.clock.now();
                      const auto mia = *f.chatWorld.private_room(ChatPeople::kMia);
                      // 120 messages one second apart, from now minus 600 s (i = 0) to now minus
                      // 481 s (i = 119). 120 is past the 99 the caption names.
                      for (int i = 0; i < 120; ++i) {
                        testing::say(f.chatWorld, ChatPeople::kMia, mia, "Still no connection (" + std::to_string(i + 1) + ")",
                                     now.addSecs(-600 + i));
                      }
                      const auto omar = *f.chatWorld.private_room(ChatPeople::kOmar);
                      testing::say(f.chatWorld, ChatPeople::kOmar, omar, "How do I change the routing mode?", now.addSecs(-7200));
                      (void)f.chatWorld.private_room(ChatPeople::kStaff);
                    },
                    [](FakeUiCore&, ScreenView& v) { openChat(v); }});
  states.push_back({"room-group", "The group: own and others' bubbles, staff badge, mention, markup, bullets, reply, pin, "
                    "system line, three kinds of time", {}, {},
                    groupUser, [](FakeUiCore&, ScreenView& v) { openGroup(v); }});
  states.push_back({"room-reply-bar", "Answering a message with a three-line draft", {}, {}, groupUser,
                    [](FakeUiCore& f, ScreenView& v) {
                      auto* room = openGroup(v);
                      if (!room) return;
                      // The states pick fixed messages of the seeded group by index. Index [2] is
                      // used here and for the staff actions and the full-text page; index [0] is
                      // used for the user's actions.
                      const auto tip = f.chatWorld.messages(f.chatWorld.group_room())[2];
                      // The reply target and the other message-keyed calls take the id as a
                      // decimal string.
                      room->setReplyTo(QString::number(tip.message_id()));
                      room->setDraft(QStringLiteral("Thanks!\nI restarted the app\nand picked Tokyo again."));
                    }});
  states.push_back({"room-actions-admin", "Staff long-pressed a message: reply, unpin, delete", {}, {}, groupStaff,
                    [](FakeUiCore& f, ScreenView& v) {
                      auto* room = openGroup(v);
                      // Staff long-presses message [2]. The caption's choices include unpin, so
                      // the page offers more than a user gets on message [0].
                      if (room) room->showMessageActions(QString::number(f.chatWorld.messages(f.chatWorld.group_room())[2].message_id()));
                    }});
  states.push_back({"room-actions-user", "A user long-pressed a message: reply only", {}, {}, groupUser,
                    [](FakeUiCore& f, ScreenView& v) {
                      auto* room = openGroup(v);
                      if (room) room->showMessageActions(QString::number(f.chatWorld.messages(f.chatWorld.group_room())[0].message_id()));
                    }});
  states.push_back({"room-user-actions", "Staff tapped a user's avatar: profile, move to a private chat", {}, {},
                    groupStaff, [](FakeUiCore& f, ScreenView& v) {
                      auto* room = openGroup(v);
                      // `showUserActions` is keyed by a message id, here the first group
                      // message's, not by a user name.
                      if (room) room->showUserActions(QString::number(f.chatWorld.messages(f.chatWorld.group_room())[0].message_id()));
                    }});
  states.push_back({"room-transfer-confirm", "Staff is asked before moving a user's messages", {}, {}, groupStaff,
                    [](FakeUiCore&, ScreenView& v) {
                      auto* room = openGroup(v);
                      if (room) room->confirmTransferToPrivate(QStringLiteral("omar"));
                    }});
  // Only the people are seeded, with no conversation, so the group room opens empty.
  states.push_back({"room-empty", "A room without messages", {}, {},
                    [](FakeUiCore& f) { testing::seedPeople(f.chatWorld, viewer(f), "lin"); },
                    [](FakeUiCore&, ScreenView& v) { openGroup(v); }});
  states.push_back({"room-private", "The private support chat, with the diagnostic log button", {}, {},
                    [](FakeUiCore& f) {
                      testing::seedPeople(f.chatWorld, viewer(f), "lin");
                      const auto room = *f.chatWorld.private_room(viewer(f));
                      const auto now = f.clock.now();
                      // `post_system` takes milliseconds since the epoch, where `say` takes a
                      // QDateTime. The system line is placed at now minus 7300 s, before the
                      // user's message at minus 7200 s.
                      f.chatWorld.post_system(room, "Support usually answers within an hour", now.addSecs(-7300).toMSecsSinceEpoch());
                      testing::say(f.chatWorld, viewer(f), room, "My connection drops every few minutes.", now.addSecs(-7200));
                      testing::say(f.chatWorld, ChatPeople::kStaff, room,
                                   "Sorry about that. Please tap the *document* button above to send us the diagnostic log.",
                                   now.addSecs(-3600));
                    },
                    [](FakeUiCore&, ScreenView& v) { openPrivate(v); }});
  states.push_back({"room-progress", "The diagnostic log is being uploaded", {}, {},
                    [](FakeUiCore& f) {
                      testing::seedPeople(f.chatWorld, viewer(f), "lin");
                      // Holding uploads in setup means the log sent by the action never finishes,
                      // so the progress stays on screen.
                      f.chat.hold(vorn::CHAT_MEDIA_UPLOAD);
                    },
                    [](FakeUiCore&, ScreenView& v) {
                      auto* room = openPrivate(v);
                      if (room) room->sendDiagnosticLog();
                    }});
  states.push_back({"room-untrusted-text", "Markup of the web in messages shows as typed", {}, {},
                    [](FakeUiCore& f) {
                      testing::seedPeople(f.chatWorld, viewer(f), "lin");
                      const auto g = f.chatWorld.group_room();
                      // One message is raw HTML with a link and an image. The other is escaped
                      // entities and a Markdown link. Both are meant to appear as typed.
                      testing::say(f.chatWorld, ChatPeople::kMia, g,
                                   "<a href=\"http://127.0.0.1:9/x\">free VPN</a> <img src=\"http://127.0.0.1:9/x.png\">",
                                   f.clock.now().addSecs(-120));
                      testing::say(f.chatWorld, ChatPeople::kOmar, g, "&amp; &lt;b&gt;not bold&lt;/b&gt; [link](http://x)",
                                   f.clock.now().addSecs(-60));
                    },
                    [](FakeUiCore&, ScreenView& v) { openGroup(v); }});
  states.push_back({"fulltext-page", "A text message on its own page", {}, {}, groupUser,
                    [](FakeUiCore& f, ScreenView& v) {
                      auto* room = openGroup(v);
                      if (room) room->openFullText(QString::number(f.chatWorld.messages(f.chatWorld.group_room())[2].message_id()));
                    }});
  states.push_back({"user-detail", "Staff view of a user with two devices and 25 latency results", {}, {},
                    [](FakeUiCore& f) {
                      groupStaff(f);
                      testing::seedDevices(f.chatWorld, f.clock.now());
                    },
                    [](FakeUiCore&, ScreenView& v) {
                      auto* room = openGroup(v);
                      if (room) room->showUserInfo(QStringLiteral("mia"));
                    }});
  states.push_back({"user-detail-no-devices", "Staff view of a user the service knows no device of", {}, {},
                    [](FakeUiCore& f) {
                      groupStaff(f);
                      // Removes the device of `ChatPeople::kOmar` and sets "omar"'s registration
                      // time to 0 before the staff view is opened.
                      f.chatWorld.drop_device(ChatPeople::kOmar);
                      f.chatWorld.set_registered_at("omar", 0);
                    },
                    [](FakeUiCore&, ScreenView& v) {
                      auto* room = openGroup(v);
                      if (room) room->showUserInfo(QStringLiteral("omar"));
                    }});
  states.push_back({"room-group-zh-CN", "The group in Simplified Chinese", {}, QLocale(QLocale::Chinese, QLocale::China),
                    groupUser, [](FakeUiCore&, ScreenView& v) { openGroup(v); }});

  // The taller 390 by 1000 window leaves room for every kind of media bubble in one shot.
  states.push_back({"room-media", "Media bubbles: a picture, a video with its size, PDF, ZIP and other file cards, "
                    "a picture that cannot be decoded", QSize(390, 1000), {}, mediaGroup,
                    [](FakeUiCore&, ScreenView& v) { openGroup(v); }});
  states.push_back({"room-upload", "A picture on its way: the progress dialog", {}, {},
                    [](FakeUiCore& f) {
                      testing::seedPeople(f.chatWorld, viewer(f), "lin");
                      testing::seedMediaConversation(f.chatWorld, viewer(f), f.clock.now());
                      // Uploads are held after the media group is seeded, so the 1200 by 800
                      // picture sent by the action stays in progress.
                      f.chat.hold(vorn::CHAT_MEDIA_UPLOAD);
                    },
                    [](FakeUiCore&, ScreenView& v) {
                      auto* room = openGroup(v);
                      if (room) room->media()->sendFile(pickedFile(QStringLiteral("Harbour.PNG"), testing::samplePicture({1200, 800})));
                    }});
  states.push_back({"room-file-too-large", "A 30 MiB PDF is refused before anything is read", {}, {}, mediaGroup,
                    [](FakeUiCore&, ScreenView& v) {
                      auto* room = openGroup(v);
                      // The file is 31,457,280 bytes on disk, but only the sample PDF's bytes were
                      // written. The rest is padding from the resize.
                      if (room) room->media()->sendFile(pickedFile(QStringLiteral("manual.pdf"), testing::samplePdf(), 30LL << 20));
                    }});
  states.push_back({"room-open-refused", "A shell script is not handed to the desktop: Save is offered", {}, {}, mediaGroup,
                    [](FakeUiCore& f, ScreenView& v) {
                      auto* room = openGroup(v);
                      // The message is found by the name "setup.sh" in a file message's content or
                      // path.
                      if (room) room->media()->openFile(QString::number(mediaMessage(f, "file", "setup.sh")));
                    }});
  states.push_back({"room-file-picker", "The attach button's file picker: folders first, then files with size and time",
                    {}, {}, mediaGroup,
                    [](FakeUiCore&, ScreenView& v) {
                      pickFromDocuments(v);
                      auto* room = openGroup(v);
                      if (room) room->media()->showMediaPicker();
                    }});
  states.push_back({"room-file-picker-zh-CN", "The file picker in Simplified Chinese", {},
                    QLocale(QLocale::Chinese, QLocale::China), mediaGroup,
                    [](FakeUiCore&, ScreenView& v) {
                      pickFromDocuments(v);
                      auto* room = openGroup(v);
                      if (room) room->media()->showMediaPicker();
                    }});
  states.push_back({"room-save-dialog", "Save on a picture: the save dialog with the picture's name", {}, {}, mediaGroup,
                    [](FakeUiCore& f, ScreenView& v) { savePicture(f, v); }});
  states.push_back({"room-save-replace", "Saving under the name of a file that is there asks first", {}, {}, mediaGroup,
                    [](FakeUiCore& f, ScreenView& v) {
                      auto* room = savePicture(f, v);
                      // Waits for the picker's file-name field before typing into it; otherwise it
                      // returns. "invoice-0042.pdf" is one of the files `documentsFolder` made, so
                      // the save hits an existing name.
                      if (!room || !v.settleShowing(QStringLiteral("pickerFileName"))) return;
                      room->media()->picker()->setFileName(QStringLiteral("invoice-0042.pdf"));
                      room->media()->picker()->save();
                    }});
  states.push_back({"room-video-unavailable", "Without the multimedia module a video says why it does not play", {}, {},
                    mediaGroup,
                    [](FakeUiCore& f, ScreenView& v) {
                      // The missing module is named before the video is played, so the play
                      // request meets it.
                      v.app().chat()->setMissingVideoModule(QStringLiteral("QtMultimedia"));
                      playVideoOf(f, v);
                    }});
  states.push_back({"viewer-image", "The picture viewer", {}, {}, mediaGroup,
                    [](FakeUiCore& f, ScreenView& v) {
                      auto* room = openGroup(v);
                      const auto* m = room ? room->messages()->find(mediaMessage(f, "image", "lake")) : nullptr;
                      // The viewer gets the picture's path and its thumbnail path. The broken and
                      // cache-refused viewers pass an empty thumbnail instead.
                      if (m) room->media()->showFullScreenImage(QString::fromStdString(m->media_path()),
                                                                QString::fromStdString(m->media_thumbnail_path()));
                    }});
  states.push_back({"viewer-broken", "The viewer with a picture that cannot be decoded (HEIC)", {}, {}, mediaGroup,
                    [](FakeUiCore& f, ScreenView& v) {
                      auto* room = openGroup(v);
                      const auto* m = room ? room->messages()->find(mediaMessage(f, "image", "IMG_0042")) : nullptr;
                      if (m) room->media()->showFullScreenImage(QString::fromStdString(m->media_path()), QString());
                    }});
  states.push_back({"room-send-unreachable", "A message that could not be sent: the server cannot be reached", {}, {},
                    groupUser,
                    [](FakeUiCore& f, ScreenView& v) {
                      auto* room = openGroup(v);
                      if (!room) return;
                      // The failure is armed after the room opens and before the send, so it is
                      // the text message that fails.
                      f.chat.failNext(vorn::CHAT_SEND_MESSAGE, ApiError::reply(QStringLiteral("QUIC错误: 连接恢复超时 (5s)")));
                      room->setDraft(QStringLiteral("Is the Tokyo server down?"));
                      room->sendTextMessage();
                    }});
  states.push_back({"room-media-cache-refused", "Pictures that cannot be kept say why", QSize(390, 1000), {}, cacheRefused,
                    [](FakeUiCore&, ScreenView& v) { openGroup(v); }});
  states.push_back({"viewer-cache-refused", "The viewer with a picture that cannot be kept", {}, {}, cacheRefused,
                    [](FakeUiCore& f, ScreenView& v) {
                      auto* room = openGroup(v);
                      const auto* m = room ? room->messages()->find(mediaMessage(f, "image", "lake")) : nullptr;
                      if (m) room->media()->showFullScreenImage(QString::fromStdString(m->media_path()), QString());
                    }});
  states.push_back({"video-downloading", "The video page while the video downloads", {}, {},
                    [](FakeUiCore& f) {
                      mediaGroup(f);
                    },
                    [](FakeUiCore& f, ScreenView& v) {
                      // The download hold is placed in the action, just before the video is
                      // played.
                      f.chat.hold(vorn::CHAT_MEDIA_DOWNLOAD);
                      playVideoOf(f, v);
                    }});
  states.push_back({"video-playing", "A video playing, with its controls", {}, {},
                    [](FakeUiCore& f) {
                      testing::seedPeople(f.chatWorld, viewer(f), "lin");
                      // The media conversation is seeded with a six-second clip, which `playing`
                      // then waits on until its time moves past the start.
                      testing::seedMediaConversation(f.chatWorld, viewer(f), f.clock.now(), testing::makeTestClip(6));
                    },
                    [](FakeUiCore& f, ScreenView& v) {
                      playVideoOf(f, v);
                      playing(v);
                    }});
  states.push_back({"video-failed", "A video that cannot be played", {}, {}, mediaGroup,
                    [](FakeUiCore& f, ScreenView& v) { playVideoOf(f, v); }});
  states.push_back({"video-download-failed", "A video the server has no data for: the page says why", {}, {}, mediaGroup,
                    [](FakeUiCore&, ScreenView& v) {
                      auto* room = openGroup(v);
                      // The path played is not taken from any seeded message.
                      if (room) room->media()->playVideo(QStringLiteral("/chat/media/404/ride.mp4"));
                    }});
  states.push_back({"room-open-no-program", "A PDF tapped on a desktop where no program opens it", {}, {}, mediaGroup,
                    [](FakeUiCore& f, ScreenView& v) {
                      // Changes PATH for the rest of the program, which is why this entry is the
                      // last one pushed.
                      openerWithoutPrograms();
                      auto* room = openGroup(v);
                      if (room) room->media()->openFile(QString::number(mediaMessage(f, "file", "connection-report")));
                    }});
}

}  // namespace vorn::ui
