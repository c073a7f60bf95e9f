#include "transfer/service.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode_case.h"

namespace transfer::service {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

asio::awaitable<void> on_open() {
  VCA_DEBUG(kTarget, "transfer channel open");
  co_return;
}

// Holds the line only: the channel's handlers must not keep the channel itself alive.
asio::awaitable<void> closed(std::shared_ptr<GetLine> gets) {
  gets->drop_waiting();
  co_return;
}

std::string sending_name(const fs::path& path) {
  fs::path last = path.filename();
  if (last.empty() || last == "." || last == "..") return "file";
  return path_to_utf8(last);
}

// The system's calls take a path up to its first NUL: a path holding one would name another file.
bool holds_nul(std::string_view path_text) { return path_text.find('\0') != std::string_view::npos; }

}  // namespace

void start(const webrtc::DataChannel& channel) {
  State state{std::make_shared<DataChannelTransfer>(channel)};
  // Plain lambdas that hand over to named coroutines (see the coroutine notes of common/runtime.h).
  // A put's binary frames are its bytes, not requests: they never wait for the way out.
  channel.on_message([state](webrtc::DataChannelMessage frame) { return handle_message(state, std::move(frame)); },
                     webrtc::IncomingPace::TextRequestsWaitForAnswers);
  channel.on_close([gets = state.gets] { return closed(gets); });
  channel.on_open([] { return on_open(); });
}


bool send_reply(const TransferChannel& channel, const TransferReply& reply) {
  std::string text = reply.serialize();
  if (!webrtc::fits_in_message(kLabel, text.size())) {
    const std::string& id = std::visit([](const auto& kind) -> const std::string& { return kind.id; }, reply.kind);
    std::string reason = fmt::format("the answer is too large to send ({} bytes)", text.size());
    text = TransferReply{TransferReply::Err{id, reason}}.serialize();
    // An id that alone fills a message cannot come back; the viewer still learns that a request failed.
    if (text.size() > webrtc::kMaxMessageSize) text = TransferReply{TransferReply::Err{"", std::move(reason)}}.serialize();
    (void)channel.send_text(text);
    return false;
  }
  if (const auto* progress = std::get_if<TransferReply::Progress>(&reply.kind))
    return channel.set_progress(progress->id, std::move(text)).has_value();
  return channel.send_text(text).has_value();
}

void report_failure(const TransferChannel& channel, const std::string& id, std::string reason) {
  VCA_WARN(kTarget, "transfer failed", {"id", id}, {"reason", reason});
  send_reply(channel, TransferReply{TransferReply::Err{id, std::move(reason)}});
}

asio::awaitable<void> handle_message(State state, webrtc::DataChannelMessage frame) {
  const TransferChannel& channel = *state.channel;
  if (!frame.is_string) {
    if (auto reply = receive_chunk(*state.files, *state.current, frame.data)) send_reply(channel, *reply);
    co_return;
  }
  if (!common::is_valid_utf8(frame.text())) co_return;
  auto request = Request::deserialize(frame.text());
  if (!request) {
    VCA_DEBUG(kTarget, "ignoring an unrecognised transfer message");
    co_return;
  }
  if (auto* put = std::get_if<Request::Put>(&request->kind)) {
    if (auto reply = put_file(*state.files, *state.current, *put)) send_reply(channel, *reply);
  } else if (auto* done = std::get_if<Request::Done>(&request->kind)) {
    send_reply(channel, done_file(*state.files, *state.current, done->id));
  } else if (auto* cancel = std::get_if<Request::Cancel>(&request->kind)) {
    cancel_file(*state.files, *state.current, cancel->id);
  } else if (auto* get = std::get_if<Request::Get>(&request->kind)) {
    VCA_INFO(kTarget, "viewer is retrieving a file", {"id", get->id}, {"path", get->path});
    // The get runs beside the frames that follow it, so a put the viewer sends meanwhile is written as
    // it arrives, and a second get waits its turn in the line rather than here. What waits is held for
    // the viewer: past the bound the channel drops it, and the session ends.
    webrtc::HeldBytes held = channel.hold(webrtc::held_cost(frame.data.size()));
    if (!held) co_return;
    if (state.gets->add(PendingGet{get->id, get->path, std::move(held)})) {
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, run_gets(state), asio::detached);
    }
  } else if (auto* list = std::get_if<Request::List>(&request->kind)) {
    VCA_INFO(kTarget, "viewer is listing a directory", {"id", list->id}, {"path", list->path});
    send_reply(channel, list_directory(list->id, list->path));
  }
}

bool GetLine::add(PendingGet get) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(get));
  return !std::exchange(running_, true);
}

std::optional<PendingGet> GetLine::next() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    running_ = false;
    return std::nullopt;
  }
  PendingGet get = std::move(waiting_.front());
  waiting_.pop_front();
  return get;
}

void GetLine::drop_waiting() {
  std::deque<PendingGet> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(waiting_);
}

asio::awaitable<void> run_gets(State state) {
  while (auto get = state.gets->next()) {
    // Its turn: from now on what it holds is its frames, one at a time in the channel's queue.
    get->held.reset();
    co_await send_file(*state.channel, std::move(get->id), std::move(get->path));
  }
}

asio::awaitable<void> send_file(const TransferChannel& channel, std::string id, std::string path_text) {
  if (holds_nul(path_text)) {
    report_failure(channel, id, std::string(kPathCharNotAllowed));
    co_return;
  }
  fs::path path = path_from_utf8(path_text);
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec) {
    report_failure(channel, id, ec.message());
    co_return;
  }
  if (fs::is_directory(status)) {
    report_failure(channel, id, "that path is a directory");
    co_return;
  }
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    report_failure(channel, id, ec.message());
    co_return;
  }
  if (size == 0) {
    report_failure(channel, id, std::string(kFileEmpty));
    co_return;
  }
  if (size > kInboxLimit) {
    report_failure(channel, id, std::string(kFileTooLarge));
    co_return;
  }
  auto file = InputFile::open(path);
  if (!file) {
    report_failure(channel, id, file.error().to_string());
    co_return;
  }
  if (!send_reply(channel, TransferReply{TransferReply::Sending{id, sending_name(path), size}})) co_return;

  std::vector<std::uint8_t> buffer(kChunkSize);
  std::uint64_t sent = 0;
  for (;;) {
    auto n = file->read(buffer);
    if (!n) {
      report_failure(channel, id, n.error().to_string());
      co_return;
    }
    if (*n == 0) break;
    // The next frame is read and queued only once this one went: the get keeps one frame in the queue.
    auto went = co_await channel.send_frame(std::span<const std::uint8_t>(buffer.data(), *n));
    if (!went) {
      // A frame the stack refused on a channel still open ends the get in words, not in silence.
      if (channel.ready_state() == webrtc::DataChannelState::Open)
        report_failure(channel, id, fmt::format("could not send the file: {}", went.error().to_string()));
      else
        VCA_DEBUG(kTarget, "transfer channel closed mid-send", {"id", id}, {"err", went.error()});
      co_return;
    }
    sent += *n;
  }
  VCA_INFO(kTarget, "file sent to the viewer", {"id", id}, {"path", path_text}, {"bytes", sent});
  send_reply(channel, TransferReply{TransferReply::Sent{id}});
}

namespace {

// The listing order: folders first, then the names in Unicode lower case as UTF-8 bytes (std::string
// compares through char_traits<char>::lt, which orders as unsigned char; a prefix sorts first).
bool listed_before(bool a_dir, const std::string& a_key, bool b_dir, const std::string& b_key) {
  if (a_dir != b_dir) return a_dir;
  return a_key < b_key;
}

}  // namespace

TransferReply list_directory(const std::string& id, const std::string& path_text) {
  if (holds_nul(path_text)) return TransferReply{TransferReply::Err{id, std::string(kPathCharNotAllowed)}};
  std::error_code ec;
  fs::directory_iterator it(path_from_utf8(path_text), ec);
  if (ec) return TransferReply{TransferReply::Err{id, ec.message()}};
  bool started = false;
  NextEntry next = [&]() -> common::Result<std::optional<fs::directory_entry>> {
    if (started) it.increment(ec);
    started = true;
    if (ec) return common::Error(ec.message());
    if (it == fs::directory_iterator()) return std::optional<fs::directory_entry>();
    return std::optional<fs::directory_entry>(*it);
  };
  return list_entries(id, path_text, next);
}

TransferReply list_entries(const std::string& id, const std::string& path_text, const NextEntry& next) {
  // Each entry with its sort key, so the lower case is computed once per name.
  struct Keyed {
    ListingEntry entry;
    std::string key;
  };
  std::vector<Keyed> keyed;
  // What the kept entries take in the reply at the least; once that is past one message, the listing
  // is refused whatever follows, so the rest is only counted, not kept.
  std::size_t least_bytes = 0;
  bool fits = true;
  std::size_t count = 0;
  for (;;) {
    auto read = next();
    // A folder read only in part is not its listing: the viewer would take the missing entries as gone.
    if (!read) {
      std::string reason = fmt::format("reading the folder failed: {}", read.error().to_string());
      return TransferReply{TransferReply::Err{id, std::move(reason)}};
    }
    if (!*read) break;
    const fs::directory_entry& e = **read;
    std::error_code entry_ec;
    // Links are not followed: a link to a folder is not a folder here.
    fs::file_status st = e.symlink_status(entry_ec);
    if (entry_ec) continue;
    if (!fits) {
      ++count;
      continue;
    }
    ListingEntry entry{path_to_utf8(e.path().filename()), fs::is_directory(st), 0};
    if (fs::is_regular_file(st)) {
      entry.size = e.file_size(entry_ec);
      if (entry_ec) continue;
    }
    ++count;
    least_bytes += kLeastListingEntryBytes + entry.name.size();
    if (least_bytes > webrtc::kMaxMessageSize) {
      fits = false;
      // Given back at once: a refused listing keeps nothing while the rest is counted.
      std::vector<Keyed>().swap(keyed);
      continue;
    }
    std::string key = common::unicode_to_lower(entry.name);
    keyed.push_back({std::move(entry), std::move(key)});
  }
  const std::string too_many = fmt::format("the folder has too many entries to list ({})", count);
  if (!fits) return TransferReply{TransferReply::Err{id, too_many}};
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return listed_before(a.entry.is_dir, a.key, b.entry.is_dir, b.key);
  });
  TransferReply::Listing listing{id, path_text, {}};
  listing.entries.reserve(keyed.size());
  for (Keyed& k : keyed) listing.entries.push_back(std::move(k.entry));

  // The whole listing goes in one message: one that would not fit is refused in words rather than lost.
  TransferReply reply{std::move(listing)};
  if (reply.serialize().size() > webrtc::kMaxMessageSize) return TransferReply{TransferReply::Err{id, too_many}};
  return reply;
}

}  // namespace transfer::service
