// makecards: writes the sample cards into a folder (sim/cards/ in the tree).
//
//   makecards DIR
//
// Each card goes to DIR/<kind>/text.bin (256 bytes) and DIR/<kind>/photo.bin (1024 bytes), the
// files the reader simulator loads (with-reader --card DIR/<kind>).

#include "samplecards.h"

#include <QDir>
#include <QFile>

#include <cstdio>

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "makecards: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: makecards DIR\n", stderr);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    for (const samplecards::SampleCard &card : samplecards::cards()) {
        if (!card.photo.ok) {
            std::fprintf(stderr, "makecards: %s: %s\n", qPrintable(card.folder), card.photo.error.c_str());
            return 1;
        }
        if (!out.mkpath(card.folder))
            return 1;
        const QByteArray photo(reinterpret_cast<const char *>(card.photo.record.data()), int(card.photo.record.size()));
        if (!writeFile(out.filePath(card.folder + QStringLiteral("/text.bin")), card.text)
            || !writeFile(out.filePath(card.folder + QStringLiteral("/photo.bin")), photo))
            return 1;
    }
    return 0;
}
