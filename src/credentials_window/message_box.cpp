// Every box runs on a thread of its own; the threads are counted so a console command can wait for
// the boxes it raised, while a worker that raises many never keeps their threads.
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "credentials_window/message_box.h"
#include "credentials_window/pipe_server.h"
#include "credentials_window/show_id.h"

namespace credentials_window {

namespace {

struct OpenBoxes {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

OpenBoxes& open_boxes() {
  static OpenBoxes* boxes = new OpenBoxes;  // box threads may outlive main's statics
  return *boxes;
}

void box_thread(std::string text) {
  detail::run_message_box(text);
  OpenBoxes& boxes = open_boxes();
  std::lock_guard lock(boxes.mutex);
  --boxes.count;
  boxes.changed.notify_all();
}

}  // namespace

void show_message_box(const std::string& text) {
  OpenBoxes& boxes = open_boxes();
  {
    std::lock_guard lock(boxes.mutex);
    ++boxes.count;
  }
  try {
    std::thread(box_thread, text).detach();
  } catch (const std::system_error& e) {
    // Nobody waits for the box, so there is nobody to tell; the log keeps a trace.
    VCA_WARN(kLogTarget, "could not show a message box", {"err", e.what()});
    std::lock_guard lock(boxes.mutex);
    --boxes.count;
    boxes.changed.notify_all();
  }
}

void wait_for_message_boxes() {
  OpenBoxes& boxes = open_boxes();
  std::unique_lock lock(boxes.mutex);
  boxes.changed.wait(lock, [&] { return boxes.count == 0; });
}

}  // namespace credentials_window
