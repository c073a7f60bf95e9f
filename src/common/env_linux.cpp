/*
 * Looks variables up with getenv, so an unset name gives nothing while a set but empty one gives
 * an empty string.
 */
#include <cstdlib>

#include "common/text.h"

namespace common {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_unicode(const char* name) {
  auto v = env(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace common
