#include "os/serviceunit.h"

#include <QDir>
#include <QFileInfo>

namespace os {

namespace {

// The sandbox: each group of settings with what the service still needs through it.
const char kSandbox[] =
    // Files the service makes (logs, portraits, recordings) are its own alone.
    "UMask=0077\n"
    "NoNewPrivileges=yes\n"
    // Everything but the state, log and runtime directories is read-only, and the homes are
    // hidden. The users' runtime directories stay: the signing program runs in this sandbox as
    // the seat's user and makes its channel there.
    "ProtectSystem=strict\n"
    "ProtectHome=tmpfs\n"
    "BindPaths=-/run/user\n"
    "PrivateTmp=yes\n"
    "PrivateMounts=yes\n"
    // Other users' processes stay visible only through CAP_SYS_PTRACE (the signing program).
    "ProtectProc=invisible\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectHostname=yes\n"
    // Local API and cloud links, pcscd and D-Bus, udev's netlink, Bluetooth readers.
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK AF_BLUETOOTH\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallErrorNumber=EPERM\n"
    // Reading every device node and the seat user's runtime directory, switching to that user
    // for the signing program and ending it again (kill, /proc/<pid>/exe), Bluetooth's raw
    // HCI sockets. Nothing else of root's.
    "CapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_SETUID CAP_SETGID CAP_KILL CAP_SYS_PTRACE "
    "CAP_NET_ADMIN CAP_NET_RAW\n";

QByteArray line(const char *key, const QString &value)
{
    return QByteArray(key) + '=' + value.toUtf8() + '\n';
}

} // namespace

bool installedProgramPath(const QString &program)
{
#ifdef CARDHUB_INSTALL_BINDIR
    return QDir::cleanPath(QFileInfo(program).absolutePath()) == QStringLiteral(CARDHUB_INSTALL_BINDIR);
#else
    Q_UNUSED(program);
    return false;
#endif
}

QByteArray serviceUnitText(const ServiceUnit &unit)
{
    const bool installed = installedProgramPath(unit.program);
    const QString state = QStringLiteral("/var/lib/") + unit.name;
    const QString ownDir = QFileInfo(unit.program).absolutePath();

    QByteArray text;
    text += "[Unit]\n";
    text += line("Description", unit.description);
    // A service that fails again and again within a minute is left failed.
    text += "StartLimitIntervalSec=60\nStartLimitBurst=10\n";

    text += "\n[Service]\nType=notify\nNotifyAccess=main\n";
    text += "Environment=QUILDO_SERVICE_MANAGER=1\n";
    text += "ExecStart=\"" + unit.program.toUtf8() + "\"\n";
    text += line("WorkingDirectory", installed ? state : ownDir);
    // adb keeps its key in $HOME/.android, which must outlive the service's run: a recorder
    // would otherwise ask to trust the counter again after each start.
    text += "Environment=\"HOME=" + (installed ? state : ownDir).toUtf8() + "\"\n";
    text += line("RuntimeDirectory", unit.name) + "RuntimeDirectoryMode=0700\n";
    if (installed) {
        text += line("StateDirectory", unit.name) + "StateDirectoryMode=0700\n";
        text += line("LogsDirectory", unit.name) + "LogsDirectoryMode=0700\n";
    }
    if (!unit.user.isEmpty())
        text += line("User", unit.user);
    // A crashed service comes back; a management server's "restart" ends it with 773, whose low
    // byte 5 brings it back even though the service stopped on its own.
    text += "Restart=on-failure\nRestartSec=2\nRestartForceExitStatus=5\n";
    // Every record goes to the log file; its console copy would only repeat them in the
    // journal, which more people may read. What is written before the log is set up, and
    // what fails, still reaches the journal through standard error.
    text += "StandardOutput=null\nStandardError=journal\n";
    // A hundred connection threads per listener, each with its socket and wake-up descriptor,
    // the WebSocket clients and a flood of connections waiting to be refused.
    text += "LimitNOFILE=16384\n";
    text += kSandbox;
    // A program of a build tree writes beside itself, wherever the sandbox would hide or
    // protect that directory.
    if (!installed)
        text += "BindPaths=\"" + ownDir.toUtf8() + "\"\n";

    text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

} // namespace os
