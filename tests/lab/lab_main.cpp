// Entry of the lab test binary. Before anything can start a thread, the
// process takes a private mount namespace (lab::prepare_process), so tests can
// join a lab namespace with lab::enter and see its interfaces under /sys
// without touching the machine's mounts. As in every test binary, the data
// directory points at a fresh temporary folder and the real-directory guard is
// armed, so no test reads or writes a real user's files, and every test starts
// with the process-wide cancel flag clear.
#include <cstdio>
#include <string>

#include "tests/lab/lab_support.h"
#include "tests/support/scratch_config_run.h"

int main(int argc, char** argv) {
  // The labs of this test run get names of their own (a lab brought up by hand
  // with the same instance number is never touched).
  lineest::lab::begin_own_run();
  // A lab instance that cannot exist, or a pool with no lab free, is a mistake
  // of the caller: refuse it rather than skip every test.
  if (auto why = lineest::lab::claim_pooled_instance()) {
    std::fprintf(stderr, "lab tests: %s\n", why->c_str());
    return 2;
  }
  if (auto why = lineest::lab::instance_error()) {
    std::fprintf(stderr, "lab tests: %s\n", why->c_str());
    return 2;
  }
  // Failure (not root) is remembered; lab tests then skip with the reason.
  std::string why;
  (void)lineest::lab::prepare_process(&why);

  const int rc = testing_support::run_tests_in_scratch_config(argc, argv, "teqo_lab_test_");
  lineest::lab::end_own_run();
  return rc;
}
