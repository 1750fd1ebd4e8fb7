// Software time of a card read and of its record.
//
// 1. One local card read (find, select, read: three frames out, three answers with the 1.3 KB
//    card block in) through ZVCardReader, ZVHidDevice, the real libusb and umockdev to the
//    simulated reader, waited for in an event loop as the service does. Measured as the
//    process's CPU time per read; the reference is the simulator's own CPU time for the same
//    three requests handed to it directly, which is subtracted.
//    The same reads over an in-process device that hands the frames straight to the simulator
//    show the reader's own share without the USB emulation.
// 2. cardrecord::parseData of the sample resident card's reply: text-block cuts, code names,
//    photo decoding through libwlt.so and JPEG encoding, the record and the file pic.jpg; and the
//    photo decoding alone (decodeWltPhoto) for the breakdown.
//
// The goal is a record under 2 ms, so that a card read is bound by the card, not by us. Log lines
// are dropped by an empty message handler, as the file sink's own cost is not the code's.
//
//   bench_readers [reads] [records]

#include "platform/profile.h"
#include "platform/samprotocal.h"
#include "platform/zvhiddevice.h"
#include "readers/cardrecord.h"
#include "readers/wltphoto.h"
#include "readers/zvcardreader.h"
#include "readersim.h"
#include "samplecards.h"
#include "usbtestbed.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void dropLog(QtMsgType, const QMessageLogContext &, const QString &) {}

readersim::Card sampleCard()
{
    const samplecards::SampleCard &c = samplecards::card(QStringLiteral("resident"));
    readersim::Card card;
    card.text.assign(c.text.begin(), c.text.end());
    card.photo = c.photo.record;
    return card;
}

// The simulator's own CPU time for one read's three requests.
double simulatorCpuUs(int count)
{
    readersim::ReaderSimulator sim;
    sim.setCard(sampleCard());
    const readersim::Bytes steps[] = {readersim::ReaderSimulator::encodeSam({0x20, 0x01}),
                                      readersim::ReaderSimulator::encodeSam({0x20, 0x02}),
                                      readersim::ReaderSimulator::encodeSam({0x30, 0x01})};
    const double cpu0 = cpuSeconds();
    for (int i = 0; i < count; ++i) {
        for (const readersim::Bytes &step : steps) {
            sim.hostWrite(step);
            readersim::Report report;
            while (sim.takeReport(report)) {
            }
        }
    }
    return (cpuSeconds() - cpu0) * 1e6 / count;
}

// The simulated reader without USB: frames written go straight to the simulator, its answers come
// back as receiveCommand in the next turn of the event loop, one frame each, as the HID device
// hands them on. What a read costs beyond this is the reader's own work.
class DirectDevice : public ZVDevice {
public:
    explicit DirectDevice(readersim::ReaderSimulator &sim) : m_sim(sim) {}
    bool openDevice() override { return true; }
    bool closeDevice() override { return true; }
    bool sendAndRecvProtocal(ZVProtocal *, int) override { return false; }
    bool recvProtocal(ZVProtocal *, int) override { return false; }
    bool isOpen() override { return true; }
    void sendCommand(QByteArray data) override
    {
        m_sim.hostWrite(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()));
        const readersim::Bytes out = m_sim.takeStream();
        QByteArray stream(reinterpret_cast<const char *>(out.data()), int(out.size()));
        SAMProtocal codec;
        while (!stream.isEmpty()) {
            const int n = codec.frameSize(stream);
            if (n <= 0 || n > stream.size())
                break;
            const QByteArray frame = stream.left(n);
            stream.remove(0, n);
            QMetaObject::invokeMethod(this, [this, frame] { emit receiveCommand(frame); }, Qt::QueuedConnection);
        }
    }

private:
    readersim::ReaderSimulator &m_sim;
};

struct ReadFigures {
    double wallUs = 0;
    double cpuUs = 0;
    int failures = 0;
};

ReadFigures readCards(ZVDevice &device, int count)
{
    ReadFigures f;
    ZVCardReader reader(&device, nullptr);
    QEventLoop loop;
    int code = 0;
    QObject::connect(&reader, &ZVCardReader::readEnd, &loop, [&](int c) {
        code = c;
        loop.quit();
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    QElapsedTimer wall;
    const double cpu0 = cpuSeconds();
    wall.start();
    for (int i = 0; i < count; ++i) {
        code = -1;
        if (reader.startReadIDCard() != 0) {
            ++f.failures;
            continue;
        }
        guard.start(10000);
        loop.exec();
        if (code != 144)
            ++f.failures;
    }
    f.wallUs = double(wall.nsecsElapsed()) / 1000.0 / count;
    f.cpuUs = (cpuSeconds() - cpu0) * 1e6 / count;
    return f;
}

ReadFigures readThroughUsb(int count)
{
    usbsim::UsbTestbed bed;
    const int handle = bed.addReader(0x0483, 0x5752);
    bed.simulator(handle).setCard(sampleCard());
    const usbsim::DeviceInfo info = bed.info(handle);
    ZVHidDevice device(QUsbDevice::Id(info.productId, info.vendorId, info.bus, info.address));
    if (!device.openDevice()) {
        std::fprintf(stderr, "bench_readers: cannot open the simulated reader\n");
        std::exit(1);
    }
    const ReadFigures f = readCards(device, count);
    device.closeDevice();
    return f;
}

ReadFigures readDirect(int count)
{
    readersim::ReaderSimulator sim;
    sim.setCard(sampleCard());
    DirectDevice device(sim);
    return readCards(device, count);
}

QString sampleReply()
{
    const samplecards::SampleCard &c = samplecards::card(QStringLiteral("resident"));
    QJsonObject r;
    r.insert(QStringLiteral("result"), 0);
    r.insert(QStringLiteral("errorMsg"), QStringLiteral("0"));
    r.insert(QStringLiteral("wzInfo"), QString::fromUtf16(reinterpret_cast<const char16_t *>(c.text.constData()), 128));
    r.insert(QStringLiteral("zpWlt"), QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(c.photo.record.data()),
                                                                     int(c.photo.record.size()))
                                                              .toBase64()));
    return QString::fromUtf8(QJsonDocument(r).toJson());
}

} // namespace

int main(int argc, char **argv)
{
    usbsim::UsbTestbed::reexecUnderWrapper(argc, argv);
    QCoreApplication app(argc, argv);
    initProgram(Profile::Service);
    registerPlatformMetaTypes();
    qInstallMessageHandler(dropLog);
    const int reads = argc > 1 ? std::atoi(argv[1]) : 200;
    const int records = argc > 2 ? std::atoi(argv[2]) : 500;

    const double simUs = simulatorCpuUs(reads);
    const ReadFigures direct = readDirect(reads);
    const ReadFigures read = readThroughUsb(reads);

    const QString reply = sampleReply();
    const QByteArray photo = reply.isEmpty() ? QByteArray()
                                             : QJsonDocument::fromJson(reply.toUtf8()).object().value(QStringLiteral("zpWlt")).toString().toLatin1();
    cardrecord::parseData(reply, QString()); // binds libwlt.so, loads the JPEG plugin
    QElapsedTimer t;
    t.start();
    double cpu0 = cpuSeconds();
    int empty = 0;
    for (int i = 0; i < records; ++i)
        empty += cardrecord::parseData(reply, QString()).contains(QLatin1String("read_result")) ? 0 : 1;
    const double recordUs = double(t.nsecsElapsed()) / 1000.0 / records;
    const double recordCpuUs = (cpuSeconds() - cpu0) * 1e6 / records;
    t.restart();
    cpu0 = cpuSeconds();
    for (int i = 0; i < records; ++i) {
        int code = 0;
        empty += decodeWltPhoto(photo, "jpg", 90, &code).isEmpty() ? 1 : 0;
    }
    const double photoUs = double(t.nsecsElapsed()) / 1000.0 / records;
    const double photoCpuUs = (cpuSeconds() - cpu0) * 1e6 / records;

    std::printf("local card reads: %d\n", reads);
    std::printf("simulator alone:            %9.1f us cpu per read\n", simUs);
    std::printf("reader without USB:         %9.1f us wall  %9.1f us cpu per read\n", direct.wallUs, direct.cpuUs);
    std::printf("  software time of a read:  %9.1f us cpu (simulator subtracted)\n", direct.cpuUs - simUs);
    std::printf("read through libusb:        %9.1f us wall  %9.1f us cpu per read\n", read.wallUs, read.cpuUs);
    std::printf("  software time of a read:  %9.1f us cpu (simulator subtracted; umockdev's emulation included)\n",
                read.cpuUs - simUs);
    std::printf("card records: %d\n", records);
    std::printf("parseData (photo + JPEG):   %9.1f us wall  %9.1f us cpu per record  (goal 2000 us)\n", recordUs,
                recordCpuUs);
    std::printf("  of which decodeWltPhoto:  %9.1f us wall  %9.1f us cpu\n", photoUs, photoCpuUs);
    std::printf("  (the rest of the wall time is writing idcard/pic.jpg to the disk)\n");
    const int failures = read.failures + direct.failures;
    if (failures || empty)
        std::printf("failures: reads %d, records %d\n", failures, empty);
    return failures || empty ? 1 : 0;
}
