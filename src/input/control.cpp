#include "input/control.h"

#include <fmt/format.h>

namespace input {

namespace {

using common::json::Json;
using common::json::required;

common::Result<std::optional<Modifiers>> read_modifiers(const Json& object) {
  // "mod" wins over "mod_" when both are present.
  const char* key = "mod";
  auto it = object.find(key);
  if (it == object.end()) {
    key = "mod_";
    it = object.find(key);
  }
  if (it == object.end() || it->is_null()) return std::optional<Modifiers>();
  if (!it->is_object())
    return common::make_error("invalid type: {}, expected a map for field `{}`",
                              common::json::type_name(*it), key);
  Modifiers m;
  auto flag = [&](const char* name, bool& out) -> common::Status {
    auto v = common::json::defaulted<bool>(*it, name, false);
    if (!v) return std::move(v).error().context(fmt::format("in field `{}`", key));
    out = *v;
    return common::ok();
  };
  VCA_TRY_STATUS(flag("shift", m.shift));
  VCA_TRY_STATUS(flag("ctrl", m.ctrl));
  VCA_TRY_STATUS(flag("alt", m.alt));
  VCA_TRY_STATUS(flag("meta", m.meta));
  return std::optional<Modifiers>(m);
}

#define VCA_READ(var, type, key)                      \
  auto var = required<type>(value, key);              \
  if (!var) return std::move(var).error()

template <typename Button>
common::Result<Control> read_button(const Json& value) {
  VCA_READ(b, uint8_t, "b");
  VCA_READ(x, double, "x");
  VCA_READ(y, double, "y");
  return Control(Button{*b, *x, *y});
}

}  // namespace

common::Result<Control> deserialize_control(const Json& value) {
  if (!value.is_object())
    return common::make_error("invalid type: {}, expected an input message object",
                              common::json::type_name(value));
  VCA_READ(tag, std::string, "t");
  if (*tag == "m") {
    VCA_READ(x, double, "x");
    VCA_READ(y, double, "y");
    return Control(MouseMove{*x, *y});
  }
  if (*tag == "d") return read_button<MouseDown>(value);
  if (*tag == "u") return read_button<MouseUp>(value);
  if (*tag == "w") {
    VCA_READ(dx, double, "dx");
    VCA_READ(dy, double, "dy");
    VCA_READ(x, double, "x");
    VCA_READ(y, double, "y");
    return Control(Wheel{*dx, *dy, *x, *y});
  }
  if (*tag == "k") {
    VCA_READ(c, std::string, "c");
    VCA_READ(d, uint8_t, "d");
    auto mod = read_modifiers(value);
    if (!mod) return std::move(mod).error();
    return Control(Key{std::move(*c), *d, *mod});
  }
  // The tag itself is not quoted: a frame's text is the viewer's and stays out of error texts.
  return common::make_error("unknown variant, expected one of `m`, `d`, `u`, `w`, `k`");
}

#undef VCA_READ

std::string to_string(const Modifiers& m) {
  return fmt::format("Modifiers {{ shift: {}, ctrl: {}, alt: {}, meta: {} }}", m.shift, m.ctrl,
                     m.alt, m.meta);
}

std::string to_string(const Control& control) {
  struct Render {
    std::string operator()(const MouseMove& m) const {
      return fmt::format("MouseMove {{ x: {}, y: {} }}", m.x, m.y);
    }
    std::string operator()(const MouseDown& m) const {
      return fmt::format("MouseDown {{ b: {}, x: {}, y: {} }}", m.b, m.x, m.y);
    }
    std::string operator()(const MouseUp& m) const {
      return fmt::format("MouseUp {{ b: {}, x: {}, y: {} }}", m.b, m.x, m.y);
    }
    std::string operator()(const Wheel& w) const {
      return fmt::format("Wheel {{ dx: {}, dy: {}, x: {}, y: {} }}", w.dx, w.dy, w.x, w.y);
    }
    std::string operator()(const Key& k) const {
      return fmt::format("Key {{ c: {:?}, d: {}, mod_: {} }}", k.c, k.d,
                         k.mod_ ? to_string(*k.mod_) : std::string("None"));
    }
  };
  return std::visit(Render{}, control);
}

}  // namespace input
