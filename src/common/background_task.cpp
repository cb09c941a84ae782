/*
 * Runs the body on its own thread and joins it once.
 */
#include "common/background_task.h"

namespace tavrin {

BackgroundTask::BackgroundTask(std::function<void()> body)
    : thread_(std::move(body)) {}

void BackgroundTask::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavrin
