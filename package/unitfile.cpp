// Writes the package's systemd unit: the text "cardhub -i" writes for the installed program.
//   cardhub-unitfile PROGRAM OUTPUT
#include "os/serviceunit.h"

#include <QSaveFile>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: cardhub-unitfile PROGRAM OUTPUT\n", stderr);
        return 2;
    }
    os::ServiceUnit unit;
    unit.name = QStringLiteral("cardhub");
    unit.description = QStringLiteral("Quildo Device Service");
    unit.program = QString::fromLocal8Bit(argv[1]);
    QSaveFile out(QString::fromLocal8Bit(argv[2]));
    const QByteArray text = os::serviceUnitText(unit);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit()) {
        std::fprintf(stderr, "cardhub-unitfile: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
