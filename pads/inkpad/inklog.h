#pragma once

// inkpad's two log files: the API log (entry points and the reading thread) in
// $XDG_STATE_HOME/vonsignlog/marvok.log and the channel log (secure channel) in
// $XDG_STATE_HOME/marvoklog/marvok.log ($XDG_STATE_HOME defaults to ~/.local/state). Each line is
// the local time "%Y-%m-%d %H:%M:%S", a space and the message, written as every log record is
// (os/logline/logline.h: control characters escaped, cut to 1 KiB with its length). A file that
// reaches 1 MiB is copied to marvok.log.1 and emptied before the next line. One lock per file
// keeps lines whole when the host's thread and the reading thread log at once; a folder or file
// that cannot be made drops the line and nothing else changes.

namespace inkpad {

void WriteLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void WriteSdkLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace inkpad
