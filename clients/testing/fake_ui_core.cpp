/*
 * Constructs the fake core; core_ is declared last, so every fake it receives already exists.
 */
#include "testing/fake_ui_core.h"

namespace vorn::ui::testing {

FakeUiCore::FakeUiCore(const QLocale& locale)
    : tr(locale),
      names(locale),
      core_{vpn, api, user, storage, updates, platform, log, clock, generator, tr, names, chat, diagnostics} {}

}  // namespace vorn::ui::testing
