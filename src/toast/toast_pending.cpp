// The toast window is not part of this build yet: nothing is shown and the thread ends at once.
#include "toast/toast.h"

namespace toast {

void toast_thread(std::string, std::string) {}

}  // namespace toast
