#include "session/capture_command.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

namespace session {

namespace detail {

struct CaptureCommandSlots {
  std::mutex mutex;
  // One place per kind but Stop, in the variant's order; each with the order it was last sent in.
  static constexpr std::size_t kKinds = std::variant_size_v<CaptureCommand> - 1;
  std::array<std::optional<CaptureCommand>, kKinds> waiting;
  std::array<std::uint64_t, kKinds> sent_at{};
  std::uint64_t next = 0;
  bool stop = false;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

CaptureCommandSender::CaptureCommandSender(std::shared_ptr<detail::CaptureCommandSlots> s) : slots_(std::move(s)) {
  std::lock_guard lock(slots_->mutex);
  ++slots_->senders;
}

CaptureCommandSender::CaptureCommandSender(const CaptureCommandSender& other) : slots_(other.slots_) {
  if (!slots_) return;
  std::lock_guard lock(slots_->mutex);
  ++slots_->senders;
}

CaptureCommandSender::CaptureCommandSender(CaptureCommandSender&& other) noexcept : slots_(std::move(other.slots_)) {}

CaptureCommandSender& CaptureCommandSender::operator=(const CaptureCommandSender& other) {
  if (this != &other) {
    CaptureCommandSender copy(other);
    release();
    slots_ = std::move(copy.slots_);
  }
  return *this;
}

CaptureCommandSender& CaptureCommandSender::operator=(CaptureCommandSender&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::move(other.slots_);
  }
  return *this;
}

CaptureCommandSender::~CaptureCommandSender() { release(); }

void CaptureCommandSender::release() {
  if (!slots_) return;
  std::lock_guard lock(slots_->mutex);
  --slots_->senders;
}

void CaptureCommandSender::reset() {
  release();
  slots_.reset();
}

bool CaptureCommandSender::send(CaptureCommand command) const {
  if (!slots_) return false;
  std::lock_guard lock(slots_->mutex);
  if (!slots_->receiver_alive) return false;
  if (std::holds_alternative<Stop>(command)) {
    slots_->stop = true;
    return true;
  }
  const std::size_t kind = command.index();
  slots_->waiting[kind] = std::move(command);
  slots_->sent_at[kind] = slots_->next++;
  return true;
}

bool CaptureCommandSender::is_open() const {
  if (!slots_) return false;
  std::lock_guard lock(slots_->mutex);
  return slots_->receiver_alive;
}

CaptureCommandReceiver& CaptureCommandReceiver::operator=(CaptureCommandReceiver&& other) noexcept {
  if (this != &other) {
    if (slots_) {
      std::lock_guard lock(slots_->mutex);
      slots_->receiver_alive = false;
    }
    slots_ = std::move(other.slots_);
  }
  return *this;
}

CaptureCommandReceiver::~CaptureCommandReceiver() {
  if (!slots_) return;
  std::lock_guard lock(slots_->mutex);
  slots_->receiver_alive = false;
}

std::optional<CaptureCommand> CaptureCommandReceiver::try_receive() {
  std::lock_guard lock(slots_->mutex);
  if (slots_->stop) {
    slots_->stop = false;
    return CaptureCommand(Stop{});
  }
  std::optional<std::size_t> first;
  for (std::size_t kind = 0; kind < slots_->waiting.size(); ++kind) {
    if (slots_->waiting[kind] && (!first || slots_->sent_at[kind] < slots_->sent_at[*first])) first = kind;
  }
  if (!first) return std::nullopt;
  return std::exchange(slots_->waiting[*first], std::nullopt);
}

bool CaptureCommandReceiver::is_finished() const {
  std::lock_guard lock(slots_->mutex);
  if (slots_->senders != 0 || slots_->stop) return false;
  for (const auto& w : slots_->waiting)
    if (w) return false;
  return true;
}

std::size_t CaptureCommandReceiver::queued() const {
  std::lock_guard lock(slots_->mutex);
  std::size_t n = slots_->stop ? 1 : 0;
  for (const auto& w : slots_->waiting) n += w.has_value();
  return n;
}

std::pair<CaptureCommandSender, CaptureCommandReceiver> make_capture_commands() {
  auto slots = std::make_shared<detail::CaptureCommandSlots>();
  return {CaptureCommandSender(slots), CaptureCommandReceiver(slots)};
}

std::string_view log_name(ResolutionTier tier) {
  switch (tier) {
    case ResolutionTier::Full: return "Full";
    case ResolutionTier::Medium: return "Medium";
    case ResolutionTier::Low: return "Low";
  }
  return "Full";
}

std::string log_name(std::optional<ResolutionTier> tier) {
  if (!tier) return "None";
  return fmt::format("Some({})", log_name(*tier));
}

std::string_view viewer_name(ResolutionTier tier) {
  switch (tier) {
    case ResolutionTier::Full: return "full quality";
    case ResolutionTier::Medium: return "medium quality";
    case ResolutionTier::Low: return "low quality";
  }
  return "full quality";
}

SetDownscale downscale_for(ResolutionTier tier) {
  switch (tier) {
    case ResolutionTier::Full: return {false, 0};
    case ResolutionTier::Medium: return {true, 1280};
    case ResolutionTier::Low: return {true, 854};
  }
  return {false, 0};
}

std::string to_string(const CaptureCommand& command) {
  struct Visitor {
    std::string operator()(const ForceKeyframe&) const { return "ForceKeyframe"; }
    std::string operator()(const SetBitrate& c) const { return fmt::format("SetBitrate({})", c.bits_per_second); }
    std::string operator()(const SetDownscale& c) const {
      return fmt::format("SetDownscale {{ enabled: {}, max_dimension: {} }}", c.enabled, c.max_dimension);
    }
    std::string operator()(const SwitchDisplay& c) const { return fmt::format("SwitchDisplay({})", c.display_index); }
    std::string operator()(const Stop&) const { return "Stop"; }
  };
  return std::visit(Visitor{}, command);
}

}  // namespace session
