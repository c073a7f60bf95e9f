/*
 * Runs the program in the role its first argument names, or runs the tests when no role matches;
 * roles are checked first, so GoogleTest never sees their flags.
 */
#include <gtest/gtest.h>

#include "wine/console_child.h"
#include "wine/report.h"
#include "wine/service_roles.h"

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == wine_tests::kReportFlag) return wine_tests::report_process_text(argc, argv);
  if (argc > 2 && argv[1] == wine_tests::kConsoleChildFlag) return wine_tests::console_child(argv[2]);
  if (argc > 1 && argv[1] == wine_tests::kServiceFlag) return wine_tests::run_as_service();
  if (argc > 1 && argv[1] == wine_tests::kSessionWorkerFlag) return wine_tests::run_as_session_worker();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
