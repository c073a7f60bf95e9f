// The capture and encoder self-tests: console modes that let a technician check, on the machine and
// without a viewer, how desktop capture behaves and whether capture, colour conversion and H.264
// encoding together give a valid stream. Both print their report line by line as they go.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/result.h"
#include "platform/pipeline.h"

namespace app {

// Receives one report line (without its newline).
using ReportLine = std::function<void(const std::string& line)>;

inline constexpr std::chrono::seconds kCaptureTestLength{5};
inline constexpr std::chrono::milliseconds kCaptureTestWait{100};
inline constexpr std::chrono::seconds kEncodeTestLength{8};
inline constexpr std::chrono::milliseconds kEncodeTestWait{33};

// Both run over the given backend (its capture platform, converter, encoder platform and clock: every
// time measured comes from that clock) and write the report through `print`.
common::Status run_capture_test(const platform::windows::Backend& backend, const ReportLine& print);
common::Status run_encode_test(const platform::windows::Backend& backend, const ReportLine& print);

// The system backend, reporting on standard output.
common::Status run_capture_test();
common::Status run_encode_test();

}  // namespace app
