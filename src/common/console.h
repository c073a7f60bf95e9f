// Standard output as the console logging and the console reports need it, and the one way a process
// ends at once (console_linux.cpp / console_win.cpp, console.cpp).
#pragma once

namespace common {

// Everything written to standard output is UTF-8. On Windows, when standard output is a console,
// the console is told so (its output code page becomes UTF-8) and virtual-terminal processing is
// turned on so colour escapes are obeyed; the mode and code page it had before are kept and given
// back together at exit. Returns false when escapes would show as raw text: colour must then stay
// off. Redirected output is left alone and may carry colour.
bool prepare_console_output();

// Gives the console back the mode and code page that prepare_console_output replaced. The console
// belongs to the window and the shell that started the process, so what they set must outlive us.
// Only the first call restores; later ones, and calls without a change to undo, do nothing.
void restore_console_output();

// Ends the process at once with `code`, without static destructors (window threads may still run
// under them): standard streams flushed, the console restored.
[[noreturn]] void exit_now(int code);

}  // namespace common
