// Time of one registry read while another process writes in a loop.
//
//   bench_registry_read_latency [reads]
//
// The reader does what the protocol thread does for every discovery request:
// open the access-list key with full access, read two DWORDs and the peer's
// value, close. A child process meanwhile rewrites values of the same key as
// fast as it can (one transaction each, several values per transaction).
// Prints the median, 99th percentile and maximum, with and without the writer.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"

namespace {

constexpr const char* kAccessList = "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\AccessList";

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int Writer() {
    plat::HKEY key;
    if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, kAccessList, plat::KEY_ALL_ACCESS, &key) != 0) return 1;
    for (uint32_t i = 0;; ++i) {
        plat::RegTransaction tx;
        if (tx.Begin() != 0) continue;
        for (uint32_t k = 0; k < 8; ++k) {
            char name[32];
            snprintf(name, sizeof name, "00-11-22-33-%02X-%02X", k, i & 0xFF);
            uint32_t v = i;
            (void)plat::RegSetValueEx(key, name, plat::REG_DWORD, &v, sizeof v);
        }
        (void)tx.Commit();
    }
}

std::vector<int64_t> Reads(int n) {
    std::vector<int64_t> ns;
    ns.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        int64_t t0 = NowNs();
        plat::HKEY key;
        if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, kAccessList, plat::KEY_ALL_ACCESS, &key) == 0) {
            uint32_t v = 0, size = sizeof v;
            (void)plat::RegQueryValueEx(key, "IsWhiteList", nullptr, &v, &size);
            size = sizeof v;
            (void)plat::RegQueryValueEx(key, "ActiveEntries", nullptr, &v, &size);
            size = sizeof v;
            (void)plat::RegQueryValueEx(key, "00-0A-1B-2C-3D-4E", nullptr, &v, &size);
            plat::RegCloseKey(key);
        }
        ns.push_back(NowNs() - t0);
    }
    return ns;
}

void Report(const char* label, std::vector<int64_t> ns) {
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
        return static_cast<double>(ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1))]) / 1000.0;
    };
    printf("%-30s reads %6zu  median %8.1f us  p99 %8.1f us  max %8.1f us\n", label, ns.size(), at(0.5), at(0.99),
           at(1.0));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--writer") == 0) return Writer();
    int reads = argc > 1 ? atoi(argv[1]) : 20000;
    if (reads < 100) reads = 100;
    if (getenv("TWQUAY_REGISTRY") == nullptr) {
        static char dir[] = "/tmp/quayregbench.XXXXXX";
        setenv("TWQUAY_REGISTRY", (std::string(mkdtemp(dir)) + "/registry.db").c_str(), 1);
    }
    plat::HKEY key;
    if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, kAccessList, plat::KEY_ALL_ACCESS, &key) != 0) {
        fprintf(stderr, "cannot create the store at %s\n", plat::RegistryPath().c_str());
        return 1;
    }
    uint32_t one = 1;
    (void)plat::RegSetValueEx(key, "ActiveEntries", plat::REG_DWORD, &one, sizeof one);
    (void)plat::RegSetValueEx(key, "00-0A-1B-2C-3D-4E", plat::REG_DWORD, &one, sizeof one);
    plat::RegCloseKey(key);

    printf("store: %s\n", plat::RegistryPath().c_str());
    Report("read, no writer", Reads(reads));

    plat::ChildProcess writer;
    if (plat::CreateChildWithPipes("\"" + std::string(argv[0]) + "\" --writer", "", &writer) != 0) {
        fprintf(stderr, "cannot start the writer\n");
        return 1;
    }
    usleep(200000);
    Report("read, another process writing", Reads(reads));
    writer.process.Terminate(0);
    return 0;
}
