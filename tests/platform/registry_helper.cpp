// A second process on the registry store, for the tests that need one.
//
//   registry_helper writer ID N     N transactions: Counter += 1, W<ID>_<i> = i,
//                                   Shared = 4000 copies of one byte
//   registry_helper reader N        N reads of Shared; exit 3 on a torn value
//   registry_helper readonly KEY    checks a store it cannot write: exit 0 when
//                                   reads work and every write is refused with 5
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry.h"
#include "platform/winerror.h"

using namespace plat;

namespace {

// Every writer and reader works on this one key. The test creates the key before it starts any
// helper.
constexpr const char* kKey = "SOFTWARE\\QuayTest";

int Writer(int id, int n) {
    HKEY key;
    // A failed create exits 2. After that, each failing step exits with its own code from 4 to 9,
    // so the test can tell which step failed.
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, &key) != 0) return 2;
    std::string shared(4000, '\0');
    for (int i = 0; i < n; ++i) {
        RegTransaction tx;
        if (tx.Begin() != 0) return 4;
        // size starts at the four bytes of a DWORD. In the first transaction Counter does not
        // exist yet, so the query returns ERROR_FILE_NOT_FOUND, counter stays 0, and 1 is stored.
        uint32_t counter = 0, type = 0, size = sizeof counter;
        uint32_t err = RegQueryValueEx(key, "Counter", &type, &counter, &size);
        if (err != 0 && err != ERROR_FILE_NOT_FOUND) return 5;
        ++counter;
        if (RegSetValueEx(key, "Counter", REG_DWORD, &counter, sizeof counter) != 0) return 6;
        char name[32];
        snprintf(name, sizeof name, "W%d_%d", id, i);
        uint32_t v = static_cast<uint32_t>(i);
        if (RegSetValueEx(key, name, REG_DWORD, &v, sizeof v) != 0) return 7;
        // The fill byte comes from id and i. For example, writer 1 at i = 2 gives (7 + 2) % 26 =
        // 9, which is 'j'. All 4000 bytes of one write are equal, and Reader relies on that.
        memset(shared.data(), 'a' + (id * 7 + i) % 26, shared.size());
        if (RegSetValueEx(key, "Shared", REG_BINARY, shared.data(), static_cast<uint32_t>(shared.size())) != 0)
            return 8;
        // The test expects Counter to equal writers times transactions, so each read, increment
        // and write of Counter must commit as one unit.
        if (tx.Commit() != 0) return 9;
    }
    RegCloseKey(key);
    return 0;
}

int Reader(int n) {
    // The buffer is twice the expected size. A longer value, up to 8000 bytes, is therefore read
    // whole and fails the size check with 3 rather than failing with 2.
    std::string buf(8000, '\0');
    int seen = 0;
    for (int i = 0; i < n; ++i) {
        HKEY key;
        // A failed open skips this round, and the round is not counted.
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, KEY_READ, &key) != 0) continue;
        uint32_t type = 0, size = static_cast<uint32_t>(buf.size());
        uint32_t err = RegQueryValueEx(key, "Shared", &type, buf.data(), &size);
        RegCloseKey(key);
        // Shared is absent until some writer commits, so those reads are skipped.
        if (err == ERROR_FILE_NOT_FOUND) continue;
        if (err != 0) return 2;
        // A wrong length, or any byte that differs from the first, means a value mixed from two
        // writes: exit 3.
        if (size != 4000) return 3;
        for (uint32_t k = 1; k < size; ++k) {
            if (buf[k] != buf[0]) return 3;
        }
        ++seen;
    }
    // Prints only how many whole values were seen. Pass or fail is carried by the exit code.
    printf("%d\n", seen);
    return 0;
}

int ReadOnly(const char* path) {
    // Exit 10 when the store is not in read-only mode, because the refusals checked below would
    // then prove nothing.
    if (!RegistryIsReadOnly()) return 10;
    HKEY key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, KEY_READ, &key) != 0) return 11;
    char buf[64];
    uint32_t type = 0, size = sizeof buf;
    // The test stored "value" with its NUL, so strcmp can read the returned buffer directly.
    if (RegQueryValueEx(key, "Name", &type, buf, &size) != 0 || strcmp(buf, "value") != 0) return 12;
    if (RegSetValueEx(key, "Name", REG_SZ, "x", 2) != ERROR_ACCESS_DENIED) return 13;
    RegCloseKey(key);
    // A write-access open, a new key and a tree delete must each be refused with
    // ERROR_ACCESS_DENIED, just as the value write was.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &key) != ERROR_ACCESS_DENIED) return 14;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", KEY_ALL_ACCESS, &key) != ERROR_ACCESS_DENIED) return 15;
    if (RegDeleteTree(HKEY_LOCAL_MACHINE, path) != ERROR_ACCESS_DENIED) return 16;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so a bad count runs no rounds. An unknown
    // command or wrong argument count exits 100.
    if (argc == 4 && strcmp(argv[1], "writer") == 0) return Writer(atoi(argv[2]), atoi(argv[3]));
    if (argc == 3 && strcmp(argv[1], "reader") == 0) return Reader(atoi(argv[2]));
    if (argc == 3 && strcmp(argv[1], "readonly") == 0) return ReadOnly(argv[2]);
    return 100;
}
