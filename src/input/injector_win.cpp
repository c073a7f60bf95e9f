// Windows seam of the injector: SendInput for the records, GetSystemMetrics for the virtual desktop,
// SystemParametersInfoW for the pointer-vanish setting.
#include <windows.h>

#include <cstdint>

#include "input/injector.h"
#include "input/windows_injector.h"

namespace input::windows_impl {

namespace {

class SendInputSink final : public InputSink {
 public:
  VirtualScreen virtual_screen() override {
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }

  uint32_t send(const InputRecord& record) override {
    INPUT in{};
    if (const auto* m = std::get_if<MouseRecord>(&record)) {
      in.type = INPUT_MOUSE;
      in.mi.dx = m->dx;
      in.mi.dy = m->dy;
      // Wheel amounts are signed; the field is unsigned only by declaration.
      in.mi.mouseData = static_cast<DWORD>(m->mouse_data);
      in.mi.dwFlags = m->flags;
      in.mi.time = 0;
      in.mi.dwExtraInfo = 0;
    } else {
      const auto& k = std::get<KeyRecord>(record);
      in.type = INPUT_KEYBOARD;
      in.ki.wVk = 0;
      in.ki.wScan = k.scan;
      in.ki.dwFlags = k.flags;
      in.ki.time = 0;
      in.ki.dwExtraInfo = 0;
    }
    return SendInput(1, &in, sizeof(INPUT));
  }
};

class MouseVanishSetting final : public PointerVanishSetting {
 public:
  std::optional<bool> read() override {
    BOOL on = FALSE;
    if (!SystemParametersInfoW(SPI_GETMOUSEVANISH, 0, &on, 0)) return std::nullopt;
    return on != FALSE;
  }
  // The value travels in the pointer argument itself; no update flags: the change is not written to
  // the user's profile and not broadcast, so it lasts only until it is set back.
  void write(bool on) override {
    SystemParametersInfoW(SPI_SETMOUSEVANISH, 0,
                          reinterpret_cast<PVOID>(static_cast<uintptr_t>(on ? TRUE : FALSE)), 0);
  }
};

}  // namespace

std::unique_ptr<InputInjector> new_injector(capture::CaptureRegion region) {
  return std::make_unique<WindowsInjector>(region, std::make_unique<SendInputSink>(),
                                           std::make_unique<MouseVanishSetting>());
}

}  // namespace input::windows_impl
