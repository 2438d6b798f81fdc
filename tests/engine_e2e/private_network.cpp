// Each test process gets a network namespace of its own, so its fixed ports
// (5000, 51477) meet neither another build's test run nor an engine someone
// left running: RESOURCE_LOCK only orders the tests of one CTest run. X
// clients still reach the private Xvfb through its socket file.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

bool bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        // Before any thread exists: the namespace is the calling thread's.
        if (::unshare(CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "no private network namespace (%s): the tests use the host's loopback\n",
                         std::strerror(errno));
            return;
        }
        ASSERT_TRUE(bring_loopback_up()) << "cannot bring up the private loopback: " << std::strerror(errno);
        // A fresh namespace has no reserved ports: keep client connections off
        // the product's ports, as tools/test.sh does on the host.
        std::ofstream("/proc/sys/net/ipv4/ip_local_reserved_ports") << "5000,51477,51478";
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace
