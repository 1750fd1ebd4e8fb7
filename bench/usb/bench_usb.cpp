// Software time of one reader exchange through the USB stack: 1000 version queries written with
// QUsbTransfer through the real libusb to the simulated reader (umockdev serves the device
// node), each waited for until its answer report is read. The reference is the simulator's own
// time for the same 1000 queries handed to it directly. It also measures what an open but idle
// simulated reader costs: the process's CPU time over two idle seconds with the reader open,
// against the same with the reader closed. Not a test: run it by hand; it re-runs itself under
// umockdev's preload library when needed.
//
//   bench_usb [count]

#include "platform/profile.h"
#include "platform/qusbdevice.h"
#include "platform/qusbtransfer.h"
#include "readersim.h"
#include "usbtestbed.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
    double wallUs = 0;
    double cpuUs = 0;
    int failures = 0;
};

const readersim::Bytes kQuery = readersim::ReaderSimulator::encodeSam({0x09, 0x01});

Result reference(int count)
{
    readersim::ReaderSimulator sim;
    Result r;
    QElapsedTimer t;
    const double cpu0 = cpuSeconds();
    t.start();
    for (int i = 0; i < count; ++i) {
        sim.hostWrite(kQuery);
        readersim::Report report;
        if (!sim.takeReport(report) || report.data[0] != 0xAA)
            ++r.failures;
    }
    r.wallUs = double(t.nsecsElapsed()) / 1000.0 / count;
    r.cpuUs = (cpuSeconds() - cpu0) * 1e6 / count;
    return r;
}

// One simulated reader on a testbed of its own, with our USB device and transfer on it.
struct SimReader {
    usbsim::UsbTestbed bed;
    // Both made once the reader is on the bus and the device open, as the programs do.
    std::unique_ptr<QUsbDevice> dev;
    std::unique_ptr<QUsbTransfer> transfer;

    explicit SimReader(std::chrono::microseconds idleReapWait)
    {
        bed.setIdleReapWait(idleReapWait);
        const usbsim::DeviceInfo info = bed.info(bed.addReader(0x0483, 0x5752));
        dev.reset(new QUsbDevice);
        dev->setId(QUsbDevice::Id(info.productId, info.vendorId, info.bus, info.address));
    }
    bool open()
    {
        if (dev->open() == 0) {
            transfer.reset(new QUsbTransfer(dev.get(), QUsbTransfer::interruptTransfer));
            if (transfer->open(QIODevice::ReadWrite))
                return true;
        }
        std::fprintf(stderr, "bench_usb: cannot open the simulated reader\n");
        return false;
    }
    ~SimReader()
    {
        if (transfer)
            transfer->close();
        transfer.reset();
        dev->close();
    }
};

Result throughUsb(int count, std::chrono::microseconds idleReapWait)
{
    SimReader sim(idleReapWait);
    Result r;
    if (!sim.open()) {
        r.failures = count;
        return r;
    }
    QUsbTransfer &transfer = *sim.transfer;
    const QByteArray query(reinterpret_cast<const char *>(kQuery.data()), int(kQuery.size()));

    auto exchange = [&]() {
        if (transfer.write(query) != query.size())
            return false;
        QByteArray answer;
        while (answer.size() < 64) {
            if (!transfer.waitForData(2000))
                return false;
            answer += transfer.read(64 - answer.size());
        }
        return answer.startsWith("\xAA\xAA\xAA\x96\x69");
    };
    for (int i = 0; i < 20; ++i)  // warm-up
        exchange();
    QElapsedTimer t;
    const double cpu0 = cpuSeconds();
    t.start();
    for (int i = 0; i < count; ++i) {
        if (!exchange())
            ++r.failures;
        if (i % 64 == 0)
            QCoreApplication::processEvents();
    }
    r.wallUs = double(t.nsecsElapsed()) / 1000.0 / count;
    r.cpuUs = (cpuSeconds() - cpu0) * 1e6 / count;
    return r;
}

// Percent of one core the process uses over `seconds` idle seconds, with the reader open (its
// transfer polling for reports, as the reader devices keep it) or closed.
double idleCpuPercent(bool open, std::chrono::microseconds idleReapWait, double seconds = 2.0)
{
    SimReader sim(idleReapWait);
    if (open && !sim.open())
        return -1;
    QThread::msleep(200);  // settle
    const double cpu0 = cpuSeconds();
    QElapsedTimer t;
    t.start();
    QThread::msleep(static_cast<unsigned long>(seconds * 1000));
    return (cpuSeconds() - cpu0) * 100.0 / (double(t.nsecsElapsed()) / 1e9);
}

}  // namespace

int main(int argc, char **argv)
{
    usbsim::UsbTestbed::reexecUnderWrapper(argc, argv);
    QCoreApplication app(argc, argv);
    initProgram(Profile::Service);
    // The per-packet log lines are debug and info lines; a production log runs without them.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;

    const Result ref = reference(count);
    const Result spin = throughUsb(count, std::chrono::microseconds(0));
    const Result held = throughUsb(count, std::chrono::microseconds(1000));
    const Result held50 = throughUsb(count, usbsim::kDefaultIdleReapWait);

    std::printf("version queries: %d\n", count);
    std::printf("simulator alone:                   %9.2f us wall  %9.2f us cpu per exchange\n", ref.wallUs,
                ref.cpuUs);
    std::printf("libusb + umockdev (spinning reaps): %9.2f us wall  %9.2f us cpu per exchange  ratio %.1f\n",
                spin.wallUs, spin.cpuUs, spin.wallUs / std::max(ref.wallUs, 1e-3));
    std::printf("libusb + umockdev (1 ms idle hold): %9.2f us wall  %9.2f us cpu per exchange  ratio %.1f\n",
                held.wallUs, held.cpuUs, held.wallUs / std::max(ref.wallUs, 1e-3));
    std::printf("libusb + umockdev (default hold):   %9.2f us wall  %9.2f us cpu per exchange  ratio %.1f\n",
                held50.wallUs, held50.cpuUs, held50.wallUs / std::max(ref.wallUs, 1e-3));
    const double idleClosed = idleCpuPercent(false, std::chrono::microseconds(1000));
    const double idleHeld1ms = idleCpuPercent(true, std::chrono::microseconds(1000));
    std::printf("idle, reader closed:                %6.2f %% of a core\n", idleClosed);
    std::printf("idle, reader open, 1 ms idle hold:  %6.2f %% of a core\n", idleHeld1ms);
    const double idleDefault = idleCpuPercent(true, usbsim::kDefaultIdleReapWait);
    std::printf("idle, reader open, default hold (up to %d ms when idle): %6.2f %% of a core\n",
                int(usbsim::kDefaultIdleReapWait.count() / 1000), idleDefault);
    if (ref.failures || spin.failures || held.failures)
        std::printf("failed exchanges: simulator %d, spinning %d, held %d\n", ref.failures, spin.failures,
                    held.failures);
    return (ref.failures || spin.failures || held.failures) ? 1 : 0;
}
