/*
 * Tests the registry API against a store of its own for each test, chosen through TWQUAY_REGISTRY
 * and pointing into a fresh temporary directory. The fixture records the handles it opens and
 * closes them at teardown. The cases check case-insensitive paths and names, query sizing,
 * enumeration order and speed, stale handles after deletion, transactions, the serial-port map,
 * read-only stores and the change stamp. Some tests start registry_helper as separate processes.
 * Others open the store's SQLite file directly and change its vals table, to stand for writes made
 * by other means.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "platform/winerror.h"
#include "support/asuser.h"
#include "support/tempdir.h"

namespace {

using namespace plat;

// Each test gets a store of its own in a fresh directory.
class RegistryTest : public testing::Test {
  protected:
    // The store file lives under dir_/reg, so each test begins with no store at all. The file
    // appears only at the first write.
    void SetUp() override { setenv("TWQUAY_REGISTRY", (dir_ / "reg/registry.db").c_str(), 1); }
    void TearDown() override {
        // Closes every handle that Create recorded or that a test pushed, then clears the variable
        // so the next test sets its own path.
        for (HKEY k : open_) RegCloseKey(k);
        unsetenv("TWQUAY_REGISTRY");
    }

    // Opens the path if it exists, or creates it, with full access, and records the handle for
    // TearDown.
    HKEY Create(const char* path) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &k), ERROR_SUCCESS) << path;
        open_.push_back(k);
        return k;
    }
    void SetString(HKEY k, const char* name, const std::string& text) {
        // The size includes the terminating NUL: "eth0" is stored as 5 bytes, so a query hands
        // back a C string.
        ASSERT_EQ(RegSetValueEx(k, name, REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1)), ERROR_SUCCESS);
    }
    void SetDword(HKEY k, const char* name, uint32_t v) {
        ASSERT_EQ(RegSetValueEx(k, name, REG_DWORD, &v, sizeof v), ERROR_SUCCESS);
    }
    // Asks for names by index from 0 until a call fails; that failure must be ERROR_NO_MORE_ITEMS.
    // On success, size is the name's length without its NUL, as the expected vectors show.
    std::vector<std::string> Subkeys(HKEY k) {
        std::vector<std::string> names;
        char name[300];
        for (uint32_t i = 0;; ++i) {
            uint32_t size = sizeof name;
            uint32_t err = RegEnumKeyEx(k, i, name, &size);
            if (err != ERROR_SUCCESS) {
                EXPECT_EQ(err, ERROR_NO_MORE_ITEMS);
                return names;
            }
            names.emplace_back(name, size);
        }
    }
    std::vector<std::string> Values(HKEY k) {
        std::vector<std::string> names;
        char name[300];
        for (uint32_t i = 0;; ++i) {
            uint32_t size = sizeof name;
            // Works the same way as Subkeys but through RegEnumValue. The type and data pointers
            // are null, so only names are fetched.
            uint32_t err = RegEnumValue(k, i, name, &size, nullptr, nullptr, nullptr);
            if (err != ERROR_SUCCESS) {
                EXPECT_EQ(err, ERROR_NO_MORE_ITEMS);
                return names;
            }
            names.emplace_back(name, size);
        }
    }

    // A temporary directory per test, which holds the store and, in some tests, other store files.
    testsupport::TempDir dir_;
    std::vector<HKEY> open_;
};

TEST_F(RegistryTest, PathsAndNamesCompareWithoutCaseAndKeepTheirCase) {
    HKEY params = Create(kParametersKey);
    SetString(params, "NetDevice", "eth0");
    SetString(params, "KeepaliveTimeoutSec", "20");

    HKEY again = nullptr;
    // A path in a different case and with a trailing backslash opens the same key. RegKeyPath then
    // returns the spelling the key was created with.
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "system\\CURRENTCONTROLSET\\services\\twquaysrvc\\parameters\\",
                           KEY_READ, &again),
              ERROR_SUCCESS);
    open_.push_back(again);
    EXPECT_EQ(RegKeyPath(again), kParametersKey);

    char buf[32];
    uint32_t type = 0, size = sizeof buf;
    // The value name is matched without case; the query returns the stored bytes, NUL included.
    ASSERT_EQ(RegQueryValueEx(again, "NETDEVICE", &type, buf, &size), ERROR_SUCCESS);
    EXPECT_STREQ(buf, "eth0");

    SetString(params, "netdevice", "eth1");  // replaces, keeps name and place
    EXPECT_EQ(Values(params), (std::vector<std::string>{"NetDevice", "KeepaliveTimeoutSec"}));
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueEx(again, "NetDevice", &type, buf, &size), ERROR_SUCCESS);
    EXPECT_STREQ(buf, "eth1");

    HKEY services = Create("SYSTEM\\CurrentControlSet\\SERVICES");  // exists: opened, not made again
    // The earlier Create made every missing parent. The lookup through "SERVICES" found the
    // existing key, so there is exactly one subkey, keeping its original case.
    EXPECT_EQ(Subkeys(services), std::vector<std::string>{"TwQuaySrvc"});
}

TEST_F(RegistryTest, ValuesAreDeletedByANameOfAnyCase) {
    HKEY params = Create(kParametersKey);
    SetString(params, "NetDevice", "eth0");
    SetString(params, "AppDirectory", "/var/lib/twquay");
    SetDword(params, "KeepaliveTimeoutSec", 20);
    const char* const spellings[] = {"netdevice", "APPDIRECTORY", "KeepaliveTimeoutSec"};
    for (const char* name : spellings) {
        SCOPED_TRACE(name);
        // The first two spellings differ in case from the stored names. Each value is deleted, and
        // a later query or a second delete reports ERROR_FILE_NOT_FOUND.
        EXPECT_EQ(RegDeleteValue(params, name), ERROR_SUCCESS);
        uint32_t size = 0;
        // A null type and null data with size 0 only ask whether the value exists.
        EXPECT_EQ(RegQueryValueEx(params, name, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegDeleteValue(params, name), ERROR_FILE_NOT_FOUND) << "gone already";
    }
    EXPECT_TRUE(Values(params).empty());
}

TEST_F(RegistryTest, QueryReportsTypeSizeAndMoreData) {
    HKEY k = Create("SOFTWARE\\Q");
    SetDword(k, "KeepaliveTimeoutSec", 20);  // a DWORD where text is expected
    SetString(k, "Text", "abcdef");

    char buf[64];
    uint32_t type = 0, size = sizeof buf;
    ASSERT_EQ(RegQueryValueEx(k, "KeepaliveTimeoutSec", &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD) << "the caller must see the type to reject it";
    // A DWORD occupies 4 bytes.
    EXPECT_EQ(size, 4u);

    struct Case {
        uint32_t bufferSize;
        uint32_t result;
        uint32_t sizeAfter;
    };
    // "abcdef" is stored as 7 bytes with its NUL. A buffer of 7 or more succeeds; 6 or 0 gives
    // ERROR_MORE_DATA. Every case reports 7 as the needed size, and REG_SZ as the type.
    const Case cases[] = {
        {64, ERROR_SUCCESS, 7}, {7, ERROR_SUCCESS, 7}, {6, ERROR_MORE_DATA, 7}, {0, ERROR_MORE_DATA, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bufferSize);
        type = 0;
        size = c.bufferSize;
        // Filling with 'x' first means buf[bufferSize] is still 'x' after a short read. For the
        // 0-byte case that is buf[0].
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(RegQueryValueEx(k, "Text", &type, buf, &size), c.result);
        EXPECT_EQ(size, c.sizeAfter);
        EXPECT_EQ(type, REG_SZ);
        if (c.result == ERROR_MORE_DATA) {
            EXPECT_EQ(buf[c.bufferSize], 'x') << "nothing written past the buffer";
        }
    }
    size = 0;
    EXPECT_EQ(RegQueryValueEx(k, "Text", &type, nullptr, &size), ERROR_SUCCESS);  // size only
    EXPECT_EQ(size, 7u);
    // A missing value fails even with a buffer and a leftover size.
    EXPECT_EQ(RegQueryValueEx(k, "Missing", &type, buf, &size), ERROR_FILE_NOT_FOUND);

    // Values of any type are kept as bytes with their type.
    const char raw[3] = {1, 0, 2};
    // The embedded zero byte shows that data is kept by length, not read as a C string.
    ASSERT_EQ(RegSetValueEx(k, "Odd", 42, raw, 3), ERROR_SUCCESS);
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueEx(k, "Odd", &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, 42u);
    EXPECT_EQ(std::string(buf, size), std::string(raw, 3));
}

TEST_F(RegistryTest, EnumerationSortsSubkeysAndKeepsValuesInCreationOrder) {
    HKEY k = Create("SOFTWARE\\Order");
    // The subkeys are created in the order b, A, c, B2, which is not their sorted order.
    for (const char* name : {"b", "A", "c", "B2"}) Create((std::string("SOFTWARE\\Order\\") + name).c_str());
    for (const char* name : {"z", "a", "M"}) SetDword(k, name, 1);
    // "A" matches the existing "a" without case, so the name "a" stays and only its data changes
    // to 2.
    SetDword(k, "A", 2);  // replacing keeps the place

    // Subkeys sort without case: "b" sorts before "B2" because it is a prefix of it, ignoring
    // case.
    EXPECT_EQ(Subkeys(k), (std::vector<std::string>{"A", "b", "B2", "c"}));
    EXPECT_EQ(Values(k), (std::vector<std::string>{"z", "a", "M"}));

    char small[2];
    uint32_t size = sizeof small;
    // Index 2 of the sorted list is "B2".
    EXPECT_EQ(RegEnumKeyEx(k, 2, small, &size), ERROR_MORE_DATA);  // "B2" needs 3 with its NUL
    uint32_t subkeys = 0, values = 0;
    ASSERT_EQ(RegQueryInfoKey(k, &subkeys, &values), ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 4u);
    EXPECT_EQ(values, 3u);

    // A visit sees the same values in the same order with their data, and stops when told.
    struct Seen {
        std::vector<std::string> names;
        std::vector<uint32_t> data;
        size_t stopAfter = 99;
    } seen;
    // Copies the data only when it is a 4-byte DWORD and takes the name by the given length. It
    // returns false once stopAfter names have been seen, which ends the visit.
    auto visit = [](void* context, const char* name, uint32_t length, uint32_t type, const void* data, uint32_t bytes) {
        auto* s = static_cast<Seen*>(context);
        uint32_t v = 0;
        if (type == REG_DWORD && bytes == 4) memcpy(&v, data, 4);
        s->names.emplace_back(name, length);
        s->data.push_back(v);
        return s->names.size() < s->stopAfter;
    };
    ASSERT_EQ(RegVisitValues(k, visit, &seen), ERROR_SUCCESS);
    EXPECT_EQ(seen.names, (std::vector<std::string>{"z", "a", "M"}));
    // The 2 is the data that replaced "a" when "A" was set.
    EXPECT_EQ(seen.data, (std::vector<uint32_t>{1, 2, 1}));
    seen = Seen{{}, {}, 2};
    // With stopAfter 2, the callback returns false after the second name. RegVisitValues still
    // reports success and has seen two names.
    ASSERT_EQ(RegVisitValues(k, visit, &seen), ERROR_SUCCESS);
    EXPECT_EQ(seen.names.size(), 2u);
}

TEST_F(RegistryTest, ListingAKeyOf20000ValuesIsLinearNotQuadratic) {
    // An access list after 20,000 peers were recorded, and 2,000 profiles.
    HKEY k = Create("SYSTEM\\Big");
    {
        // One transaction holds all 22,000 writes, so the setup commits once.
        RegTransaction tx;
        ASSERT_EQ(tx.Begin(), ERROR_SUCCESS);
        for (uint32_t i = 0; i < 20000; ++i) {
            char name[24];
            // Each name is the index's two low bytes in hex. For example, i = 300 = 0x12C gives
            // "02-00-00-00-01-2C". Names are unique for every i below 65,536.
            snprintf(name, sizeof name, "02-00-00-00-%02X-%02X", i >> 8, i & 0xFF);
            uint32_t v = i;
            ASSERT_EQ(RegSetValueEx(k, name, REG_DWORD, &v, 4), ERROR_SUCCESS);
        }
        for (uint32_t i = 0; i < 2000; ++i) {
            HKEY sub = nullptr;
            ASSERT_EQ(RegCreateKeyEx(k, ("Profile" + std::to_string(i)).c_str(), KEY_ALL_ACCESS, &sub), ERROR_SUCCESS);
            RegCloseKey(sub);
        }
        ASSERT_EQ(tx.Commit(), ERROR_SUCCESS);
    }
    // Each value by index, as every program lists a key; quadratic listing
    // took minutes here, a linear one well under a second (10 s is the bound
    // that fails only the former, with sanitizers and a busy machine).
    uint32_t start = GetTickCount();
    uint32_t i = 0;
    for (;; ++i) {
        char name[32];
        uint32_t size = sizeof name, type = 0, v = 0, dataSize = 4;
        // Each value holds its own index. Reading it as a 4-byte DWORD lets v == i confirm the
        // order, and the time check after every value fails the test early rather than at the end.
        uint32_t err = RegEnumValue(k, i, name, &size, &type, &v, &dataSize);
        if (err != ERROR_SUCCESS) {
            EXPECT_EQ(err, ERROR_NO_MORE_ITEMS);
            break;
        }
        ASSERT_EQ(v, i) << "in creation order";
        ASSERT_LT(TickElapsed(GetTickCount(), start), 10000u) << "listing stalled at value " << i;
    }
    EXPECT_EQ(i, 20000u);
    std::vector<std::string> subkeys = Subkeys(k);
    ASSERT_EQ(subkeys.size(), 2000u);
    // The same case-insensitive order the store uses. For example, "Profile10" sorts before
    // "Profile2" because '1' comes before '2'.
    EXPECT_TRUE(std::is_sorted(subkeys.begin(), subkeys.end(), [](const std::string& a, const std::string& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }));
    // This total covers both listings under the same bound.
    EXPECT_LT(TickElapsed(GetTickCount(), start), 10000u);
}

TEST_F(RegistryTest, EnumerationByIndexFollowsChangesMadeMeanwhile) {
    HKEY k = Create("SOFTWARE\\Change");
    for (const char* name : {"A", "B", "C", "D", "E"}) SetDword(k, name, 1);
    auto at = [&](uint32_t index) {
        char name[8];
        uint32_t size = sizeof name;
        // Returns the name at an index, or "-" on any failure. Eight bytes are enough for these
        // one-letter names.
        return RegEnumValue(k, index, name, &size, nullptr, nullptr, nullptr) == ERROR_SUCCESS ? std::string(name)
                                                                                               : std::string("-");
    };
    EXPECT_EQ(at(0), "A");
    EXPECT_EQ(at(1), "B");
    ASSERT_EQ(RegDeleteValue(k, "A"), ERROR_SUCCESS);  // by this process
    EXPECT_EQ(at(2), "D") << "index 2 of B C D E";
    // By another process (a connection of its own).
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "reg/registry.db").c_str(), &other), SQLITE_OK);
    // Deletes B in the store file through a separate SQLite connection, without any registry call.
    // The next lookups must therefore reflect rows as they are now.
    ASSERT_EQ(sqlite3_exec(other, "DELETE FROM vals WHERE name='B'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(at(3), "-") << "C D E have no index 3";
    // With B also gone, index 2 of C D E is E.
    EXPECT_EQ(at(2), "E");
}

TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelowAndOldHandlesStayDeleted) {
    HKEY access = Create("SYSTEM\\P\\AccessList");
    SetDword(access, "00-11-22-33-44-55", 0);
    HKEY deep = Create("SYSTEM\\P\\AccessList\\Deep\\Deeper");
    SetDword(deep, "x", 1);

    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SYSTEM\\P\\AccessList"), ERROR_ACCESS_DENIED) << "it has subkeys";
    // The lower-case path matches the key created as "AccessList", and the whole tree below it
    // goes.
    ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "system\\p\\accesslist"), ERROR_SUCCESS);

    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\P\\AccessList", KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\P\\AccessList\\Deep", KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    uint32_t size = 4, v;
    // deep was opened before the deletion. Its handle now reports ERROR_KEY_DELETED rather than
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegQueryValueEx(deep, "x", nullptr, &v, &size), ERROR_KEY_DELETED);

    Create("SYSTEM\\P\\AccessList");  // the same path again is a new key
    // access still refers to the deleted key, not the new one at the same path, so both reading
    // and writing through it fail.
    EXPECT_EQ(RegQueryValueEx(access, "00-11-22-33-44-55", nullptr, &v, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueEx(access, "n", REG_DWORD, &v, 4), ERROR_KEY_DELETED);

    // With an empty subkey the contents go and the key stays.
    HKEY p = Create("SYSTEM\\P");
    SetDword(p, "keep?", 1);
    ASSERT_EQ(RegDeleteTree(p, ""), ERROR_SUCCESS);
    EXPECT_TRUE(Subkeys(p).empty());
    EXPECT_TRUE(Values(p).empty());
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SYSTEM\\Nope"), ERROR_FILE_NOT_FOUND);
    // Once emptied, the key has no subkeys left, so RegDeleteKey no longer refuses it.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SYSTEM\\P"), ERROR_SUCCESS);
}

TEST_F(RegistryTest, StoreIsCreatedAtTheFirstWriteOwnerOnly) {
    std::string file = dir_ / "reg/registry.db";
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kParametersKey, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "a read must not create the store";
    // Enumerating the root before any store exists reports an empty list rather than an error,
    // even with a null name and size.
    EXPECT_EQ(RegEnumKeyEx(HKEY_LOCAL_MACHINE, 0, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    Create(kParametersKey);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The permission bits allow the owner to read and write, and nobody else anything.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, BadArgumentsAreRefused) {
    HKEY k = Create("SOFTWARE\\Args");
    HKEY out = nullptr;
    std::string longName(256, 'k');
    // A 256-character subkey name is refused before anything is created.
    EXPECT_EQ(RegCreateKeyEx(k, longName.c_str(), KEY_ALL_ACCESS, &out), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyEx(k, "x", KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueEx(k, "v", REG_SZ, nullptr, 5), ERROR_INVALID_PARAMETER);
    // A null handle is reported as ERROR_INVALID_HANDLE even when every output pointer is null
    // too.
    EXPECT_EQ(RegQueryValueEx(nullptr, "v", nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    // An empty subkey is refused here. RegDeleteTree, by contrast, takes an empty subkey to mean
    // the handle's own contents.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_INVALID_PARAMETER);

    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Args", KEY_READ, &readOnly), ERROR_SUCCESS);
    open_.push_back(readOnly);
    EXPECT_EQ(RegSetValueEx(readOnly, "v", REG_SZ, "a", 2), ERROR_ACCESS_DENIED) << "a key opened for reading";
    EXPECT_EQ(RegCreateKeyEx(readOnly, "sub", KEY_ALL_ACCESS, &out), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, TransactionsApplyWhollyOrNotAtAll) {
    HKEY k = Create("SOFTWARE\\Tx");
    {
        RegTransaction tx;
        ASSERT_EQ(tx.Begin(), ERROR_SUCCESS);
        SetDword(k, "a", 1);
        Create("SOFTWARE\\Tx\\Sub");
    }  // no Commit
    // The value and the subkey both vanish with the uncommitted transaction, so key creation is
    // covered by it too.
    EXPECT_TRUE(Values(k).empty());
    EXPECT_TRUE(Subkeys(k).empty());
    {
        RegTransaction tx;
        ASSERT_EQ(tx.Begin(), ERROR_SUCCESS);
        SetDword(k, "a", 1);
        SetDword(k, "b", 2);
        ASSERT_EQ(tx.Commit(), ERROR_SUCCESS);
    }
    EXPECT_EQ(Values(k), (std::vector<std::string>{"a", "b"}));
}

TEST_F(RegistryTest, SerialMapFollowsTheSystemAndKeepsAddedPorts) {
    testsupport::TempDir sys;
    auto port = [&](const std::string& name, const char* type) {
        std::filesystem::create_directories(sys / ("class/tty/" + name));
        std::ofstream(sys / ("class/tty/" + name + "/type")) << type << "\n";
    };
    port("ttyS0", "4");  // a 16550A
    port("ttyS1", "0");  // no UART behind it
    port("ttyS3", "4");
    port("ttyUSB0", "0");  // not a ttyS: never touched
    // The store reads ports from this tree instead of the system's.
    setenv("TWQUAY_SYSFS", sys.path().c_str(), 1);

    HKEY map = Create(kSerialCommKey);
    SetString(map, "/dev/ttyUSB0", "COM10");  // added by an administrator
    SetString(map, "/dev/ttyS1", "COM2");     // left from a port that is gone
    SetString(map, "/dev/pts/3 VSerial", "COM7");

    // Opens the map anew through a lower-case path on each call and returns each name with its
    // data.
    auto read = [&] {
        HKEY k = nullptr;
        EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "hardware\\devicemap\\serialcomm", KEY_READ, &k), ERROR_SUCCESS);
        std::map<std::string, std::string> entries;
        for (const std::string& name : Values(k)) {
            char data[32];
            uint32_t type = 0, size = sizeof data;
            EXPECT_EQ(RegQueryValueEx(k, name.c_str(), &type, data, &size), ERROR_SUCCESS);
            EXPECT_EQ(type, REG_SZ);
            entries[name] = data;
        }
        RegCloseKey(k);
        return entries;
    };
    using Map = std::map<std::string, std::string>;
    // ttyS0 and ttyS3 have type 4 and get COM1 and COM4, their number plus one. The stale ttyS1
    // entry is removed. The entries added by hand, which are not ttyS ports, stay.
    EXPECT_EQ(read(), (Map{{"/dev/ttyUSB0", "COM10"},
                           {"/dev/pts/3 VSerial", "COM7"},
                           {"/dev/ttyS0", "COM1"},
                           {"/dev/ttyS3", "COM4"}}));

    port("ttyS3", "0");  // unplugged
    port("ttyS1", "4");
    // With ttyS3 now 0 and ttyS1 now 4, COM4 is gone and ttyS1 comes back as COM2.
    EXPECT_EQ(read(), (Map{{"/dev/ttyUSB0", "COM10"},
                           {"/dev/pts/3 VSerial", "COM7"},
                           {"/dev/ttyS0", "COM1"},
                           {"/dev/ttyS1", "COM2"}}));
    unsetenv("TWQUAY_SYSFS");
}

std::string Helper(const std::string& args) {
    // The helper's path goes in double quotes, followed by the arguments.
    return std::string("\"") + REGISTRY_HELPER_PATH + "\" " + args;
}

TEST_F(RegistryTest, ManyProcessesAtOnceLoseNothingAndSeeNoPartialValue) {
    Create("SOFTWARE\\QuayTest");
    constexpr int kWriters = 3, kPerWriter = 150;
    // Slots 0 to 2 hold the writers; slots 3 and 4 hold readers of 3000 reads each.
    std::vector<plat::ChildProcess> children(kWriters + 2);
    for (int w = 0; w < kWriters; ++w) {
        ASSERT_EQ(plat::CreateChildWithPipes(Helper("writer " + std::to_string(w) + " " + std::to_string(kPerWriter)),
                                             "", &children[static_cast<size_t>(w)]),
                  0u);
    }
    for (int r = 0; r < 2; ++r) {
        ASSERT_EQ(plat::CreateChildWithPipes(Helper("reader 3000"), "", &children[static_cast<size_t>(kWriters + r)]),
                  0u);
    }
    for (size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(i);
        // Each child gets up to 120,000 ms to finish.
        ASSERT_EQ(plat::WaitForSingle(children[i].process.WaitFd(), 120000), plat::WAIT_OBJECT_0);
        EXPECT_EQ(children[i].process.ExitCode(), 0u) << (i < kWriters ? "writer" : "reader (3 = torn value)");
    }

    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\QuayTest", KEY_READ, &k), ERROR_SUCCESS);
    open_.push_back(k);
    uint32_t counter = 0, size = 4;
    ASSERT_EQ(RegQueryValueEx(k, "Counter", nullptr, &counter, &size), ERROR_SUCCESS);
    // 3 writers × 150 transactions = 450.
    EXPECT_EQ(counter, static_cast<uint32_t>(kWriters * kPerWriter)) << "an increment was lost";
    uint32_t subkeys = 0, values = 0;
    ASSERT_EQ(RegQueryInfoKey(k, &subkeys, &values), ERROR_SUCCESS);
    // 450 W values plus Counter and Shared make 452.
    EXPECT_EQ(values, static_cast<uint32_t>(kWriters * kPerWriter + 2));
}

// A store that another process is writing when this one first opens it is
// still written by this one once the other is done, and a read meanwhile
// succeeds.
TEST_F(RegistryTest, StoreBusyAtTheFirstOpenIsStillWrittenLater) {
    HKEY k = Create("SOFTWARE\\Busy");
    SetDword(k, "Before", 1);
    const std::string busy = dir_ / "reg/registry.db";
    // Let this process's connection go by turning to another store.
    setenv("TWQUAY_REGISTRY", (dir_ / "other.db").c_str(), 1);
    // Writing to the other store makes this process give up its connection to the first one.
    HKEY other = Create("SOFTWARE\\Other");
    (void)other;

    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(busy.c_str(), &writer), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock on the first store and keeps it until COMMIT.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    setenv("TWQUAY_REGISTRY", busy.c_str(), 1);
    // This thread waits only 50 ms for a write lock, so the first open under the lock ends
    // quickly.
    plat::RegSetThreadWriteTimeout(50);
    HKEY read = nullptr;
    // The read-only open must succeed while the other connection holds the write lock.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Busy", KEY_READ, &read), ERROR_SUCCESS);
    if (read != nullptr) open_.push_back(read);
    ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);

    HKEY write = nullptr;
    // Once the lock is released, a write-access open and a value write must both succeed.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Busy", KEY_ALL_ACCESS, &write), ERROR_SUCCESS);
    if (write != nullptr) {
        open_.push_back(write);
        uint32_t two = 2;
        EXPECT_EQ(RegSetValueEx(write, "After", REG_DWORD, &two, sizeof two), ERROR_SUCCESS);
    }
    // Sets this thread's write timeout to 5000 ms for the tests that follow.
    plat::RegSetThreadWriteTimeout(5000);
}

TEST_F(RegistryTest, ReadOnlyStoreStillReadsAndRefusesEveryWrite) {
    HKEY k = Create("SOFTWARE\\RO");
    SetString(k, "Name", "value");
    std::string dir = dir_ / "reg";
    // The helper receives the path with its backslash written doubled.
    std::string cmd = Helper("readonly SOFTWARE\\\\RO");
    testsupport::AsUser nobody;
    std::string error;
    if (geteuid() == 0) {
        // root writes anything: check as an unprivileged user instead.
        chmod(dir_.path().c_str(), 0755);
        chmod(dir.c_str(), 0755);
        for (const char* suffix : {"", "-wal", "-shm"}) chmod((dir + "/registry.db" + suffix).c_str(), 0644);
        // A copy the user reaches, wherever the build tree lies.
        ASSERT_TRUE(nobody.Command(REGISTRY_HELPER_PATH, &cmd, &error)) << error;
        cmd += " readonly SOFTWARE\\\\RO";
    } else {
        // As another user, the files and the directory are made read-only for their owner too.
        for (const char* suffix : {"", "-wal", "-shm"}) chmod((dir + "/registry.db" + suffix).c_str(), 0444);
        chmod(dir.c_str(), 0555);
    }
    plat::ChildProcess child;
    ASSERT_EQ(plat::CreateChildWithPipes(cmd, "", &child), 0u);
    ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 30000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(child.process.ExitCode(), 0u) << "10 not seen read-only, 11/12 read failed, 13-16 a write got through";
    // Write permission comes back on the reg directory so that its contents can be removed
    // afterwards.
    chmod(dir.c_str(), 0755);
}

}  // namespace

// Every kind of write this process makes moves the stamp through the change
// counter beside the store (its own writes never move SQLite's data
// version), and a read moves nothing.
TEST_F(RegistryTest, EveryWriteMovesTheStampAndAReadDoesNot) {
    HKEY k = Create("SOFTWARE\\Stamp");
    SetDword(k, "Kept", 1);
    // The write just made must have created the change-counter file beside the store.
    ASSERT_TRUE(std::filesystem::exists(dir_ / "reg/registry.db-changes")) << "no change counter beside the store";
    struct Case {
        const char* label;
        // Each case performs one action and says whether the stamp must move. Setting the same
        // value again still counts as a write.
        std::function<void()> act;
        bool moves;
    };
    const Case cases[] = {
        {"a value read",
         [&] {
             uint32_t v = 0, size = 4;
             EXPECT_EQ(RegQueryValueEx(k, "Kept", nullptr, &v, &size), ERROR_SUCCESS);
         },
         false},
        {"a key opened and listed", [&] { EXPECT_EQ(Values(k).size(), Values(k).size()); }, false},
        {"a value set", [&] { SetDword(k, "V", 2); }, true},
        {"the same value set again", [&] { SetDword(k, "V", 2); }, true},
        {"a value deleted", [&] { EXPECT_EQ(RegDeleteValue(k, "V"), ERROR_SUCCESS); }, true},
        {"a key created", [&] { Create("SOFTWARE\\Stamp\\Sub\\Deeper"); }, true},
        {"a key deleted", [&] { EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Stamp\\Sub\\Deeper"), 0u); },
         true},
        {"a tree deleted", [&] { EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Stamp\\Sub"), 0u); }, true},
        {"a transaction of two writes",
         [&] {
             RegTransaction tx;
             ASSERT_EQ(tx.Begin(), 0u);
             SetDword(k, "A", 1);
             SetDword(k, "B", 1);
             EXPECT_EQ(tx.Commit(), 0u);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RegStamp before = RegStoreStamp();
        ASSERT_TRUE(before.valid());
        c.act();
        RegStamp after = RegStoreStamp();
        // The stamp must change exactly when the action was a write.
        EXPECT_EQ(before == after, !c.moves);
        if (c.moves) {
            // The data version stays the same, so the change came from the counter file.
            EXPECT_EQ(after.dataVersion, before.dataVersion) << "moved by the counter, not the data version";
        }
    }
}

// A write by another of our programs moves the change counter at once; a
// write by other means (the sqlite3 shell, which knows no counter) shows
// through SQLite's data version within about a second.
TEST_F(RegistryTest, OtherProcessesWritesShowAtOnceAndOtherMeansWithinASecond) {
    Create("SOFTWARE\\QuayTest");
    RegStamp before = RegStoreStamp();
    plat::ChildProcess child;
    // One writer transaction, committed in a child process.
    ASSERT_EQ(plat::CreateChildWithPipes(Helper("writer 0 1"), "", &child), 0u);
    ASSERT_EQ(plat::WaitForSingle(child.process.WaitFd(), 20000), plat::WAIT_OBJECT_0);
    ASSERT_EQ(child.process.ExitCode(), 0u);
    RegStamp after = RegStoreStamp();
    EXPECT_NE(after.changes, before.changes) << "the other process's commit did not move the counter";

    before = after;
    sqlite3* shell = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "reg/registry.db").c_str(), &shell), SQLITE_OK);
    // Deleting through a plain SQLite connection changes the data but leaves the change counter
    // alone.
    ASSERT_EQ(sqlite3_exec(shell, "DELETE FROM vals WHERE name='Counter'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(shell);
    const uint32_t start = GetTickCount();
    RegStamp now = RegStoreStamp();
    // Checks every 50 ms and gives up after 5000 ms.
    while (now == before && TickElapsed(GetTickCount(), start) < 5000) {
        plat::Sleep(50);
        now = RegStoreStamp();
    }
    const uint32_t took = TickElapsed(GetTickCount(), start);
    EXPECT_FALSE(now == before) << "the write by other means was never seen";
    // The write must show within 1500 ms.
    EXPECT_LE(took, 1500u);
    // The counter stays put, so the change showed only through the data version.
    EXPECT_EQ(now.changes, before.changes) << "nothing of ours bumped the counter";
}
