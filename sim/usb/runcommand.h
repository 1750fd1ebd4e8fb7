#pragma once

// Runs a command while a testbed serves its simulated devices (with-reader, with-pad): the
// command inherits the preload environment, SIGINT, SIGTERM and SIGHUP are passed on to it, and
// the result is its exit status (128 + signal when a signal ended it; 127 when it could not be
// started; 2 when fork or wait failed). `tool` names the caller in error messages.

namespace usbsim {

int runCommand(const char *tool, char **argv);

}  // namespace usbsim
