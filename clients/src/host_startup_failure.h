// The host's start-up failures (before the UI could start: no usable runtime directory, no
// single-instance lock, ...) as reasons the start-up notice says in the user's language.
#pragma once

#include <QString>

#include "vorn_vpn_kit/src/utils/reason.h"

struct VornStartupFailure;

namespace vorn::ui {

struct HostStartupFailure {
  QString what;     // vorn::channels::kStartupFailure*
  QString path;     // the file or folder at fault, or empty
  QString refusal;  // "notADirectory", "otherOwner", "openToOthers", "directoryNotSocket", ..., or empty
  int errorNumber = 0;
  QString log;      // the host's English words

  static HostStartupFailure from(const VornStartupFailure& given);
};

// What failed, with the cause: the folder's refusal, the system's error on the path, or
// (where neither is known) the host's own words.
Reason hostStartupReason(const HostStartupFailure& failure);

}  // namespace vorn::ui
