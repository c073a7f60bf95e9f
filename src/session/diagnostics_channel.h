// The "diagnostics" data channel: the viewer asks for one report with {"t":"dx","id":...,"cmd":...};
// the agent answers with one "dxp" progress message, runs the command and sends its result text (the
// report, or the error text) in "dxr" pieces of at most 16,384 bytes, each carrying the request's id.
// The channel keeps nothing between requests.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "diagnostics/command.h"
#include "session/data_channel_seam.h"
#include "webrtc/peer_connection.h"

namespace session {

// Runs one command to its result text; an error holds the text the technician is shown. The shipped
// agent passes diagnostics::run_command; tests pass fakes.
using RunDiagnostics =
    std::function<boost::asio::awaitable<common::Result<std::string>>(diagnostics::DiagnosticsCommand)>;

inline constexpr std::size_t kDiagnosticsPieceBytes = 16384;

struct DiagnosticsRequest {
  std::string id;
  diagnostics::DiagnosticsCommand command = diagnostics::DiagnosticsCommand::Inventory;
};

// The request in a message text: "t" exactly "dx", "id" a string, "cmd" a wire name as a string or
// an object whose one member is a wire name with the value null; other members are ignored. Nothing
// for any other text.
std::optional<DiagnosticsRequest> decode_diagnostics_request(std::string_view text);

// {"t":"dxp","id":...,"message":"running, expect up to {N}s"}.
std::string progress_message(const DiagnosticsRequest& request);
// {"t":"dxr","id":...,"seq":...,"total":...,"ok":...,"payload":...}.
std::string chunk_message(const std::string& id, std::size_t seq, std::size_t total, bool ok,
                          std::string_view payload);

// The text cut into pieces of at most `limit` bytes, never inside a character (a byte that does not
// belong to a well-formed sequence counts as a character of its own). An empty text is one empty piece.
std::vector<std::string_view> cut_into_pieces(std::string_view text, std::size_t limit = kDiagnosticsPieceBytes);

// Handles one message of the viewer (text and binary alike) from the start to the last piece or the
// first send that fails; its only outputs are messages and log lines. It awaits the command, so the
// channel's next message waits for it; the command's blocking work runs on the blocking pool.
boost::asio::awaitable<void> handle_diagnostics_message(SendText send, RunDiagnostics run,
                                                        webrtc::DataChannelMessage message);

// The channel's message callback: each message gets an operation of its own, which the stack runs to
// its end before it hands over the next.
boost::asio::awaitable<void> on_diagnostics_message(SendText send, RunDiagnostics run,
                                                    webrtc::DataChannelMessage message);

// The channel's open callback: DEBUG "diagnostics channel open".
boost::asio::awaitable<void> on_diagnostics_open();

// Installs the message callback and then the open callback on the "diagnostics" channel.
void install_diagnostics(const webrtc::DataChannel& channel, RunDiagnostics run);

}  // namespace session
