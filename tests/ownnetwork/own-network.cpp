// own-network: runs a command in a network namespace of its own, with its loopback up.
//
//   own-network COMMAND [ARGS...]
//
// The service binds fixed ports (its WebSocket and HTTP ports, the cloud card cache's port): two
// tests that start it would take them from each other. Each in a namespace of its own, they run
// side by side. The fixed ports are reserved there, so that no client of the test is given one
// of them as its own port. Exit status: the command's; 125 when no namespace can be made, 127
// when the command cannot be run.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kFixedPorts[] = "6888,8989,32561,34256,34257,35561";

bool loopbackUp()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = short(request.ifr_flags | IFF_UP);
        up = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(s);
    return up;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("usage: own-network COMMAND [ARGS...]\n", stderr);
        return 2;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "own-network: no network namespace of its own: %s\n", std::strerror(errno));
        return 125;
    }
    if (!loopbackUp()) {
        std::fprintf(stderr, "own-network: the loopback does not come up: %s\n", std::strerror(errno));
        return 125;
    }
    // Best effort: without it a client may rarely be given a fixed port, as on any machine.
    const int reserved = ::open("/proc/sys/net/ipv4/ip_local_reserved_ports", O_WRONLY | O_CLOEXEC);
    if (reserved >= 0) {
        if (::write(reserved, kFixedPorts, sizeof kFixedPorts - 1) < 0)
            std::fprintf(stderr, "own-network: the fixed ports stay unreserved: %s\n", std::strerror(errno));
        ::close(reserved);
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "own-network: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
