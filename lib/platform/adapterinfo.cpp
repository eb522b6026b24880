// Adapter information from if_nametoindex and /sys/class/net.
#include "platform/adapterinfo.h"

#include <net/if.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace plat {

namespace {

std::string SysClassNet(const char* name) {
    const char* root = std::getenv("TWQUAY_SYSFS");
    return std::string(root != nullptr && *root != '\0' ? root : "/sys") + "/class/net/" + name;
}

bool Exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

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
    std::string dir = SysClassNet(name);
    std::ifstream in(dir + "/type");
    int arphrd = -1;
    if (!(in >> arphrd)) return 0;
    switch (arphrd) {
        case 1:  // ARPHRD_ETHER
            *type = Exists(dir + "/wireless") || Exists(dir + "/phy80211") ? IF_TYPE_IEEE80211
                                                                           : IF_TYPE_ETHERNET_CSMACD;
            break;
        case 772:  // ARPHRD_LOOPBACK
            *type = IF_TYPE_SOFTWARE_LOOPBACK;
            break;
        case 512:  // ARPHRD_PPP
            *type = IF_TYPE_PPP;
            break;
        default:
            *type = IF_TYPE_OTHER;
            break;
    }
    return 1;
}

}  // namespace plat
