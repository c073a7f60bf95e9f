// The credentials window and its show-id server are not part of this build yet: the hand-offs show
// nothing and return at once, so the agent never waits on a window that does not exist.
#include "credentials_window/shown_credentials.h"

namespace credentials_window {

void spawn_pipe_server(SharedShownCredentials) {}
void spawn_window_thread(ShownCredentials) {}

}  // namespace credentials_window
