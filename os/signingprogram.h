#pragma once

// Starting and ending the outside signing program, in place of the Windows session and process
// calls the service makes for it.
//
// Start. Run from a console (or tests), the program is started as the same user, detached, from
// an argument list (no shell). Run by the service manager (QUILDO_SERVICE_MANAGER set), the
// service has no desktop: the program is started as the user of the active graphical session
// that logind names (its uid, gid and groups, HOME, USER, XDG_RUNTIME_DIR and the session's
// display), detached; with no such session the start is logged and nothing is started.
//
// End. Only the program this process started is ended: its pid is checked against
// /proc/<pid>/exe (the same file as the program's path) before SIGTERM, then a bounded wait,
// then SIGKILL. A foreign process of the same name is never touched.
//
// Channel. The program's local server "sign_server" is a socket in the private runtime directory
// of the user it runs as ($XDG_RUNTIME_DIR, /run/user/<uid>), never a name in /tmp.

#include <QString>

namespace os {

struct SigningStart {
    qint64 pid = -1;       // -1: not started
    QString channelPath;   // where the program's "sign_server" listens
};

SigningStart startSigningProgram(const QString &path, const QString &workingDirectory);

// Ends the process `pid` when it still runs `path`; true when it is gone afterwards (or was).
bool endSigningProgram(qint64 pid, const QString &path, int graceMs = 2000);

// Whether /proc/<pid>/exe is the file at `path`.
bool processRuns(qint64 pid, const QString &path);

// The channel path for the current user.
QString signingChannelPath();

} // namespace os
