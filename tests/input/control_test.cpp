/*
 * Checks how a control frame's JSON text becomes a typed input::Control, and how such a record is
 * rendered as text. Both tables go through decode(), which parses the frame and hands the value to
 * the decoder, so a row can fail in either step and looks the same to the test. One parameterised
 * suite compares the whole decoded record, the other looks for a fragment of the error text. The
 * tests share no state and need no order.
 */
#include <ostream>

#include <gtest/gtest.h>

#include "common/json.h"
#include "input/control.h"

namespace {

using input::Control;
using input::Key;
using input::Modifiers;

// Parses the way the control channel does (a repeated member name refused) and decodes.
common::Result<Control> decode(std::string_view text) {
  auto value = common::json::parse(text, common::json::Duplicates::Refuse);
  // A parser refusal leaves here before the decoder runs; the row with two x members gets its
  // "duplicate field" text this way.
  if (!value) return std::move(value).error();
  return input::deserialize_control(*value);
}

// One accepted frame and the record it must give. Comparing the whole variant also catches a frame
// decoded as the wrong message type with the same numbers.
struct Decodes {
  const char* text;
  Control expected;
};

// Test names show the frame text with its quotes dropped, so that they stay readable and stable.
std::string label(const char* text) {
  std::string out;
  for (const char* c = text; *c; ++c)
    if (*c != '"') out += *c;
  return out;
}
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints. Without it a failing row would be shown as raw bytes, pointer value included.
void PrintTo(const Decodes& d, std::ostream* os) { *os << label(d.text); }

class ControlDecodes : public testing::TestWithParam<Decodes> {};

TEST_P(ControlDecodes, ToTheExpectedRecord) {
  auto got = decode(GetParam().text);
  // Has to be an ASSERT: a refused frame holds no Control, and the next line dereferences the
  // result.
  ASSERT_TRUE(got) << GetParam().text << ": " << got.error().to_string();
  EXPECT_EQ(*got, GetParam().expected) << input::to_string(*got);
}

// Members may come in any order, unknown ones are ignored, and numbers may be written as integers
// or with an exponent: -2.5e1 decodes to -25. Positions outside 0..1 pass unchanged, as 7 does.
// Modifiers are listed as shift, ctrl, alt, meta, and an absent one is false, so {"ctrl":true}
// gives {false, true, false, false}.
INSTANTIATE_TEST_SUITE_P(
    Valid, ControlDecodes,
    testing::Values(
        Decodes{R"({"t":"m","x":0.5,"y":0.5})", input::MouseMove{0.5, 0.5}},
        Decodes{R"({"t":"m","x":1,"y":0})", input::MouseMove{1, 0}},
        Decodes{R"({"y":-2.5e1,"x":7,"t":"m","extra":[1]})", input::MouseMove{7, -25}},
        Decodes{R"({"t":"d","b":7,"x":0,"y":0})", input::MouseDown{7, 0, 0}},
        Decodes{R"({"t":"u","b":255,"x":0.25,"y":1})", input::MouseUp{255, 0.25, 1}},
        Decodes{R"({"t":"w","dx":-0.5,"dy":3,"x":0.1,"y":0.9})", input::Wheel{-0.5, 3, 0.1, 0.9}},
        Decodes{R"({"t":"k","c":"KeyA","d":1})", Key{"KeyA", 1, std::nullopt}},
        Decodes{R"({"t":"k","c":"KeyA","d":1,"mod":null})", Key{"KeyA", 1, std::nullopt}},
        Decodes{R"({"t":"k","c":"KeyA","d":0,"mod":{"ctrl":true}})",
                Key{"KeyA", 0, Modifiers{false, true, false, false}}},
        Decodes{R"({"t":"k","c":"F13","d":200,"mod_":{"shift":true,"meta":true,"x":1}})",
                Key{"F13", 200, Modifiers{true, false, false, true}}},
        // "mod" wins over "mod_", also when it is null.
        Decodes{R"({"t":"k","c":"KeyB","d":1,"mod_":{"alt":true},"mod":{"shift":true}})",
                Key{"KeyB", 1, Modifiers{true, false, false, false}}},
        Decodes{R"({"t":"k","c":"KeyB","d":1,"mod_":{"alt":true},"mod":null})",
                Key{"KeyB", 1, std::nullopt}}));

struct Refuses {
  const char* text;
  const char* message;  // a part of the error text
};

void PrintTo(const Refuses& r, std::ostream* os) { *os << label(r.text); }

class ControlRefuses : public testing::TestWithParam<Refuses> {};

TEST_P(ControlRefuses, WithATextNamingTheProblem) {
  auto got = decode(GetParam().text);
  ASSERT_FALSE(got) << GetParam().text << " gave " << input::to_string(*got);
  // Only a fragment is searched for, so the wording around it can change without breaking a row.
  EXPECT_NE(got.error().to_string().find(GetParam().message), std::string::npos)
      << GetParam().text << ": " << got.error().to_string();
}

// Integer fields accept 0 to 255, so 256 and -1 are out of range, while 1.0, true and "0" are not
// integers at all. A null "mod" counts as absent, yet a null inside it is refused. A bad "mod" is
// an error even beside a valid "mod_".
INSTANTIATE_TEST_SUITE_P(
    Invalid, ControlRefuses,
    testing::Values(
        Refuses{R"({"t":"d","x":0.1,"y":0.1})", "missing field `b`"},
        Refuses{R"({"t":"d","b":1.0,"x":0,"y":0})", "expected an integer for field `b`"},
        Refuses{R"({"t":"d","b":256,"x":0,"y":0})", "out of range for field `b`"},
        Refuses{R"({"t":"u","b":-1,"x":0,"y":0})", "out of range for field `b`"},
        Refuses{R"({"t":"d","b":true,"x":0,"y":0})", "expected an integer for field `b`"},
        Refuses{R"({"t":"d","b":"0","x":0,"y":0})", "expected an integer for field `b`"},
        Refuses{R"({"t":"k","c":"KeyA","d":true})", "expected an integer for field `d`"},
        Refuses{R"({"t":"k","c":"KeyA","d":256})", "out of range for field `d`"},
        Refuses{R"({"t":"k","c":7,"d":1})", "expected a string for field `c`"},
        Refuses{R"({"t":"k","d":1})", "missing field `c`"},
        Refuses{R"({"t":"w","dx":0,"dy":3})", "missing field `x`"},
        Refuses{R"({"t":"m","x":"0.5","y":0.5})", "expected a number for field `x`"},
        Refuses{R"({"t":"m","x":0.5,"y":null})", "expected a number for field `y`"},
        Refuses{R"({"x":0.5,"y":0.5})", "missing field `t`"},
        Refuses{R"({"t":1,"x":0.5,"y":0.5})", "expected a string for field `t`"},
        Refuses{R"({"t":"M","x":0.5,"y":0.5})", "expected one of `m`, `d`, `u`, `w`, `k`"},
        Refuses{R"({"t":"zz"})", "unknown variant"},
        Refuses{R"({"t":"m","x":0.5,"x":0.6,"y":0.5})", "duplicate field `x`"},
        Refuses{R"({"t":"k","c":"KeyA","d":1,"mod":{"ctrl":1}})", "expected a boolean for field `ctrl`"},
        Refuses{R"({"t":"k","c":"KeyA","d":1,"mod":{"ctrl":null}})", "field `ctrl`"},
        Refuses{R"({"t":"k","c":"KeyA","d":1,"mod":true})", "expected a map for field `mod`"},
        Refuses{R"({"t":"k","c":"KeyA","d":1,"mod":{"alt":"yes"},"mod_":{}})", "field `alt`"},
        Refuses{R"([{"t":"m","x":0,"y":0}])", "expected an input message object"},
        Refuses{R"("m")", "expected an input message object"}));

// The unknown tag comes from the sender, so the error must not repeat it.
TEST(ControlDecoder, ErrorTextNeverQuotesTheViewersStrings) {
  auto got = decode(R"({"t":"secret-tag-hunter2"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string().find("hunter2"), std::string::npos);
}

// Whole numbers print without a decimal point, as in x: 0.5, y: 1, and absent modifiers print as
// None.
TEST(ControlRendering, NamesTheVariantAndItsFieldsInOrder) {
  EXPECT_EQ(input::to_string(Control(input::MouseDown{2, 0.5, 1})), "MouseDown { b: 2, x: 0.5, y: 1 }");
  EXPECT_EQ(input::to_string(Control(input::Wheel{0, -3, 0.25, 0.75})),
            "Wheel { dx: 0, dy: -3, x: 0.25, y: 0.75 }");
  EXPECT_EQ(input::to_string(Control(Key{"KeyA", 1, std::nullopt})),
            "Key { c: \"KeyA\", d: 1, mod_: None }");
  EXPECT_EQ(input::to_string(Control(Key{"ShiftLeft", 0, Modifiers{true, false, true, false}})),
            "Key { c: \"ShiftLeft\", d: 0, mod_: Modifiers { shift: true, ctrl: false, alt: true, "
            "meta: false } }");
}

}  // namespace
