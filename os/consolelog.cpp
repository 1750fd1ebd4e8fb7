/*
 * Sets a Qt message handler that builds each line whole in memory before one write to standard
 * error.
 */
#include "os/consolelog.h"

#include "os/logline/logline.h"

#include <QString>

#include <cstdio>
#include <cstdlib>

namespace os {

void consoleMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const QByteArray text = message.toUtf8();
    std::string line;
    oslog::appendLogText(line, text.constData(), std::size_t(text.size()));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Aborts after the flush, so the fatal message is already out.
    if (type == QtFatalMsg)
        std::abort();
}

void installConsoleLog()
{
    qInstallMessageHandler(consoleMessage);
}

}  // namespace os
