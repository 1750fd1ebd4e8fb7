#pragma once

// The systemd unit of the service: one text, written by "cardhub -i" and shipped by the package
// (the build writes the package's copy through this same function), so that what an installed
// system runs never differs from what the program itself would install.
//
// The unit starts the program as a notify service and restarts it when it fails, and confines
// it to what it does: it opens USB, hidraw and camera nodes and detaches the kernel's drivers
// from readers (root, no PrivateDevices or device list: readers, pads and cameras come and go);
// it listens on local TCP ports, speaks to pcscd, the system D-Bus (BlueZ) and, through Qt,
// to Bluetooth and netlink sockets; it runs adb and starts the outside signing program as the
// seat's user (setuid, so the capabilities to switch users, signal that program and read its
// /proc entry stay) with that user's runtime directory writable for the program's channel; it
// maps vendor libraries from memory files (so no MemoryDenyWriteExecute). Its files go to
// the state, log and runtime directories only; everything else is read-only.

#include <QByteArray>
#include <QString>

namespace os {

struct ServiceUnit {
    QString name;          // the service name; the unit is "<name>.service"
    QString description;
    QString program;       // absolute path of the executable
    QString user;          // empty: root
};

// The unit text. A program in the directory the package installs into gets the package's
// layout: state directory /var/lib/<name> (also the working directory), log directory
// /var/log/<name>. Any other program (a build tree) keeps its files in its own directory,
// which is then its working directory and the one place it may write besides its runtime
// directory.
QByteArray serviceUnitText(const ServiceUnit &unit);

// Whether `program` lies in the directory the package installs programs into.
bool installedProgramPath(const QString &program);

} // namespace os
