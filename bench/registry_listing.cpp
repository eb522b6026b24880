// Time to list a big key of the registry store, as quayreg, the applet and
// every program list one: value by value with RegEnumValue (name, type and
// size), then RegQueryValueEx for the data.
//
//   bench_registry_listing [values]      (default 20000)
//
// The key is an access list after that many peers were recorded. Prints the
// time of a whole listing in index order, and the cost of one lookup by
// index when the enumeration does not go in order (each then counts from
// the start), which is what every lookup cost when listing was quadratic.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/registry.h"

namespace {

constexpr const char* kAccessList = "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\AccessList";

double NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Lists the value at `index` as quayreg does; false past the end.
bool ListOne(plat::HKEY key, uint32_t index) {
    char name[plat::kRegMaxValueName + 1];
    uint32_t nameSize = sizeof name, type = 0, size = 0;
    if (plat::RegEnumValue(key, index, name, &nameSize, &type, nullptr, &size) != 0) return false;
    uint8_t data[64];
    size = sizeof data;
    return plat::RegQueryValueEx(key, name, &type, data, &size) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t values = argc > 1 ? static_cast<uint32_t>(atoi(argv[1])) : 20000;
    if (values < 100) values = 100;
    if (getenv("TWQUAY_REGISTRY") == nullptr) {
        static char dir[] = "/tmp/quaylistbench.XXXXXX";
        setenv("TWQUAY_REGISTRY", (std::string(mkdtemp(dir)) + "/registry.db").c_str(), 1);
    }
    plat::HKEY key;
    if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, kAccessList, plat::KEY_ALL_ACCESS, &key) != 0) {
        fprintf(stderr, "cannot create the store at %s\n", plat::RegistryPath().c_str());
        return 1;
    }
    double t0 = NowMs();
    {
        plat::RegTransaction tx;
        if (tx.Begin() != 0) return 1;
        for (uint32_t i = 0; i < values; ++i) {
            char name[24];
            snprintf(name, sizeof name, "02-00-00-%02X-%02X-%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
            uint32_t zero = 0;
            if (plat::RegSetValueEx(key, name, plat::REG_DWORD, &zero, sizeof zero) != 0) return 1;
        }
        if (tx.Commit() != 0) return 1;
    }
    printf("store: %s\n", plat::RegistryPath().c_str());
    printf("%u values written in one transaction: %.0f ms\n", values, NowMs() - t0);

    for (int run = 0; run < 3; ++run) {
        t0 = NowMs();
        uint32_t n = 0;
        while (ListOne(key, n)) ++n;
        double ms = NowMs() - t0;
        printf("listing in index order: %u values in %.1f ms (%.2f us a value)\n", n, ms, ms * 1000 / n);
    }
    // Out of order: every lookup counts from the start of the key.
    const uint32_t probes = 200;
    t0 = NowMs();
    for (uint32_t i = 0; i < probes; ++i) (void)ListOne(key, values - 1 - i);
    double each = (NowMs() - t0) / probes;
    printf(
        "one lookup by index near the end, out of order: %.2f ms (a listing at that cost: %.0f "
        "s)\n",
        each, each * values / 2 / 1000);
    plat::RegCloseKey(key);
    return 0;
}
