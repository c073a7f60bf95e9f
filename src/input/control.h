// The viewer's mouse and keyboard messages on the "control" channel, and their strict decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"
#include "common/result.h"

namespace input {

// Modifier flags a key message may carry. The injector does not use them: modifier keys arrive as
// their own key messages ("ShiftLeft", "ControlRight", ...).
struct Modifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// Positions are fractions of the capture region (0 = left/top edge, 1 = right/bottom edge).
struct MouseMove {  // "m"
  double x = 0;
  double y = 0;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseDown {  // "d"; b: 0 left, 1 middle, 2 right, anything else is ignored by the injector
  uint8_t b = 0;
  double x = 0;
  double y = 0;
  friend bool operator==(const MouseDown&, const MouseDown&) = default;
};
struct MouseUp {  // "u"
  uint8_t b = 0;
  double x = 0;
  double y = 0;
  friend bool operator==(const MouseUp&, const MouseUp&) = default;
};
struct Wheel {  // "w"
  double dx = 0;
  double dy = 0;
  double x = 0;
  double y = 0;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Key {  // "k"; c is the DOM KeyboardEvent.code, d = 1 is a press and any other value a release
  std::string c;
  uint8_t d = 0;
  std::optional<Modifiers> mod_;
  friend bool operator==(const Key&, const Key&) = default;
};

using Control = std::variant<MouseMove, MouseDown, MouseUp, Wheel, Key>;

// Decodes one already parsed JSON value. The tag is the member "t" ("m", "d", "u", "w", "k"); unknown
// members are ignored; modifiers are read from "mod", else from "mod_" (the session renames "mod" to
// "mod_" before it calls this). A repeated member name cannot be seen in a parsed value: callers parse
// with common::json::Duplicates::Refuse so that such a frame never gets here. Error texts never quote
// the input's strings.
common::Result<Control> deserialize_control(const common::json::Json& value);

// The log rendering: the variant's name, then its fields with their values in declaration order.
std::string to_string(const Modifiers& modifiers);
std::string to_string(const Control& control);

}  // namespace input
