// The software-update controller of the instance that stays. The update check itself is the
// UI's; this stand-in only marks that the updater was started, once, and reaches no network.
#pragma once

namespace vorn::host {

class UpdaterController {
 public:
  void start();
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

}  // namespace vorn::host
