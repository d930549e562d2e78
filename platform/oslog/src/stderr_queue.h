// The stderr mirror that never holds up a thread that logs (Settings::mirror_queued): lines
// go into a bounded queue that a thread of its own writes to standard error. When standard
// error takes no more (a pipe nobody reads, a stopped terminal), the queue fills and the lines
// that do not fit are dropped and counted; once there is room again, a line says how many. At
// a normal exit the queued lines are written as long as standard error keeps taking them.
#pragma once

#include <string>

namespace vorn::oslog::detail {

// Queues one whole line (its newline included).
void queue_stderr_line(std::string line);

// Waits until the queue is written, as long as stderr takes each line within a second.
void flush_stderr_queue();

}  // namespace vorn::oslog::detail
