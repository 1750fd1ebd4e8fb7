// with-reader: runs a command with simulated card readers on its USB bus.
//
//   with-reader [--id VID:PID]... [--card DIR] [--version TEXT] [--phyid HEX] [--delay MS]
//               [--foreign VID:PID]... -- COMMAND [ARGS...]
//
// The readers are the reader simulator behind umockdev: the command (cardhub, idstation, a test
// program) finds them with the real libusb and talks to them in HID reports. A card directory
// holds text.bin (256 bytes) and photo.bin (1024 bytes). The exit status is the command's.

#include "readersim.h"
#include "usbtestbed.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_child = 0;

void forwardSignal(int sig)
{
    if (g_child > 0)
        kill(g_child, sig);
}

void usage(FILE *out)
{
    std::fputs("usage: with-reader [--id VID:PID]... [--card DIR] [--version TEXT] [--phyid HEX]\n"
               "                   [--delay MS] [--foreign VID:PID]... -- COMMAND [ARGS...]\n"
               "Runs COMMAND with simulated card readers (default one 0483:5752) on a USB bus\n"
               "emulated by umockdev. DIR holds text.bin (256 bytes) and photo.bin (1024 bytes);\n"
               "without --card no card lies on the reader. 2021:0005 speaks 0xBB frames.\n",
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

}  // namespace

int main(int argc, char **argv)
{
    usbsim::UsbTestbed::reexecUnderWrapper(argc, argv);

    std::vector<std::pair<uint16_t, uint16_t>> readers, foreign;
    std::string cardDir, version;
    readersim::Bytes phyId;
    long delayMs = 0;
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
            char *end = nullptr;
            const char *v = value("--delay");
            delayMs = std::strtol(v, &end, 10);
            if (!end || *end || delayMs < 0 || delayMs > 60000) {
                std::fprintf(stderr, "with-reader: bad delay '%s'\n", v);
                return 2;
            }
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
        readers.push_back({0x0483, 0x5752});

    usbsim::UsbTestbed bed;
    for (const auto &r : readers) {
        const int h = bed.addReader(r.first, r.second);
        readersim::ReaderSimulator &sim = bed.simulator(h);
        if (r.first == 0x2021 && r.second == 0x0005)
            sim.setMode(readersim::Mode::EncryptingBb);
        if (!version.empty())
            sim.setVersion(version);
        if (!phyId.empty())
            sim.setPhysicalId(phyId);
        sim.setAnswerDelay(std::chrono::milliseconds(delayMs));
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

    struct sigaction sa {};
    sa.sa_handler = forwardSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    const pid_t child = fork();
    if (child < 0) {
        std::perror("with-reader: fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[i], argv + i);
        std::fprintf(stderr, "with-reader: cannot run %s: %s\n", argv[i], std::strerror(errno));
        _exit(127);
    }
    g_child = child;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("with-reader: waitpid");
            return 2;
        }
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}
