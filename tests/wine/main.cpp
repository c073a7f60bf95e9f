#include <gtest/gtest.h>

#include "wine/report.h"

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == wine_tests::kReportFlag) return wine_tests::report_process_text(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
