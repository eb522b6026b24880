// The registry: the one configuration store of the system.
//
// Keys form a tree under HKEY_LOCAL_MACHINE; each key holds typed values.
// Key paths use backslashes; paths and value names compare case-insensitively
// (ASCII) and keep the case they were created with. Subkeys enumerate sorted
// case-insensitively, values in the order they were created. Results are
// Win32 error numbers: 0, ERROR_FILE_NOT_FOUND (2), ERROR_ACCESS_DENIED (5),
// ERROR_MORE_DATA (234), ERROR_NO_MORE_ITEMS (259), ERROR_KEY_DELETED (1018).
//
// The store is a SQLite database: $TWQUAY_REGISTRY, else
// /var/lib/twquay/registry.db. It is created (mode 0600, it holds login
// passwords) at the first write. Many processes use it at once: it runs in
// WAL mode, so a reader never waits for a writer and never sees half a
// write; every write is one transaction. A store the caller cannot write is
// used read-only, and opening a key for anything but reading then fails
// with ERROR_ACCESS_DENIED; a store the caller cannot read at all gives
// ERROR_ACCESS_DENIED for reads too.
//
// Opening HARDWARE\DEVICEMAP\SERIALCOMM first refreshes it from the system:
// value "/dev/ttyS<k>" = "COM<k+1>" for every 8250-style port with a UART
// behind it; other values (added by an administrator) are kept.
//
//   plat::HKEY key;
//   if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, kParametersKey, plat::KEY_READ, &key) == 0) {
//       char buf[255]; uint32_t type, size = sizeof buf - 1;
//       uint32_t err = plat::RegQueryValueEx(key, "NetDevice", &type, buf, &size);
//       plat::RegCloseKey(key);
//   }
#pragma once

#include <cstdint>
#include <string>

namespace plat {

struct RegKey;
using HKEY = RegKey*;

// The root of the tree; never closed.
extern HKEY const HKEY_LOCAL_MACHINE;

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

constexpr uint32_t ERROR_KEY_DELETED = 1018;

// Longest key name component and value name, in characters.
constexpr uint32_t kRegMaxKeyName = 255;
constexpr uint32_t kRegMaxValueName = 16383;

// Opens an existing key below `parent` (`subKey` empty or null: `parent`
// itself again).
[[nodiscard]] uint32_t RegOpenKeyEx(HKEY parent, const char* subKey, uint32_t access, HKEY* out);

// Opens the key, creating it and its missing parents first.
[[nodiscard]] uint32_t RegCreateKeyEx(HKEY parent, const char* subKey, uint32_t access, HKEY* out,
                                      bool* created = nullptr);

uint32_t RegCloseKey(HKEY key);

// Reads a value (`name` null or empty: the key's default value). With `data`
// null only the type and size are reported. When *size is too small the
// result is ERROR_MORE_DATA, *size the size needed, and *type still set.
[[nodiscard]] uint32_t RegQueryValueEx(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size);

// Creates or replaces a value (a replaced value keeps its place in the order).
[[nodiscard]] uint32_t RegSetValueEx(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size);

[[nodiscard]] uint32_t RegDeleteValue(HKEY key, const char* name);

// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some).
[[nodiscard]] uint32_t RegDeleteKey(HKEY parent, const char* subKey);

// Deletes a key with everything below it; `subKey` empty: everything below
// `parent` (its values and subkeys), leaving `parent` itself.
[[nodiscard]] uint32_t RegDeleteTree(HKEY parent, const char* subKey);

// The index-th subkey name. *nameSize: in, the buffer's size in characters
// including the NUL; out, the name's length without it.
[[nodiscard]] uint32_t RegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* nameSize);

// The index-th value: name as for RegEnumKeyEx, type and data as for
// RegQueryValueEx (each may be null).
[[nodiscard]] uint32_t RegEnumValue(HKEY key, uint32_t index, char* name, uint32_t* nameSize, uint32_t* type,
                                    void* data, uint32_t* dataSize);

// Every value of `key` in the order they were created, read with one query:
// `visit` gets each one's name (with its length), type and data; returning
// false from it stops the listing. For readers that take a whole key, such
// as the access list: much cheaper than RegEnumValue index by index.
using RegValueVisitor = bool (*)(void* context, const char* name, uint32_t nameLength, uint32_t type, const void* data,
                                 uint32_t size);
[[nodiscard]] uint32_t RegVisitValues(HKEY key, RegValueVisitor visit, void* context);

// The key's path below HKEY_LOCAL_MACHINE, each name in the case it was
// created with.
std::string RegKeyPath(HKEY key);

[[nodiscard]] uint32_t RegQueryInfoKey(HKEY key, uint32_t* subKeys, uint32_t* values);

// Groups every registry call this thread makes until Commit into one write:
// other processes see all of it or none of it. Without Commit (or after a
// failed call the caller gives up on) the destructor throws it all away.
class RegTransaction {
  public:
    RegTransaction();
    ~RegTransaction();
    RegTransaction(const RegTransaction&) = delete;
    RegTransaction& operator=(const RegTransaction&) = delete;

    [[nodiscard]] uint32_t Begin();
    [[nodiscard]] uint32_t Commit();
    void Rollback();

  private:
    bool active_ = false;
};

// How long a write of the calling thread waits for another writer before it
// fails (default 5000 ms). A thread that must not stall, such as the
// protocol thread recording a new peer, sets a short time.
void RegSetThreadWriteTimeout(uint32_t ms);

// Writes of the calling thread that may be lost in an operating-system crash
// or power failure (never by a process crash, never half-done) in exchange
// for not waiting for the disk: for data that is written again anyway, such
// as the access list's record of a peer seen. Default: off.
void RegSetThreadRelaxedDurability(bool relaxed);

// What the store holds, as of one moment: two stamps are equal only when
// nothing in the store changed between them, whether this process or
// another changed it. Taking one reads no key and, once the store is open,
// usually makes no system call: every write of our programs bumps a change
// counter in a shared page beside the store (the file "<store>-changes"),
// and SQLite's data version, which also moves with writes made by other
// means (the sqlite3 shell), is looked at once a second. So a reader can
// keep what it read and read again only when the stamp moved; a change made
// by other means shows within a second. A stamp taken while another thread
// of this process is inside the store is the latest one taken (that thread's
// write, if it is one, is not committed yet). Where the page cannot be used
// (a folder this process may not write), every stamp reads the data version
// and this connection's change count, and its own writes move only it. An
// invalid stamp (no store yet, or one that cannot be opened) equals no other
// stamp.
struct RegStamp {
    uint64_t generation = 0;   // of this process's connection
    int64_t changes = -1;      // the change counter (without the page: this connection's changes)
    int64_t dataVersion = -1;  // moves with every commit of another connection
    bool valid() const { return dataVersion >= 0; }
    bool operator==(const RegStamp& o) const {
        return valid() && generation == o.generation && changes == o.changes && dataVersion == o.dataVersion;
    }
};
RegStamp RegStoreStamp();

// The stamps just before and just after the calling thread's last write (a
// call, or a RegTransaction's Commit), as far as the change counter tells:
// a reader whose stamp equals `before` and who knows what that write did can
// apply it to what it keeps and take `after`, instead of reading again. Any
// other change, even one committed meanwhile, moves the counter again or the
// data version. False when the store has no change counter for this process.
bool RegLastWriteStamps(RegStamp* before, RegStamp* after);

// The store's file path.
std::string RegistryPath();

// True when the store exists and cannot be written by this process.
bool RegistryIsReadOnly();

// Why access to the store was refused (ERROR_ACCESS_DENIED), to follow
// "the registry store PATH ": "cannot be read by this user", "cannot be
// written by this user", ... Each refusal is also logged once to the debug
// output, naming the store.
std::string RegistryDeniedReason();

// Text of a value type ("REG_SZ", ...; "REG_<n>" for others) and back.
std::string RegTypeName(uint32_t type);
bool RegTypeFromName(const std::string& name, uint32_t* type);

// Key paths the system uses.
inline constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc";
inline constexpr const char* kParametersKey = "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters";
inline constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

}  // namespace plat
