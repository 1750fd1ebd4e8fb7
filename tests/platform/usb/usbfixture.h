#pragma once

// Shared helpers of the USB tests: one testbed per test program, readers added per test and
// unplugged at its end.

#include "platform/qusbdevice.h"
#include "usbtestbed.h"

#include <QByteArray>

#include <memory>
#include <vector>

namespace usbtest {

inline QByteArray toQt(const readersim::Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

inline readersim::Bytes toBytes(const QByteArray &b)
{
    return readersim::Bytes(b.begin(), b.end());
}

inline QByteArray samFrame(const QByteArray &data, int kind = 1)
{
    return toQt(readersim::ReaderSimulator::encodeSam(toBytes(data), kind));
}

// A pattern of `n` bytes that never looks like a preamble.
inline QByteArray pattern(int n, int seed = 0)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b.append(char((i * 7 + seed) % 200 + 1));
    return b;
}

inline readersim::Fault fault(readersim::Fault::Kind kind,
                              uint32_t command = readersim::kAnyCommand, int count = 1)
{
    readersim::Fault f;
    f.kind = kind;
    f.command = command;
    f.count = count;
    return f;
}

// How many requests for `command` the simulated reader has had.
inline int requestsFor(const readersim::ReaderSimulator &sim, uint32_t command)
{
    int n = 0;
    for (const readersim::Request &r : sim.requests())
        n += r.command == command ? 1 : 0;
    return n;
}

// The id our USB classes know a device of the testbed by.
inline QUsbDevice::Id readerId(usbsim::UsbTestbed &bed, int handle)
{
    const usbsim::DeviceInfo i = bed.info(handle);
    return QUsbDevice::Id(i.productId, i.vendorId, i.bus, i.address);
}

class Bed {
public:
    usbsim::UsbTestbed &testbed()
    {
        if (!m_bed)
            m_bed.reset(new usbsim::UsbTestbed);
        return *m_bed;
    }

    int addReader(quint16 vid = 0x0483, quint16 pid = 0x5752)
    {
        const int h = testbed().addReader(vid, pid);
        m_added.push_back(h);
        return h;
    }

    int addForeign(quint16 vid, quint16 pid)
    {
        const int h = testbed().addForeignDevice(vid, pid);
        m_added.push_back(h);
        return h;
    }

    QUsbDevice::Id id(int handle) { return readerId(testbed(), handle); }

    readersim::ReaderSimulator &sim(int handle) { return testbed().simulator(handle); }

    // Unplugs what the test added, so the next test starts on an empty bus.
    void unplugAll()
    {
        for (int h : m_added)
            testbed().unplug(h);
        m_added.clear();
    }

private:
    std::unique_ptr<usbsim::UsbTestbed> m_bed;
    std::vector<int> m_added;
};

}  // namespace usbtest
