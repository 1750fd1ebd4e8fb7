#pragma once

// A virtual SIM card for the smart-card tests: a client of vsmartcard's vpcd driver (the reader
// that pcscd loads), holding a GSM 11.11 file tree. vpcd listens on a TCP port; the card connects
// to it and answers what it is sent. Every message is a 16-bit big-endian length and its bytes:
// one byte is a control (00 power off, 01 power on, 02 reset, 04 send the ATR), anything longer
// an APDU, answered with the response bytes and the status word.
//
// Files: MF 3F00 with EF ICCID 2FE2 (10 bytes), DF GSM 7F20 with EF IMSI 6F07 (9 bytes), DF
// TELECOM 7F10 with EF SMSP 6F42 (records of 40 bytes). Commands (class A0):
//   A4 00 00 02 <fid>  SELECT          -> 9F <length of the file information>; 94 04 not found
//   C0 00 00 <n>       GET RESPONSE    -> the selected file's information (15 bytes), 90 00
//   B0 <off> <n>       READ BINARY     -> n bytes of the selected EF, 90 00 (setReadBinaryEnding)
//   B2 <rec> 04 <n>    READ RECORD     -> record rec (from 1), 90 00
// Errors: 6E 00 (class), 6D 00 (instruction), 67 00 (length), 94 00 (no EF selected), 6B 00
// (offset or record outside the file), 94 04 (file not found).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vsim {

using Bytes = std::vector<uint8_t>;

struct SimFiles {
    Bytes iccid{0x98, 0x68, 0x00, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10, 0xF2};
    Bytes imsi{0x08, 0x09, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10};
    std::vector<Bytes> smsp;   // 40-byte records
};

class VirtualSim {
public:
    enum class Protocol { T0, T1 };
    VirtualSim(SimFiles files, Protocol protocol = Protocol::T0);
    ~VirtualSim();

    // Connects to vpcd at 127.0.0.1:port (retrying while vpcd is not listening yet) and serves it
    // in a thread of its own until stop().
    void start(uint16_t port);
    void stop();
    bool connected() const { return m_connected; }

    // The card's answer to one APDU (also used directly by tests).
    Bytes answer(const Bytes &apdu);
    Bytes atr() const;

    // How READ BINARY answers from now on: the data with its last `missing` bytes left out (an
    // answer cut short), then the status word sw1 sw2. Default: all the data and 90 00.
    void setReadBinaryEnding(uint8_t sw1, uint8_t sw2, size_t missing = 0);

    // What the card saw: every APDU, and the number of resets and power-ons.
    std::vector<Bytes> apdus() const;
    int resets() const;
    void clearLog();

private:
    void run(uint16_t port);

    SimFiles m_files;
    Protocol m_protocol;
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_apdus;
    int m_resets = 0;
    uint16_t m_selected = 0x3F00;
    uint8_t m_readSw1 = 0x90;
    uint8_t m_readSw2 = 0x00;
    size_t m_readMissing = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_connected{false};
    std::mutex m_socketMutex;
    int m_socket = -1;  // the worker's connection, known to stop only to wake its read
    std::thread m_thread;
};

}  // namespace vsim
