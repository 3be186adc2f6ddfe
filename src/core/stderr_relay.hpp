// Child processes' standard error, relayed line by line as text: what ssh
// prints from the server (its banner, the helpers' log lines, a remote
// shell's errors) reaches our terminal and the journal only through
// escape_controls, so that no outside byte can move the cursor, retitle the
// terminal or forge a journal priority.
#pragma once

namespace corvane {

// Starts the relay once (later calls do nothing): children spawned with
// Stdio::inherit for standard error then write into a pipe that a thread of
// ours reads. `keep_colour`: SGR sequences (ESC [ digits and ";" then "m")
// pass unchanged, as our own coloured lines have them; every other control
// is escaped.
void start_stderr_relay(bool keep_colour);

// The descriptor children get as standard error; -1 when there is no relay.
int child_stderr_fd() noexcept;

// Closes our end and waits a short while for what is in the pipe to be
// written out: called just before the process ends.
void flush_stderr_relay() noexcept;

}  // namespace corvane
