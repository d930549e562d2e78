/*
 * Creates the test PKI and its standard certificate set into static members once per test suite,
 * for PkiTest's pki() and certs() accessors to read, and resets both when the suite ends.
 */
#include "support/fixtures.h"

namespace vorn::peers::testing {

std::optional<TestPki> PkiTest::pki_;
std::optional<StandardCerts> PkiTest::certs_;

void PkiTest::SetUpTestSuite() {
  if (pki_) return;
  auto pki = TestPki::create();
  ASSERT_TRUE(pki) << pki.error();
  pki_.emplace(std::move(*pki));
  auto certs = pki_->standard();
  ASSERT_TRUE(certs) << certs.error();
  certs_ = *certs;
}

void PkiTest::TearDownTestSuite() {
  certs_.reset();
  pki_.reset();
}

}  // namespace vorn::peers::testing
