/*
 * Plays a GSM SIM card over a TCP connection to vpcd. A worker thread started by start() dials the
 * loopback port, reads length-prefixed messages in run() and either handles them as one-byte
 * controls or passes them to answer(), sending back what that returns. The selected file, the logs
 * and the read ending are shared with callers' threads under m_mutex, while m_socketMutex guards
 * only the descriptor that stop() uses to wake the worker.
 */
#include "virtualsim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vsim {

namespace {

// TCP may deliver a message in pieces, so this loops until size bytes have arrived. False means
// the peer closed, an error occurred or stop() shut the socket down.
bool readAll(int fd, uint8_t *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Length and payload leave in one send, so 17 bytes go out behind 00 11. MSG_NOSIGNAL turns a
// vanished peer into a false result instead of a SIGPIPE that would end the process.
bool sendMessage(int fd, const Bytes &payload)
{
    Bytes out{uint8_t(payload.size() >> 8), uint8_t(payload.size() & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size());
}

Bytes withStatus(Bytes data, uint8_t sw1, uint8_t sw2)
{
    data.push_back(sw1);
    data.push_back(sw2);
    return data;
}

}  // namespace

VirtualSim::VirtualSim(SimFiles files, Protocol protocol) : m_files(std::move(files)), m_protocol(protocol) {}

VirtualSim::~VirtualSim() { stop(); }

// In the T=1 form the last byte is the check byte, the xor of those after 3B: 80 ^ 80 ^ 01 = 01.
Bytes VirtualSim::atr() const
{
    // T=0 only; or T=1 announced in TD1.
    return m_protocol == Protocol::T0 ? Bytes{0x3B, 0x02, 0x14, 0x50} : Bytes{0x3B, 0x80, 0x80, 0x01, 0x01};
}

Bytes VirtualSim::answer(const Bytes &apdu)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Logged before any check, so refused commands show up in apdus() too.
    m_apdus.push_back(apdu);
    if (apdu.size() < 4)
        return {0x67, 0x00};
    if (apdu[0] != 0xA0)
        return {0x6E, 0x00};
    const uint8_t ins = apdu[1];
    const size_t le = apdu.size() >= 5 ? apdu[4] : 0;
    // Only these two files can be read as plain bytes; with any other selected, READ BINARY gives
    // 94 00.
    auto file = [this](uint16_t fid) -> const Bytes * {
        if (fid == 0x2FE2)
            return &m_files.iccid;
        if (fid == 0x6F07)
            return &m_files.imsi;
        return nullptr;
    };
    switch (ins) {
    case 0xA4: {
        if (apdu.size() != 7 || apdu[4] != 2)
            return {0x67, 0x00};
        const uint16_t fid = uint16_t(apdu[5] << 8 | apdu[6]);
        if (fid != 0x3F00 && fid != 0x7F20 && fid != 0x7F10 && fid != 0x2FE2 && fid != 0x6F07 && fid != 0x6F42)
            return {0x94, 0x04};
        // Reached only for a known file, so a failed SELECT keeps the earlier selection.
        m_selected = fid;
        const bool dedicated = fid == 0x3F00 || fid == 0x7F20 || fid == 0x7F10;
        return {0x9F, uint8_t(dedicated ? 0x17 : 0x0F)};
    }
    case 0xC0: {
        // Only bytes 4 and 5 vary, holding the selected file's id; a shorter request gets a prefix
        // of this.
        Bytes info{0x00, 0x00, 0x00, 0xC8, uint8_t(m_selected >> 8), uint8_t(m_selected & 0xFF), 0x04, 0x00,
                   0x11, 0xF0, 0x44, 0x01, 0x02, 0x01, 0x28};
        if (le == 0 || le > info.size())
            return {0x67, 0x00};
        info.resize(le);
        return withStatus(info, 0x90, 0x00);
    }
    case 0xB0: {
        const Bytes *ef = file(m_selected);
        if (!ef)
            return {0x94, 0x00};
        const size_t offset = size_t(apdu[2] << 8 | apdu[3]);
        if (offset + le > ef->size())
            return {0x6B, 0x00};
        // The min keeps the end from falling before the offset. With offset 0, le 9 and 2 missing,
        // 7 bytes go out before the configured status word.
        const size_t end = offset + le - std::min(le, m_readMissing);
        return withStatus(Bytes(ef->begin() + long(offset), ef->begin() + long(end)), m_readSw1, m_readSw2);
    }
    case 0xB2: {
        if (m_selected != 0x6F42)
            return {0x94, 0x00};
        const size_t record = apdu[2];
        if (record == 0 || record > m_files.smsp.size() || apdu[3] != 0x04)
            return {0x6B, 0x00};
        const Bytes &r = m_files.smsp[record - 1];
        // The second status byte tells the reader the right length: a 40-byte record asked for
        // with another length gives 67 28.
        if (le != r.size())
            return {0x67, uint8_t(r.size())};
        return withStatus(r, 0x90, 0x00);
    }
    default:
        return {0x6D, 0x00};
    }
}

void VirtualSim::setReadBinaryEnding(uint8_t sw1, uint8_t sw2, size_t missing)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readSw1 = sw1;
    m_readSw2 = sw2;
    m_readMissing = missing;
}

std::vector<Bytes> VirtualSim::apdus() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_apdus;
}

int VirtualSim::resets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resets;
}

void VirtualSim::clearLog()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_apdus.clear();
    m_resets = 0;
}

void VirtualSim::start(uint16_t port)
{
    // Cleared first, or a start after a stop would leave run() at once. A running worker must be
    // stopped before another start, since assigning over a joinable std::thread terminates the
    // program.
    m_stop = false;
    m_thread = std::thread([this, port] { run(port); });
}

void VirtualSim::stop()
{
    // The worker owns its socket and closes it itself: closing it here while the worker still
    // reads could hand its number to someone else's new descriptor first. shutdown() only wakes
    // the read.
    m_stop = true;
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_socket >= 0)
            ::shutdown(m_socket, SHUT_RDWR);
    }
    if (m_thread.joinable())
        m_thread.join();
}

void VirtualSim::run(uint16_t port)
{
    while (!m_stop) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_socketMutex);
            // stop() may have run before the socket was published and found nothing to shut down.
            // Without this second look the worker would block in recv and the join would never
            // return.
            if (m_stop) {
                ::close(fd);
                break;
            }
            m_socket = fd;
        }
        m_connected = true;
        for (;;) {
            uint8_t head[2];
            if (!readAll(fd, head, 2))
                break;
            const size_t size = size_t(head[0] << 8 | head[1]);
            Bytes message(size);
            if (size > 0 && !readAll(fd, message.data(), size))
                break;
            if (std::getenv("VSIM_TRACE"))
                std::fprintf(stderr, "vsim %u: %zu bytes, first %02x\n", unsigned(port), size, size ? message[0] : 0);
            if (size == 1) {
                if (message[0] == 0x04) {
                    if (!sendMessage(fd, atr()))
                        break;
                } else if (message[0] == 0x01 || message[0] == 0x02) {
                    // Power-on and reset both return the selection to the master file; like
                    // power-off, they get no reply.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_resets;
                    m_selected = 0x3F00;
                }
                continue;
            }
            if (!sendMessage(fd, answer(message)))
                break;
        }
        m_connected = false;
        {
            // Withdrawn before the close, so stop() cannot shut down a descriptor number that has
            // since been reused.
            std::lock_guard<std::mutex> lock(m_socketMutex);
            m_socket = -1;
        }
        ::close(fd);
    }
}

}  // namespace vsim
