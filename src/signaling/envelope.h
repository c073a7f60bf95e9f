// The envelope around every signaling frame, in both directions.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace signaling {

using Json = common::json::Json;

// One signaling frame. `data` null means "no data": the wire form then has no "data" key at all.
struct Envelope {
  std::string type;
  Json data;
};

// Compact JSON text of an envelope: {"type":…} or {"type":…,"data":…}. Fails when a string in the data
// is not valid UTF-8.
common::Result<std::string> encode_envelope(std::string_view type, const Json& data = Json());

// The type of an envelope that encode_envelope wrote (its text starts {"type":"…"); empty for any
// other text.
std::string_view encoded_type(std::string_view text);

// Reads one inbound frame: exactly one JSON object (white space around it only), "type" a string,
// "data" absent or any value; "type" or "data" given twice, a zero byte anywhere, or nesting deeper
// than common::json::kMaxDepth, is refused. Other top-level keys are ignored;
// inside "data" a repeated key keeps its last value. Error texts never quote the frame.
common::Result<Envelope> decode_envelope(std::string_view text);

// The frame text as it may appear in a log line: the value of every "password", "device_secret",
// "secret" and "credential" member replaced by "***" (also in text that is not valid JSON), then cut
// to at most 256 bytes on a character boundary.
std::string frame_for_log(std::string_view text);

}  // namespace signaling
