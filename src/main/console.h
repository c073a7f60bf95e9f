// Standard output as the console logging and the console reports need it (console_linux.cpp /
// console_win.cpp).
#pragma once

namespace app {

// Everything written to standard output is UTF-8. On Windows, when standard output is a console,
// the console is told so (its output code page becomes UTF-8 for the process; the previous one is
// restored at exit) and virtual-terminal processing is turned on so colour escapes are obeyed.
// Returns false when escapes would show as raw text: colour must then stay off. Redirected output
// is left alone and may carry colour.
bool prepare_console_output();

}  // namespace app
