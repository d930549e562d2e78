// The UI core as the screens reach it: one object of interfaces that the core's objects
// implement (or that adapters put in front of them) and that tests and the screenshot
// program fill with fakes.
#pragma once

namespace vorn::ui {

class ApiFacade;
class ChatApi;
class Clock;
class ConfigGenerator;
class DiagnosticSource;
class NodeNameLocalizer;
class PlatformBridge;
class SettingsStore;
class Tr;
class UiLog;
class UpdateService;
class UserState;
class VpnControl;

struct UiCore {
  VpnControl& vpn;
  ApiFacade& api;
  UserState& user;
  SettingsStore& storage;
  UpdateService& updates;
  PlatformBridge& platform;
  UiLog& log;
  Clock& clock;
  ConfigGenerator& generator;
  Tr& tr;
  const NodeNameLocalizer& names;
  // The support chat's calls and what it uploads as the diagnostic log.
  ChatApi& chat;
  DiagnosticSource& diagnostics;
};

}  // namespace vorn::ui
