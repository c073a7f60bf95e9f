#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/handle_win.h"
#include "common/process.h"
#include "common/wide.h"

namespace common {
namespace {

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

// One end inheritable (the child's), the other not.
bool make_pipe(Pipe& pipe, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
  pipe.read.reset(r);
  pipe.write.reset(w);
  HANDLE ours = child_reads ? w : r;
  return SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0) != 0;
}

// The agent's environment block with the extra variables set (names compare without case, as Windows
// does), each entry ended by a NUL and the block by one more.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> names;
  for (const auto& [name, value] : extra) names.push_back(to_wide(name));
  auto overridden = [&](const wchar_t* entry) {
    const wchar_t* eq = wcschr(entry + 1, L'=');  // "=C:=C:\\" style entries start with '='
    if (eq == nullptr) return false;
    size_t len = static_cast<size_t>(eq - entry);
    for (const auto& n : names) {
      if (n.size() == len && CompareStringOrdinal(entry, static_cast<int>(len), n.c_str(), static_cast<int>(len), TRUE) == CSTR_EQUAL)
        return true;
    }
    return false;
  };
  std::wstring block;
  if (wchar_t* own = GetEnvironmentStringsW()) {
    for (const wchar_t* e = own; *e != L'\0'; e += wcslen(e) + 1) {
      if (!overridden(e)) {
        block.append(e);
        block.push_back(L'\0');
      }
    }
    FreeEnvironmentStringsW(own);
  }
  for (const auto& [name, value] : extra) {
    block.append(to_wide(name + "=" + value));
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Reads a pipe to its end on its own thread, so both streams drain while the child runs.
class Reader {
 public:
  Reader(HANDLE pipe, std::size_t keep, std::string& sink, std::mutex& m, std::condition_variable& cv, int& done)
      : thread_([this, pipe, keep, &sink, &m, &cv, &done] {
          HANDLE self = nullptr;
          DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                          DUPLICATE_SAME_ACCESS);
          self_.store(self);
          char buffer[65536];
          DWORD got = 0;
          std::string local;
          while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            std::size_t room = keep - std::min(keep, local.size());
            local.append(buffer, std::min<std::size_t>(room, got));
          }
          std::lock_guard lock(m);
          sink = std::move(local);
          ++done;
          finished_.store(true);
          cv.notify_all();
        }) {}
  // Cancels a read still waiting (a child left running holds the pipe) and joins. The cancel is
  // repeated because it may land before the thread has started its read.
  void stop() {
    if (!thread_.joinable()) return;
    while (!finished_.load()) {
      if (HANDLE h = self_.load()) CancelSynchronousIo(h);
      Sleep(10);
    }
    thread_.join();
    if (HANDLE h = self_.exchange(nullptr)) CloseHandle(h);
  }
  ~Reader() { stop(); }

 private:
  std::atomic<HANDLE> self_{nullptr};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace

Result<std::optional<ChildOutput>> run_child(const ChildRequest& request,
                                             std::optional<std::chrono::milliseconds> limit, AtLimit at_limit) {
  Pipe out, err, in;
  if (!make_pipe(out, false) || !make_pipe(err, false)) return last_windows_error();

  UniqueHandle stdin_copy;
  HANDLE child_stdin = nullptr;
  if (request.input == ChildInput::Empty) {
    if (!make_pipe(in, true)) return last_windows_error();
    in.write.reset();  // at its end at once
    child_stdin = in.read.get();
  } else {
    HANDLE own = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE dup = nullptr;
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      stdin_copy.reset(dup);
      child_stdin = dup;
    }
  }

  // Only the listed handles reach the child, whatever else the agent holds as inheritable.
  HANDLE inherit[3] = {out.write.get(), err.write.get(), child_stdin};
  DWORD inherit_count = child_stdin != nullptr ? 3 : 2;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return last_windows_error();
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, inherit_count * sizeof(HANDLE),
                                 nullptr, nullptr)) {
    return last_windows_error();
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_stdin;
  si.StartupInfo.hStdOutput = out.write.get();
  si.StartupInfo.hStdError = err.write.get();
  si.lpAttributeList = attrs;

  std::wstring program = to_wide(request.program);
  std::wstring line = request.raw_command_line ? *request.raw_command_line
                                                 : windows_command_line(request.program, request.args);
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | (request.hide_console_window ? CREATE_NO_WINDOW : 0);
  std::wstring environment;
  if (!request.extra_environment.empty()) {
    environment = environment_block(request.extra_environment);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  PROCESS_INFORMATION pi{};
  const auto started = std::chrono::steady_clock::now();
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                      environment.empty() ? nullptr : environment.data(), nullptr, &si.StartupInfo, &pi)) {
    return last_windows_error();
  }
  UniqueHandle process(pi.hProcess);
  CloseHandle(pi.hThread);
  out.write.reset();
  err.write.reset();
  in.read.reset();
  stdin_copy.reset();

  ChildOutput output;
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  Reader out_reader(out.read.get(), request.keep_bytes, output.out, m, cv, done);
  Reader err_reader(err.read.get(), request.keep_bytes, output.err, m, cv, done);

  auto left = [&]() -> std::optional<std::chrono::milliseconds> {
    if (!limit) return std::nullopt;
    auto l = *limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return l.count() > 0 ? l : std::chrono::milliseconds(0);
  };
  auto l = left();
  DWORD wait = WaitForSingleObject(process.get(), l ? static_cast<DWORD>(l->count()) : INFINITE);
  if (wait == WAIT_FAILED) return last_windows_error();
  bool completed = false;
  if (wait == WAIT_OBJECT_0) {
    std::unique_lock lock(m);
    auto drained = [&] { return done == 2; };
    if (auto rest = left()) {
      completed = cv.wait_for(lock, *rest, drained) || drained();
    } else {
      cv.wait(lock, drained);
      completed = true;
    }
  }
  if (!completed) {
    if (at_limit == AtLimit::Kill) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
    }
    out_reader.stop();
    err_reader.stop();
    return std::optional<ChildOutput>();
  }
  out_reader.stop();
  err_reader.stop();
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return last_windows_error();
  output.exit_code = static_cast<int32_t>(code);
  return std::optional<ChildOutput>(std::move(output));
}

}  // namespace common
