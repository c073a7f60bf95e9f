// One system line on its way to a window (the chat window's notices), with what to do once the
// window has shown it: a sender that hands lines on only once the last one was shown keeps at most
// one waiting, however fast it makes them.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace common {

struct WindowLine {
  std::string text;
  // Runs once the window's page has shown the line (on the thread the page reports on); not at all
  // when it never is.
  std::function<void()> shown;

  WindowLine() = default;
  // A line nobody waits for, as most are: `notices.send("Chat available")`.
  WindowLine(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  WindowLine(const char* t) : text(t) {}              // NOLINT(google-explicit-constructor)
  WindowLine(std::string t, std::function<void()> s) : text(std::move(t)), shown(std::move(s)) {}
};

}  // namespace common
