// with-reader: runs a command with simulated card readers on its USB bus.
//
//   with-reader [--id VID:PID]... [--card DIR] [--version TEXT] [--phyid HEX] [--delay MS]
//               [--read-delay MS] [--unplug-on-read] [--sam-box] [--passport DIR] [--netid DIR]
//               [--scan-code TEXT [--scan-delay MS]] [--foreign VID:PID]... -- COMMAND [ARGS...]
//
// The readers are the reader simulator behind umockdev: the command (cardhub, idstation, a test
// program) finds them with the real libusb and talks to them in HID reports. A card directory
// holds text.bin (256 bytes) and photo.bin (1024 bytes). --read-delay holds the answer to the card
// read (30 01) only, so a read lasts that long while every other exchange is prompt;
// --unplug-on-read unplugs a reader as soon as it is asked to read the card (it never answers).
// --sam-box makes the readers (default one 0483:5751, version "DU8000(RER)_V3.0_SIMBOX") SAM
// boxes: no card; the security module answers a relayed card dialogue (readersim.h).
// --passport puts a passport chip on the readers: DIR holds dg1.bin, dg2.bin, dg11.bin and
// optionally seed.bin (16 bytes; else the seed comes from DG1's zone) and refusal.bin (one byte).
// --netid puts the network identity service behind the readers: DIR holds aes.hex, secret.txt,
// key.pem and optionally answer.json, card.bin and the flag file encrypt (netidpeer.h).
// --scan-code makes the readers scanners: each code scan started (09 3C 01) is acknowledged and,
// --scan-delay MS later, followed by the scanned TEXT (09 13 90 TEXT), as a person who shows a
// code would. The exit status is the command's.

#include "platform/readerglobals.h"
#include "netidpeer.h"
#include "passportchip.h"
#include "passportseed.h"
#include "readersim.h"
#include "runcommand.h"
#include "usbtestbed.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

void usage(FILE *out)
{
    std::fputs("usage: with-reader [--id VID:PID]... [--card DIR] [--version TEXT] [--phyid HEX]\n"
               "                   [--delay MS] [--read-delay MS] [--unplug-on-read] [--sam-box]\n"
               "                   [--passport DIR] [--netid DIR] [--scan-code TEXT [--scan-delay MS]]\n"
               "                   [--foreign VID:PID]... -- COMMAND [ARGS...]\n"
               "Runs COMMAND with simulated card readers (default one 0483:5752) on a USB bus\n"
               "emulated by umockdev. DIR holds text.bin (256 bytes) and photo.bin (1024 bytes);\n"
               "without --card no card lies on the reader. 2021:0005 speaks 0xBB frames.\n"
               "--passport DIR: a passport chip (dg1.bin, dg2.bin, dg11.bin, [seed.bin]);\n"
               "--netid DIR: the network identity service (aes.hex, secret.txt, key.pem,\n"
               "[answer.json], [card.bin], [encrypt]).\n",
               out);
}

bool parseId(const char *text, uint16_t &vid, uint16_t &pid)
{
    unsigned v = 0, p = 0;
    char tail = 0;
    if (std::sscanf(text, "%4x:%4x%c", &v, &p, &tail) != 2)
        return false;
    vid = uint16_t(v);
    pid = uint16_t(p);
    return true;
}

bool parseMs(const char *text, long &ms)
{
    char *end = nullptr;
    ms = std::strtol(text, &end, 10);
    return end && !*end && ms >= 0 && ms <= 60000;
}

bool parseHex(const std::string &text, readersim::Bytes &out)
{
    if (text.size() % 2 != 0 || text.empty() || text.size() > 64)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char *end = nullptr;
        const std::string pair = text.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (!end || *end != '\0')
            return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

// The programs' own reader table (readerUsbIdTable), read from its header alone: with-reader
// links none of the programs' code.
bool isSupportedReader(uint16_t vid, uint16_t pid)
{
    for (const ReaderUsbId &row : kReaderUsbIds) {
        if (row.vendorId == vid && row.productId == pid)
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    usbsim::UsbTestbed::reexecUnderWrapper(argc, argv);

    std::vector<std::pair<uint16_t, uint16_t>> readers, foreign;
    std::string cardDir, version;
    readersim::Bytes phyId;
    long delayMs = 0;
    long readDelayMs = 0;
    bool unplugOnRead = false;
    bool samBox = false;
    std::string passportDir, netidDir, scanCode;
    long scanDelayMs = 0;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "with-reader: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        // A time in milliseconds; a bad one ends the program.
        auto ms = [&](const char *name, const char *what, long &out) {
            const char *v = value(name);
            if (!parseMs(v, out)) {
                std::fprintf(stderr, "with-reader: bad %s '%s'\n", what, v);
                std::exit(2);
            }
        };
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--id" || a == "--foreign") {
            uint16_t vid, pid;
            const char *v = value(a.c_str());
            if (!parseId(v, vid, pid)) {
                std::fprintf(stderr, "with-reader: bad id '%s' (want VID:PID in hex)\n", v);
                return 2;
            }
            if (a == "--id" && !isSupportedReader(vid, pid))
                std::fprintf(stderr,
                             "with-reader: warning: %04x:%04x is not one of the supported readers; the "
                             "programs will ignore it (use --foreign for other devices)\n",
                             vid, pid);
            (a == "--id" ? readers : foreign).push_back({vid, pid});
        } else if (a == "--card") {
            cardDir = value("--card");
        } else if (a == "--version") {
            version = value("--version");
        } else if (a == "--phyid") {
            const char *v = value("--phyid");
            if (!parseHex(v, phyId)) {
                std::fprintf(stderr, "with-reader: bad physical id '%s' (hex bytes)\n", v);
                return 2;
            }
        } else if (a == "--delay") {
            ms("--delay", "delay", delayMs);
        } else if (a == "--read-delay") {
            ms("--read-delay", "read delay", readDelayMs);
        } else if (a == "--passport") {
            passportDir = value("--passport");
        } else if (a == "--netid") {
            netidDir = value("--netid");
        } else if (a == "--scan-code") {
            scanCode = value("--scan-code");
            if (scanCode.empty() || scanCode.size() > 512) {
                std::fprintf(stderr, "with-reader: the scanned code holds 1 to 512 characters\n");
                return 2;
            }
        } else if (a == "--scan-delay") {
            ms("--scan-delay", "scan delay", scanDelayMs);
        } else if (a == "--unplug-on-read") {
            unplugOnRead = true;
        } else if (a == "--sam-box") {
            samBox = true;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "with-reader: unknown option '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (i >= argc) {
        usage(stderr);
        return 2;
    }
    if (readers.empty())
        readers.push_back(samBox ? std::make_pair(uint16_t(0x0483), uint16_t(0x5751))
                                 : std::make_pair(uint16_t(0x0483), uint16_t(0x5752)));
    if (samBox && version.empty())
        version = "DU8000(RER)_V3.0_SIMBOX";
    if (samBox && !cardDir.empty()) {
        std::fprintf(stderr, "with-reader: a SAM box holds no card\n");
        return 2;
    }

    usbsim::UsbTestbed bed;
    for (const auto &r : readers) {
        const int h = bed.addReader(r.first, r.second);
        readersim::ReaderSimulator &sim = bed.simulator(h);
        if (r.first == 0x2021 && r.second == 0x0005)
            sim.setMode(readersim::Mode::EncryptingBb);
        if (!version.empty())
            sim.setVersion(version);
        sim.setSamBox(samBox);
        if (!phyId.empty())
            sim.setPhysicalId(phyId);
        sim.setAnswerDelay(std::chrono::milliseconds(delayMs));
        if (readDelayMs > 0) {
            readersim::Fault hold;
            hold.kind = readersim::Fault::Kind::Delay;
            hold.command = 0x3001;
            hold.count = -1;
            hold.delay = std::chrono::milliseconds(readDelayMs);
            sim.addFault(hold);
        }
        std::shared_ptr<readersim::PassportChip> chip;
        if (!passportDir.empty()) {
            chip = std::make_shared<readersim::PassportChip>();
            std::string error;
            if (!readersim::loadPassportChip(passportDir, *chip, &error)) {
                std::fprintf(stderr, "with-reader: %s: %s\n", passportDir.c_str(), error.c_str());
                return 2;
            }
            if (chip->seed.empty())
                chip->seed = readersim::passportSeedFromMrz(readersim::mrzOfDg1(chip->files[0x01]));
            if (chip->seed.size() != 16) {
                std::fprintf(stderr, "with-reader: %s: no seed.bin and no TD3 zone in dg1.bin\n", passportDir.c_str());
                return 2;
            }
        }
        std::shared_ptr<readersim::NetIdPeer> peer;
        if (!netidDir.empty()) {
            peer = std::make_shared<readersim::NetIdPeer>();
            std::string error;
            if (!readersim::loadNetIdPeer(netidDir, *peer, &error)) {
                std::fprintf(stderr, "with-reader: %s: %s\n", netidDir.c_str(), error.c_str());
                return 2;
            }
        }
        // What the scanner sends once it has read the code.
        readersim::Bytes scanned(3 + scanCode.size());
        scanned[0] = 0x09;
        scanned[1] = 0x13;
        scanned[2] = 0x90;
        std::copy(scanCode.begin(), scanCode.end(), scanned.begin() + 3);
        if (unplugOnRead || chip || peer || !scanCode.empty()) {
            // Unplugged from a thread of its own: the handler runs inside the device's I/O.
            sim.setHandler([&bed, h, unplugOnRead, chip, peer, scanCode, scanned, scanDelayMs](readersim::ReaderSimulator &s,
                                                                                   const readersim::Request &request) {
                if (chip && readersim::handlePassportRequest(s, *chip, request))
                    return true;
                if (peer && readersim::handleNetIdRequest(s, *peer, request))
                    return true;
                if (!scanCode.empty() && request.kind == readersim::Request::Kind::SamModule
                    && request.command == 0x093C && request.frame.size() > 10 && request.frame[9] == 0x01) {
                    s.emitFrame({0x09, 0x3C, 0x90});
                    s.pushFrame(scanned, 1, std::chrono::milliseconds(scanDelayMs));
                    return true;
                }
                if (!unplugOnRead || request.command != 0x3001)
                    return false;
                std::thread([&bed, h] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    bed.unplug(h);
                }).detach();
                return true;
            });
        }
        if (!cardDir.empty()) {
            std::string error;
            if (!sim.loadCard(cardDir, &error)) {
                std::fprintf(stderr, "with-reader: %s\n", error.c_str());
                return 2;
            }
        }
        const usbsim::DeviceInfo info = bed.info(h);
        std::fprintf(stderr, "with-reader: reader %04x:%04x at bus %d address %d%s\n", info.vendorId,
                     info.productId, info.bus, info.address, cardDir.empty() ? "" : " with a card");
    }
    for (const auto &f : foreign)
        bed.addForeignDevice(f.first, f.second);

    return usbsim::runCommand("with-reader", argv + i);
}
