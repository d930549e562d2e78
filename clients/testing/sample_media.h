// Pictures, documents and a conversation of media messages that tests and screenshots share:
// everything is made in memory (a painted landscape, a small PDF, an empty ZIP), so no file
// of the machine is needed.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSize>
#include <QString>
#include <string>

#include "vorn/peers/chat_world.h"

namespace vorn::ui::testing {

// A painted landscape (sky, sun, hills) in the given format ("PNG", "JPG", "BMP").
QByteArray samplePicture(QSize size, const char* format = "PNG");
// A one-page PDF with a line of text.
QByteArray samplePdf();
// An empty ZIP archive.
QByteArray sampleZip();

struct MediaConversation {
  std::int64_t picture = 0;
  std::int64_t video = 0;
  std::int64_t pdf = 0;
  std::int64_t zip = 0;
  std::int64_t other = 0;
  std::int64_t broken = 0;
};

// In the group: a picture with its thumbnail, a video with a thumbnail and its size, PDF,
// ZIP and other file cards, and a picture whose bytes decode as nothing. `videoBytes` empty:
// a few bytes that are no video.
MediaConversation seedMediaConversation(vorn::peers::ChatWorld& world, const std::string& viewerDevice,
                                        const QDateTime& now, const QByteArray& videoBytes = {});

// A media message as `device`: content and paths as the chat's send would fill them.
vorn::ChatMessageItem sayMedia(vorn::peers::ChatWorld& world, const std::string& device, std::int64_t room,
                               const std::string& type, const std::string& content, const std::string& mediaPath,
                               const std::string& thumbnailPath, const QDateTime& at);

}  // namespace vorn::ui::testing

namespace vorn::ui::testing {

// A short H.264 clip (a test pattern with a running counter) made by ffmpeg; empty when
// ffmpeg is missing or fails.
QByteArray makeTestClip(int seconds = 4, QSize size = QSize(640, 360));

}  // namespace vorn::ui::testing
