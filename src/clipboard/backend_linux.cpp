// The X11 CLIPBOARD selection as the agent's clipboard. One thread per process owns its own X
// connection and window: it asks the current owner for data, takes the selection when the agent
// writes, and answers other clients' requests for as long as it keeps the selection, also after the
// session that wrote it has ended (X data lives with its owner). Changes are counted from XFixes
// selection notifications. Without a display, or once the connection breaks, the clipboard is inert:
// its sequence number stops and it cannot be opened.
//
// Each read gets a window of its own, destroyed when the read ends. An owner whose incremental
// transfer was given up (too large, too slow) still waits for its property to be deleted and sends
// its next piece when it is; on a shared window the next read's delete would be that signal, and the
// piece would land in the next read. A destroyed window gives such an owner nowhere to write.

// Before Xlib, which defines Status as a macro.
#include "clipboard/state.h"

#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "clipboard/backend.h"
#include "clipboard/utf16.h"
#include "common/thread_name.h"
#include "common/x11_linux.h"

namespace clipboard {

namespace {

using Clock = std::chrono::steady_clock;
// How long a silent owner (or requestor, during an incremental transfer) is waited for.
constexpr std::chrono::seconds kPeerTimeout{2};
// Properties above this size go incrementally (INCR).
constexpr std::size_t kChunk = 256 * 1024;
// The most of one selection that is taken: one byte past the largest copy is enough for the copy to be
// refused as too large, and the owner decides how much it offers, so nothing beyond is ever read.
constexpr std::size_t kMaxReadBytes = kMaxClipboardBytes + 1;

// A property read of the requested data: the answer's type and bytes, and whether more was there
// than was taken.
struct Property {
  Atom type = None;
  int format = 0;
  std::vector<std::uint8_t> bytes;
  bool cut = false;
};

// Reads and deletes the property, taking at most `max_bytes` of it: the X server hands over only what
// is asked for. A longer value is cut (and left in place, as XGetWindowProperty does).
std::optional<Property> read_property(Display* d, Window w, Atom property, std::size_t max_bytes) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units.
  const long units = static_cast<long>((max_bytes + 3) / 4);
  if (XGetWindowProperty(d, w, property, 0, units, True, AnyPropertyType, &type, &format, &items, &after, &data) !=
      Success)
    return std::nullopt;
  Property p{type, format, {}, after > 0};
  if (data != nullptr) {
    // 32-bit items come as longs.
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    const std::size_t size = items * unit;
    p.bytes.assign(data, data + std::min(size, max_bytes));
    p.cut = p.cut || size > max_bytes;
    XFree(data);
  }
  return p;
}

class X11Clipboard final : public ClipboardBackend {
 public:
  X11Clipboard() {
    // Through the process's X handlers: a broken connection is marked lost instead of ending the
    // process, and protocol errors (a requestor that vanished mid-transfer) are only recorded.
    display_ = common::x11::open_display();
    if (display_ == nullptr) return;
    int event_base = 0;
    int error_base = 0;
    if (!XFixesQueryExtension(display_, &event_base, &error_base)) {
      common::x11::close_display(display_);
      display_ = nullptr;
      return;
    }
    fixes_event_ = event_base + XFixesSelectionNotify;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    utf8_ = atom("UTF8_STRING");
    incr_ = atom("INCR");
    property_ = atom("VELKARION_CLIPBOARD");
    XFixesSelectSelectionInput(display_, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask |
                                                                XFixesSelectionWindowDestroyNotifyMask |
                                                                XFixesSelectionClientCloseNotifyMask);
    XFlush(display_);
    if (pipe(wake_) != 0) {
      common::x11::close_display(display_);
      display_ = nullptr;
      return;
    }
    std::thread([this] { run(); }).detach();  // lives as long as the process
  }

  std::uint32_t sequence_number() override { return sequence_.load(); }

  FormatId register_format(std::string_view name) override {
    std::lock_guard lock(names_mutex_);
    for (const auto& [id, n] : names_)
      if (n == name) return id;
    const FormatId id = next_id_++;
    names_.emplace(id, std::string(name));
    return id;
  }

  bool open() override {
    if (!usable()) return false;
    transaction_.lock();
    staged_.reset();
    offered_targets_.reset();
    return true;
  }

  void close() override {
    if (staged_) {
      auto staged = std::make_shared<std::map<Atom, std::vector<std::uint8_t>>>(std::move(*staged_));
      staged_.reset();
      call([this, staged] { take_selection(std::move(*staged)); });
    }
    transaction_.unlock();
  }

  bool format_available(FormatId format) override {
    const Atom target = target_of(format);
    if (target == None) return false;
    if (!offered_targets_) {
      offered_targets_.emplace();
      auto answer = convert(targets_);
      if (answer && (answer->type == XA_ATOM || answer->type == targets_) && answer->format == 32) {
        const std::size_t n = answer->bytes.size() / sizeof(long);
        for (std::size_t i = 0; i < n; ++i) {
          long a = 0;
          std::memcpy(&a, answer->bytes.data() + i * sizeof(long), sizeof(long));
          offered_targets_->push_back(static_cast<Atom>(a));
        }
      }
    }
    return std::find(offered_targets_->begin(), offered_targets_->end(), target) != offered_targets_->end();
  }

  std::optional<Block> get_bytes(FormatId format) override {
    const Atom target = target_of(format);
    if (target == None) return std::nullopt;
    auto answer = convert(target);
    if (!answer || answer->bytes.empty()) return std::nullopt;
    const bool cut = answer->cut;
    if (format != kUnicodeTextFormat) return Block{std::move(answer->bytes), cut};
    // The selection's bytes are let go before the UTF-16 copy is made.
    const std::string text = lossy_utf8(answer->bytes);
    answer.reset();
    return Block{utf8_to_utf16le(text), cut};
  }

  std::optional<std::int64_t> empty() override {
    staged_.emplace();
    return std::nullopt;
  }

  std::optional<SetFailure> set_bytes(FormatId format, std::span<const std::uint8_t> bytes) override {
    const Atom target = target_of(format);
    if (target == None || !staged_) return SetFailure{SetFailure::Step::Set, 0};
    if (format == kUnicodeTextFormat) {
      const std::string text = utf16le_to_utf8(bytes);
      (*staged_)[target].assign(text.begin(), text.end());
    } else {
      (*staged_)[target].assign(bytes.begin(), bytes.end());
    }
    return std::nullopt;
  }

 private:
  bool usable() { return display_ != nullptr && !lost(); }

  bool lost() {
    if (common::x11::connection_lost(display_)) broken_.store(true);
    return broken_.load();
  }

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // The X target of a format: UTF8_STRING for the UTF-16 text, else an atom of the format's name.
  Atom target_of(FormatId format) {
    if (format == kUnicodeTextFormat) return utf8_;
    std::string name;
    {
      std::lock_guard lock(names_mutex_);
      auto it = names_.find(format);
      if (it == names_.end()) return None;
      name = it->second;
    }
    Atom result = None;
    call([&] { result = atom(name.c_str()); });
    return result;
  }

  // Runs `task` on the owner thread and waits for it; false (not run) once the connection is gone.
  bool call(std::function<void()> task) {
    if (display_ == nullptr) return false;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
      std::lock_guard lock(tasks_mutex_);
      if (abandoned_) return false;
      tasks_.push_back([task = std::move(task), done] {
        task();
        done->set_value();
      });
    }
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    finished.wait();
    return true;
  }

  // The current owner's data for `target`; nothing from a silent or absent owner.
  std::optional<Property> convert(Atom target) {
    auto result = std::make_shared<std::promise<std::optional<Property>>>();
    auto answer = result->get_future();
    if (!call([this, target, result] { start_read(target, result); })) return std::nullopt;
    return answer.get();
  }

  // --- everything below runs on the owner thread ---

  struct Read {
    Window window = None;  // this read's own, destroyed when it ends
    Atom target = None;
    std::shared_ptr<std::promise<std::optional<Property>>> result;
    Clock::time_point deadline;
    bool incremental = false;
    Property data;
  };

  struct Outgoing {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };

  void start_read(Atom target, std::shared_ptr<std::promise<std::optional<Property>>> result) {
    if (owning_) {
      // Our own data is answered without a round trip.
      if (target == targets_) {
        Property p{XA_ATOM, 32, {}};
        for (Atom a : offered_list()) {
          long v = static_cast<long>(a);
          auto* b = reinterpret_cast<const std::uint8_t*>(&v);
          p.bytes.insert(p.bytes.end(), b, b + sizeof(long));
        }
        result->set_value(std::move(p));
        return;
      }
      auto it = offered_.find(target);
      if (it == offered_.end()) {
        result->set_value(std::nullopt);
      } else {
        result->set_value(Property{target, 8, *it->second});
      }
      return;
    }
    if (read_) {
      // One read at a time: the reader holds the transaction lock, so this does not happen.
      result->set_value(std::nullopt);
      return;
    }
    const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window, PropertyChangeMask);
    XConvertSelection(display_, clipboard_, target, property_, window, CurrentTime);
    XFlush(display_);
    read_ = Read{window, target, std::move(result), Clock::now() + kPeerTimeout, false, {}};
  }

  void finish_read(std::optional<Property> p) {
    if (!read_) return;
    // Also drops whatever an owner left there (the rest of a value cut at the limit).
    if (!lost()) {
      XDestroyWindow(display_, read_->window);
      XFlush(display_);
    }
    read_->result->set_value(std::move(p));
    read_.reset();
  }

  std::vector<Atom> offered_list() const {
    std::vector<Atom> list{targets_};
    for (const auto& [target, data] : offered_) list.push_back(target);
    return list;
  }

  void take_selection(std::map<Atom, std::vector<std::uint8_t>> data) {
    offered_.clear();
    for (auto& [target, bytes] : data)
      offered_[target] = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    owning_ = XGetSelectionOwner(display_, clipboard_) == window_;
    XFlush(display_);
  }

  void on_selection_notify(const XSelectionEvent& e) {
    if (!read_ || read_->incremental || e.requestor != read_->window) return;
    if (e.property == None) return finish_read(std::nullopt);
    auto p = read_property(display_, read_->window, property_, kMaxReadBytes);
    if (!p) return finish_read(std::nullopt);
    if (p->type == incr_) {
      // Deleting the property (done by the read) asks the owner for the first piece.
      read_->incremental = true;
      read_->deadline = Clock::now() + kPeerTimeout;
      XFlush(display_);
      return;
    }
    // A value longer than the limit was cut one byte past it: too large, as the whole would be.
    finish_read(std::move(p));
  }

  void on_property(const XPropertyEvent& e) {
    if (read_ && e.window == read_->window) {
      if (!read_->incremental || e.atom != property_ || e.state != PropertyNewValue) return;
      const std::size_t room = kMaxReadBytes - read_->data.bytes.size();
      auto p = read_property(display_, read_->window, property_, room);
      XFlush(display_);
      if (!p) return finish_read(std::nullopt);
      read_->data.type = p->type;
      read_->data.format = p->format;
      if (p->bytes.empty()) return finish_read(std::move(read_->data));
      read_->data.bytes.insert(read_->data.bytes.end(), p->bytes.begin(), p->bytes.end());
      // Past the limit the rest is not asked for: the copy is too large whatever follows. The owner
      // waits for a delete that never comes; its window goes with the read.
      if (read_->data.bytes.size() >= kMaxReadBytes) {
        read_->data.cut = true;
        return finish_read(std::move(read_->data));
      }
      read_->deadline = Clock::now() + kPeerTimeout;
      return;
    }
    if (e.state != PropertyDelete) return;
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != e.window || it->property != e.atom) continue;
      const std::size_t n = std::min(kChunk, it->data->size() - it->offset);
      XChangeProperty(display_, it->requestor, it->property, it->type, 8, PropModeReplace,
                      it->data->data() + it->offset, static_cast<int>(n));
      it->offset += n;
      it->deadline = Clock::now() + kPeerTimeout;
      // The zero-length piece ends the transfer.
      if (n == 0) {
        XSelectInput(display_, it->requestor, NoEventMask);
        outgoing_.erase(it);
      }
      XFlush(display_);
      return;
    }
  }

  void on_selection_request(const XSelectionRequestEvent& e) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = e.display;
    reply.requestor = e.requestor;
    reply.selection = e.selection;
    reply.target = e.target;
    reply.time = e.time;
    reply.property = None;
    // Obsolete clients name no property: the target doubles as one.
    const Atom property = e.property == None ? e.target : e.property;
    if (owning_ && e.selection == clipboard_) {
      if (e.target == targets_) {
        const std::vector<Atom> list = offered_list();
        XChangeProperty(display_, e.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
      } else if (auto it = offered_.find(e.target); it != offered_.end()) {
        const auto& data = it->second;
        if (data->size() <= kChunk) {
          XChangeProperty(display_, e.requestor, property, e.target, 8, PropModeReplace, data->data(),
                          static_cast<int>(data->size()));
        } else {
          XSelectInput(display_, e.requestor, PropertyChangeMask);
          const long size = static_cast<long>(data->size());
          XChangeProperty(display_, e.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          outgoing_.push_back(Outgoing{e.requestor, property, e.target, data, 0, Clock::now() + kPeerTimeout});
        }
        reply.property = property;
      }
    }
    XSendEvent(display_, e.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

  void handle(XEvent& event) {
    if (event.type == fixes_event_) {
      sequence_.fetch_add(1);
      return;
    }
    switch (event.type) {
      case SelectionNotify:
        on_selection_notify(event.xselection);
        break;
      case SelectionRequest:
        on_selection_request(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) {
          owning_ = false;
          offered_.clear();
        }
        break;
      case PropertyNotify:
        on_property(event.xproperty);
        break;
      default:
        break;
    }
  }

  void expire() {
    const auto now = Clock::now();
    if (read_ && now > read_->deadline) finish_read(std::nullopt);
    std::erase_if(outgoing_, [&](const Outgoing& o) { return now > o.deadline; });
  }

  void run_tasks() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(tasks_mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

  void run() {
    common::name_this_thread("velkarion-x-clipboard");
    while (!lost()) {
      while (!lost() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      if (lost()) break;
      run_tasks();
      expire();
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, 100) > 0 && (fds[1].revents & POLLIN) != 0) {
        char buffer[64];
        (void)!read(wake_[0], buffer, sizeof buffer);
      }
    }
    // Inert from now on: whoever waits is answered with nothing.
    finish_read(std::nullopt);
    std::deque<std::function<void()>> last;
    {
      std::lock_guard lock(tasks_mutex_);
      abandoned_ = true;
      last.swap(tasks_);
    }
    for (auto& task : last) task();
    finish_read(std::nullopt);
  }

  Display* display_ = nullptr;
  std::atomic<bool> broken_{false};
  int fixes_event_ = 0;
  Window window_ = None;
  Atom clipboard_ = None, targets_ = None, utf8_ = None, incr_ = None, property_ = None;
  int wake_[2] = {-1, -1};
  std::atomic<std::uint32_t> sequence_{0};

  std::mutex names_mutex_;
  std::map<FormatId, std::string> names_;
  FormatId next_id_ = 0xC000;

  // Held from open to close by the thread that opened.
  std::mutex transaction_;
  std::optional<std::map<Atom, std::vector<std::uint8_t>>> staged_;
  std::optional<std::vector<Atom>> offered_targets_;

  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  bool abandoned_ = false;

  // Owner thread only.
  bool owning_ = false;
  std::map<Atom, std::shared_ptr<const std::vector<std::uint8_t>>> offered_;
  std::optional<Read> read_;
  std::vector<Outgoing> outgoing_;
};

}  // namespace

namespace detail {

ClipboardBackend& system_backend() {
  static X11Clipboard* clipboard = new X11Clipboard();  // never destroyed: its thread runs to the end
  return *clipboard;
}

}  // namespace detail

}  // namespace clipboard
