// "/readICCID" (a whole session: list, connect with the reset, three APDUs, disconnect with reset)
// against its three APDUs sent by SCardTransmit on a plain connection (connect, three transmits,
// disconnect leaving the card), in the same run, through pcscd and a virtual SIM (vpcd). pcscd runs in a private mount namespace (its socket path is built in),
// so run it as root.
//
//   bench_readiccid [rounds, default 30] [calls per batch, default 5]

#include "../median.h"
#include "pcscdsandbox.h"
#include "virtualsim.h"

#include "service/features/smartcard.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <PCSC/winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The reference side of the comparison, with a connection of its own for each call. The result
// reports only the PC/SC return codes; the status bytes in the answers are not looked at.
bool rawIccid(SCARDCONTEXT context, const char *reader)
{
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol)
        != SCARD_S_SUCCESS)
        return false;
    // SCardTransmit needs the header of the protocol that the connect negotiated, which may be
    // either of the two offered.
    const SCARD_IO_REQUEST *pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    static const unsigned char apdus[3][7] = {{0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00},
                                              {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0xE2},
                                              {0xA0, 0xB0, 0x00, 0x00, 0x0A}};
    // The third command has five bytes and its row is zero-filled to seven, so the length to send
    // cannot be taken from the row size.
    static const DWORD sizes[3] = {7, 7, 5};
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        unsigned char answer[600];
        // SCardTransmit overwrites this with the received length, so it is set to the full buffer
        // size before each command.
        DWORD length = sizeof answer;
        ok = SCardTransmit(card, pci, apdus[i], sizes[i], nullptr, answer, &length) == SCARD_S_SUCCESS;
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // atoi gives 0 for text that is not a number, so "abc", "0" and "-3" all become 1; neither the
    // batch division nor the medians meet a zero count.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const int batch = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    QString why;
    if (!privatePcscdDirectory(&why)) {
        std::fprintf(stderr, "bench_readiccid: %s (run as root)\n", qPrintable(why));
        return 1;
    }
    // Declared before the process object and therefore destroyed after it, so the directory
    // outlives the pcscd that was started on it.
    QTemporaryDir dir;
    const int port = 35963;
    QProcess pcscd;
    if (!writeVpcdReader(dir.filePath("vpcd"), port)
        || !startSandboxPcscd(pcscd, dir.path(), QProcess::nullDevice())) {
        std::fprintf(stderr, "bench_readiccid: cannot start pcscd\n");
        return 1;
    }
    vsim::VirtualSim first(vsim::SimFiles{}), second(vsim::SimFiles{});
    first.start(port);
    second.start(port + 1);
    SmartCardSession session(nullptr, nullptr);
    const auto none = [](const QByteArray &) { return QByteArray(); };
    bool ready = false;
    // Up to 300 tries with 100 ms between them, so at least 30 seconds pass before giving up on
    // pcscd and the virtual card. The successful try also keeps start-up costs out of the timing.
    for (int i = 0; i < 300 && !ready; ++i) {
        ready = session.servePath("/readICCID", none, {}).status == 200;
        if (!ready)
            QThread::msleep(100);
    }
    if (!ready) {
        std::fprintf(stderr, "bench_readiccid: the virtual SIM does not answer\n");
        return 1;
    }

    SCARDCONTEXT context = 0;
    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    // Takes the first name of the semicolon-separated list and keeps its bytes in a local, because
    // constData() is used until the last round.
    const QByteArray reader = session.listCardReaders().split(QLatin1Char(';')).value(0).toLocal8Bit();
    if (!rawIccid(context, reader.constData())) {
        std::fprintf(stderr, "bench_readiccid: SCardTransmit fails\n");
        return 1;
    }

    std::vector<double> ours, raw, ratios;
    // Each round times one batch of either kind back to back, so slow drift of the machine affects
    // both sides of that round's ratio. With a batch of 5, 0.25 s elapsed counts as 0.05 s per
    // call.
    for (int r = 0; r < rounds; ++r) {
        auto t = Clock::now();
        for (int i = 0; i < batch; ++i)
            session.servePath("/readICCID", none, {});
        const double a = std::chrono::duration<double>(Clock::now() - t).count() / batch;
        t = Clock::now();
        for (int i = 0; i < batch; ++i)
            rawIccid(context, reader.constData());
        const double b = std::chrono::duration<double>(Clock::now() - t).count() / batch;
        ours.push_back(a);
        raw.push_back(b);
        ratios.push_back(a / b);
    }
    SCardReleaseContext(context);
    first.stop();
    second.stop();
    pcscd.terminate();
    pcscd.waitForFinished(10000);
    std::printf("/readICCID (whole session):     %.3f ms (median)\n", median(ours) * 1e3);
    std::printf("connect + 3 SCardTransmit:      %.3f ms (median)\n", median(raw) * 1e3);
    // The median of the per-round ratios, which need not equal the quotient of the two medians
    // printed above.
    std::printf("ratio (same round, median):     %.2f\n", median(ratios));
    return 0;
}
