// Adapter information from the interface ioctls of the calling thread's
// network namespace (sysfs would show the namespace it was mounted in).
#include "platform/adapterinfo.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {

namespace {
constexpr unsigned long kSiocGiwName = 0x8B01;  // wireless extensions: answers only for wireless devices
}

int GetAdapterIndexA(const char* name, uint32_t* index) {
    if (name == nullptr || index == nullptr) return 0;
    unsigned i = if_nametoindex(name);
    if (i == 0) return 0;
    *index = i;
    return 1;
}

int GetAdapterType(uint32_t index, uint32_t* type) {
    char name[IF_NAMESIZE];
    if (type == nullptr || if_indextoname(index, name) == nullptr) return 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    ifreq ifr{};
    memcpy(ifr.ifr_name, name, sizeof name);  // if_indextoname fills at most IFNAMSIZ
    bool ok = ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
    int hwType = ifr.ifr_hwaddr.sa_family;
    ifreq iw{};  // large enough for the wireless request
    memcpy(iw.ifr_name, name, sizeof name);
    bool wireless = ok && ioctl(fd, kSiocGiwName, &iw) == 0;
    close(fd);
    if (!ok) return 0;
    switch (hwType) {
        case ARPHRD_ETHER:
            *type = wireless ? IF_TYPE_IEEE80211 : IF_TYPE_ETHERNET_CSMACD;
            break;
        case ARPHRD_LOOPBACK:
            *type = IF_TYPE_SOFTWARE_LOOPBACK;
            break;
        case ARPHRD_PPP:
            *type = IF_TYPE_PPP;
            break;
        default:
            *type = IF_TYPE_OTHER;
            break;
    }
    return 1;
}

}  // namespace plat
