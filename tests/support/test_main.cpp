// Test entry: every unit test runs with its data directory redirected to a fresh
// temporary folder and the real-directory guard armed, so no test can read or
// write a real user's files. Every test also starts with the process-wide cancel
// flag clear (see cancel_flag_listener.h).
#include "tests/support/scratch_config_run.h"

int main(int argc, char** argv) { return testing_support::run_tests_in_scratch_config(argc, argv, "teqo_test_"); }
