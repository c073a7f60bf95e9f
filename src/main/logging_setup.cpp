#include "main/logging_setup.h"

#include <cstdio>
#include <filesystem>

#include "common/console.h"
#include "common/log.h"
#include "common/text.h"
#include "common/wide.h"
#include "service/log_dir.h"

namespace app {

bool console_colour_from_env() {
  auto value = common::env_unicode("NO_COLOR");
  return !value || value->empty();
}

void init_console_logging() {
  // The console is readied even when NO_COLOR is set: the reports' box drawing needs UTF-8 as well.
  const bool escapes_obeyed = common::prepare_console_output();
  auto sink = std::make_shared<common::logging::StreamSink>(stdout, escapes_obeyed && console_colour_from_env());
  common::logging::install(common::logging::Filter::from_env(), std::move(sink));
}

void init_file_logging(const std::string& role) {
  auto dir = service::log_dir();
  if (!dir) return;
  std::filesystem::path file = *dir / common::path_from_utf8(role + ".log");
  std::FILE* stream = service::open_log_file(file);
  if (stream == nullptr) return;
  auto sink = std::make_shared<common::logging::StreamSink>(stream, false, true);
  common::logging::install(common::logging::Filter::from_env(), std::move(sink));
}

}  // namespace app
