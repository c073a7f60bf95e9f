// The disclosure toast: a short-lived topmost notice that a viewer has connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace toast {

inline constexpr const char* kLogTarget = "velkarion_connect_agent::toast";
inline constexpr const char* kToastTitle = "Remote Support Connected";
inline constexpr const char* kWindowClass = "VelkarionToast";
inline constexpr int kToastWidth = 360;
inline constexpr int kToastHeight = 108;
inline constexpr std::chrono::milliseconds kToastLifetime{9000};

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kBackground{22, 27, 34};
inline constexpr Rgb kAccent{47, 129, 247};
inline constexpr Rgb kTitleColour{230, 237, 243};
inline constexpr Rgb kBodyColour{139, 148, 158};

// The role each label keeps as its own data.
inline constexpr std::intptr_t kAccentRole = 1;
inline constexpr std::intptr_t kTitleRole = 2;
inline constexpr std::intptr_t kBodyRole = 3;

enum class Brush { Background, Accent };
struct LabelColours {
  Rgb text;
  Rgb background;
  Brush brush;
  bool operator==(const LabelColours&) const = default;
};

// How a label of `role` is painted; nothing (the window answers 0) once the toast's own data is gone.
std::optional<LabelColours> label_colours(bool toast_has_data, std::intptr_t role);

// 16 pixels from the right edge: screen - 376, 0 on a narrower screen.
int toast_x(int screen_width);

// The body of the thread "velkarion-toast"; shows the notice and returns when it has closed itself
// after `lifetime`. A toast that cannot be shown is logged as WARN "could not open the disclosure
// toast" and the thread ends.
void toast_thread(std::string title, std::string body);
void toast_thread(std::string title, std::string body, std::chrono::milliseconds lifetime);

namespace detail {
// The platform half of toast_thread (the thread is already named).
void run_toast(const std::string& title, const std::string& body, std::chrono::milliseconds lifetime);
}  // namespace detail

}  // namespace toast
