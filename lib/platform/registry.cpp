// The registry on SQLite.
//
// Two tables hold the tree: keys(id, parent, name) with a unique index on
// (parent, name COLLATE NOCASE), and vals(seq, key, name, type, data) with a
// unique index on (key, name COLLATE NOCASE); deleting a key cascades to its
// subkeys and values. Key 1 is HKEY_LOCAL_MACHINE. Ids are never reused, so a
// handle to a deleted key stays deleted even when the same path is created
// again.
//
// One connection per process, behind one re-entrant lock: a call holds it
// for one or two statements, a RegTransaction from Begin to Commit.
// Across processes SQLite's WAL mode does the work: readers run on a
// snapshot without waiting, writers queue on the write lock (busy time-out).
//
// Every commit of ours also bumps a change counter in a page beside the store
// ("<store>-changes", mapped shared), so a reader that keeps what it read
// learns of a change from one load of shared memory instead of a read
// transaction (two file locks). Writers that are not ours (the sqlite3 shell)
// leave it alone: SQLite's data version catches them, looked at once a second.
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/debugout.h"
#include "platform/lock.h"
#include "platform/rundir.h"
#include "platform/serial.h"
#include "platform/tick.h"
#include "platform/winerror.h"

namespace plat {

struct RegKey {
    int64_t id;
    uint32_t access;
    uint64_t generation;  // of the store connection it was opened on
    std::string path;     // as opened, for the serial map and messages
};

namespace {

constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_BADDB = 1009;
constexpr uint32_t ERROR_CANTOPEN = 1011;
constexpr uint32_t ERROR_REGISTRY_IO_FAILED = 1016;

constexpr int kBusyTimeoutMs = 5000;
constexpr int kMinReadTimeoutMs = 20;
thread_local int t_writeTimeoutMs = kBusyTimeoutMs;
thread_local bool t_relaxed = false;
constexpr int64_t kRootId = 1;
constexpr uint32_t kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x0020 /*create link*/ | 0x10000 /*DELETE*/ |
                                  0x40000 /*WRITE_DAC*/ | 0x80000 /*WRITE_OWNER*/;

RegKey g_root{kRootId, KEY_ALL_ACCESS, 0, ""};

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, name COLLATE NOCASE);"
    "CREATE TABLE IF NOT EXISTS vals("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, name COLLATE NOCASE);"
    "CREATE INDEX IF NOT EXISTS vals_by_seq ON vals(key, seq);"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES (1, NULL, '');";

uint32_t FromSqlite(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return ERROR_SUCCESS;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_SHARING_VIOLATION;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ERROR_BADDB;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

// Where the last enumeration of one kind stopped: asking for the next index
// continues from there with one indexed step, instead of counting past every
// earlier row again (which made listing a key quadratic). Valid only while
// nothing in the store changed, so an enumeration sees what the plain index
// would give.
struct EnumCursor {
    bool valid = false;
    int64_t key = 0;
    uint32_t index = 0;
    int64_t seq = 0;          // values: seq of the row at `index`
    std::string name;         // subkeys: name of the row at `index`
    int64_t changes = 0;      // this connection's changes then
    int64_t dataVersion = 0;  // other connections' commits then
};

// The change counter's page; its first eight bytes count the commits.
constexpr size_t kChangePageSize = 4096;
// How often a reader with a change counter asks SQLite for its data version.
constexpr uint32_t kDataVersionIntervalMs = 1000;

// The calling thread's last commit, as the stamps just before and after it.
struct LastWrite {
    bool known = false;
    RegStamp before, after;
};
thread_local LastWrite t_lastWrite;

struct Store {
    CriticalSection lock;
    std::string path;
    sqlite3* db = nullptr;
    bool readOnly = false;
    bool hasSchema = false;
    bool relaxed = false;  // synchronous=NORMAL in force on the connection
    uint64_t generation = 1;
    int txDepth = 0;  // > 0 while a RegTransaction of the lock holder runs
    std::map<const char*, sqlite3_stmt*> statements;
    EnumCursor values, subkeys;
    std::string deniedReason;  // why access was last refused, as "it ..." goes on
    // The change counter (null: none, stamps then read SQLite every time),
    // and the data version as last read with the tick it was read at.
    uint64_t* counter = nullptr;
    int64_t dataVersion = -1;
    uint32_t dataVersionTick = 0;
    // The latest stamp handed out, for a caller that finds the lock taken.
    std::mutex latestLock;
    RegStamp latest;

    void Close() {
        values.valid = subkeys.valid = false;
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
        statements.clear();
        if (db != nullptr) sqlite3_close_v2(db);
        db = nullptr;
        if (counter != nullptr) munmap(counter, kChangePageSize);
        counter = nullptr;
        dataVersion = -1;
        readOnly = hasSchema = relaxed = false;
        ++generation;
    }
};

Store& S() {
    static Store* store = new Store;  // never destroyed: handles may outlive main
    return *store;
}

// A cached prepared statement, reset when the wrapper goes away.
class Stmt {
  public:
    Stmt(Store& s, const char* sql) {
        auto it = s.statements.find(sql);
        if (it != s.statements.end()) {
            stmt_ = it->second;
        } else if (sqlite3_prepare_v3(s.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) == SQLITE_OK) {
            s.statements[sql] = stmt_;
        } else {
            stmt_ = nullptr;
        }
    }
    ~Stmt() {
        if (stmt_ != nullptr) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    bool ok() const { return stmt_ != nullptr; }
    Stmt& Bind(int i, int64_t v) {
        if (stmt_) sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Stmt& Bind(int i, std::string_view v) {
        if (stmt_) sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& BindBlob(int i, const void* p, uint32_t n) {
        if (stmt_) sqlite3_bind_blob(stmt_, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
        return *this;
    }
    int Step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string_view Text(int col) {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string_view{};
    }
    const void* Blob(int col) { return sqlite3_column_blob(stmt_, col); }
    uint32_t Bytes(int col) { return static_cast<uint32_t>(sqlite3_column_bytes(stmt_, col)); }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

const char* CurrentPath() {
    const char* p = std::getenv("TWQUAY_REGISTRY");
    return p != nullptr && *p != '\0' ? p : "/var/lib/twquay/registry.db";
}

uint32_t Exec(Store& s, const char* sql) {
    return FromSqlite(sqlite3_exec(s.db, sql, nullptr, nullptr, nullptr));
}

constexpr const char* kCannotRead = "cannot be read by this user";
constexpr const char* kCannotWrite = "cannot be written by this user";

// Access to the store is refused: remembers why (RegistryDeniedReason) and
// says so once in the debug output, naming the store, so that every program
// that meets it logs the cause and not just an error number.
uint32_t Denied(Store& s, const std::string& reason) {
    if (reason != s.deniedReason) {
        s.deniedReason = reason;
        DebugPrintf(512, "<ERROR> RegistryOpen(): access to the registry store %s is denied: it %s\n", s.path.c_str(),
                    reason.c_str());
    }
    return ERROR_ACCESS_DENIED;
}

// ERROR_SUCCESS when the store has its tables, ERROR_FILE_NOT_FOUND while it
// is empty. A read-only connection that cannot read at all is refused: a
// store in WAL mode needs its shared-memory and log files beside it, which
// only a user who may write the directory can create.
uint32_t ProbeSchema(Store& s) {
    Stmt q(s, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='vals'");
    int rc = q.ok() ? q.Step() : sqlite3_errcode(s.db);
    if (rc == SQLITE_ROW) {
        s.hasSchema = true;
        return ERROR_SUCCESS;
    }
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    switch (rc & 0xFF) {
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            if (s.readOnly)
                return Denied(
                    s, std::string(kCannotRead) + ": its journal files cannot be created in " + DirectoryOf(s.path));
            break;
        default:
            break;
    }
    return FromSqlite(rc);
}

uint32_t OpenDb(Store& s, bool writable) {
    int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(s.path.c_str(), &s.db, flags, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(s.db);
        s.db = nullptr;
        return FromSqlite(rc);
    }
    s.readOnly = !writable;
    sqlite3_busy_timeout(s.db, t_writeTimeoutMs);
    Exec(s, "PRAGMA foreign_keys=ON");
    if (writable) {
        Exec(s, "PRAGMA synchronous=FULL");
        if (uint32_t err = Exec(s, "BEGIN IMMEDIATE"); err != ERROR_SUCCESS) {
            // Another process is writing. A store that has its tables needs
            // nothing from this open: the connection stays a writable one
            // (its writes wait their turn). A store still being made by the
            // other process is tried again at the next call.
            if (err == ERROR_SHARING_VIOLATION && ProbeSchema(s) == ERROR_SUCCESS) return ERROR_SUCCESS;
            return err;
        }
        uint32_t err = Exec(s, kSchema);
        Exec(s, err == ERROR_SUCCESS ? "COMMIT" : "ROLLBACK");
        if (err != ERROR_SUCCESS) return err;
        // Persistent in the file; a no-op once set.
        Exec(s, "PRAGMA journal_mode=WAL");
    }
    uint32_t err = ProbeSchema(s);
    return err == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : err;
}

// Maps the change counter of a store just opened, making its file when the
// connection may write. A connection that may write uses the counter only
// when it can bump it too (else its own writes would go unseen); without
// one every stamp reads SQLite's data version, as before there was one.
void MapChangeCounter(Store& s) {
    const std::string path = s.path + "-changes";
    const bool write = !s.readOnly;
    int fd = open(path.c_str(), (write ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && write && st.st_size < static_cast<off_t>(kChangePageSize)) {
        // Made by root beside another user's store: that user's programs
        // must bump it as well, as with SQLite's own files beside it.
        struct stat db {};
        if (geteuid() == 0 && stat(s.path.c_str(), &db) == 0 && (db.st_uid != st.st_uid || db.st_gid != st.st_gid))
            (void)fchown(fd, db.st_uid, db.st_gid);
        ok = ftruncate(fd, static_cast<off_t>(kChangePageSize)) == 0;
    } else if (ok) {
        ok = st.st_size >= static_cast<off_t>(kChangePageSize);
    }
    void* page =
        ok ? mmap(nullptr, kChangePageSize, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (page != MAP_FAILED) s.counter = static_cast<uint64_t*>(page);
}

uint64_t LoadCounter(const Store& s) {
    return std::atomic_ref<uint64_t>(*s.counter).load(std::memory_order_acquire);
}

// After a commit (or a failed attempt: one bump too many costs a reader one
// read again, one too few would hide a change): tells readers of every
// process, and remembers the stamps around it for RegLastWriteStamps.
void NoteCommit(Store& s) {
    t_lastWrite.known = false;
    if (s.counter == nullptr) return;
    uint64_t before = std::atomic_ref<uint64_t>(*s.counter).fetch_add(1, std::memory_order_acq_rel);
    t_lastWrite.known = true;
    t_lastWrite.before = RegStamp{s.generation, static_cast<int64_t>(before), s.dataVersion};
    t_lastWrite.after = RegStamp{s.generation, static_cast<int64_t>(before + 1), s.dataVersion};
}

// Makes sure the store is open. A read of a store that does not exist yet
// answers ERROR_FILE_NOT_FOUND; the first write creates it.
uint32_t EnsureOpen(Store& s, bool forWrite) {
    if (s.path != CurrentPath()) {  // compared in place: no copy on every call
        s.Close();
        s.path = CurrentPath();
        s.deniedReason.clear();
    }
    if (s.db != nullptr && !s.readOnly) return ERROR_SUCCESS;
    if (s.db != nullptr) {
        if (forWrite) return Denied(s, kCannotWrite);
        return s.hasSchema ? ERROR_SUCCESS : ProbeSchema(s);
    }
    const std::string path = s.path;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 && errno == EACCES) return Denied(s, kCannotRead);  // a directory on the way
    if (FileExists(path) && access(path.c_str(), R_OK) != 0 && errno == EACCES) return Denied(s, kCannotRead);
    if (!FileExists(path)) {
        if (!forWrite) return ERROR_FILE_NOT_FOUND;
        if (uint32_t err = MakeDirectories(DirectoryOf(path), 0755); err != ERROR_SUCCESS) return err;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return Win32ErrorFromErrno(errno);
        if (fd >= 0) close(fd);
    }
    bool writable = access(path.c_str(), W_OK) == 0 && access(DirectoryOf(path).c_str(), W_OK) == 0;
    uint32_t err = OpenDb(s, writable);
    // Read-only only when writing is refused: a store busy with another
    // writer is no reason to refuse this process's writes from then on.
    if (err != ERROR_SUCCESS && writable && err != ERROR_SHARING_VIOLATION) {
        if (s.db != nullptr) s.Close(), s.path = path;
        err = OpenDb(s, false);
    }
    if (err != ERROR_SUCCESS) {
        s.Close();
        s.path = path;
        return err;
    }
    MapChangeCounter(s);
    if (s.readOnly && forWrite) return Denied(s, kCannotWrite);
    return s.hasSchema ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// How long a read of the calling thread waits when the store is busy (in
// WAL mode only for a moment, while another process resets the log): as
// long as its writes may wait, but never 0, so that a thread that must not
// wait for writers (the peer recorder) does not make another thread's reads
// fail.
int ReadTimeoutMs() {
    return t_writeTimeoutMs > kMinReadTimeoutMs ? t_writeTimeoutMs : kMinReadTimeoutMs;
}

// EnsureOpen, with the connection set up for a read of the calling thread
// (a write sets its own time-out afterwards).
uint32_t Ensure(Store& s, bool forWrite) {
    uint32_t err = EnsureOpen(s, forWrite);
    if (s.db != nullptr) sqlite3_busy_timeout(s.db, ReadTimeoutMs());
    return err;
}

// Splits a key path on backslashes, dropping empty parts.
uint32_t SplitPath(const char* path, std::vector<std::string>* parts) {
    parts->clear();
    if (path == nullptr) return ERROR_SUCCESS;
    std::string_view rest(path);
    while (!rest.empty()) {
        size_t bs = rest.find('\\');
        std::string_view part = rest.substr(0, bs);
        if (!part.empty()) {
            if (part.size() > kRegMaxKeyName) return ERROR_INVALID_PARAMETER;
            parts->emplace_back(part);
        }
        rest = bs == std::string_view::npos ? std::string_view{} : rest.substr(bs + 1);
    }
    return ERROR_SUCCESS;
}

std::string JoinKeyPath(const std::string& base, const std::vector<std::string>& parts) {
    std::string out = base;
    for (const auto& p : parts) {
        if (!out.empty()) out += '\\';
        out += p;
    }
    return out;
}

bool KeyExists(Store& s, int64_t id) {
    Stmt q(s, "SELECT 1 FROM keys WHERE id=?");
    return q.Bind(1, id).Step() == SQLITE_ROW;
}

// Finds the child `name` of `parent`; 0 when there is none. `stored` gets
// the name in the case it was created with.
int64_t FindChild(Store& s, int64_t parent, const std::string& name, std::string* stored = nullptr) {
    Stmt q(s, "SELECT id, name FROM keys WHERE parent=? AND name=? COLLATE NOCASE");
    if (q.Bind(1, parent).Bind(2, name).Step() != SQLITE_ROW) return 0;
    if (stored != nullptr) *stored = q.Text(1);
    return q.Int(0);
}

uint32_t CheckHandle(Store& s, HKEY key) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (key != HKEY_LOCAL_MACHINE && key->generation != s.generation) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

// Walks `parts` down from key `from`, turning each part into the stored
// spelling of its name. ERROR_FILE_NOT_FOUND at the first missing key.
uint32_t ResolvePath(Store& s, int64_t from, std::vector<std::string>& parts, int64_t* id) {
    *id = from;
    for (auto& p : parts) {
        *id = FindChild(s, *id, p, &p);
        if (*id == 0) return ERROR_FILE_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

// As ResolvePath, creating the keys that are missing; the caller holds a
// write transaction.
uint32_t CreatePath(Store& s, int64_t from, std::vector<std::string>& parts, int64_t* id, bool* made) {
    *id = from;
    for (auto& p : parts) {
        int64_t child = FindChild(s, *id, p, &p);
        if (child == 0) {
            Stmt ins(s, "INSERT INTO keys(parent, name) VALUES (?, ?)");
            if (int rc = ins.Bind(1, *id).Bind(2, p).Step(); rc != SQLITE_DONE) return FromSqlite(rc);
            child = sqlite3_last_insert_rowid(s.db);
            *made = true;
        }
        *id = child;
    }
    return ERROR_SUCCESS;
}

// Creates or replaces a value; a replaced value keeps its name and place.
uint32_t UpsertValue(Store& s, int64_t key, std::string_view name, uint32_t type, const void* data, uint32_t size) {
    Stmt up(s,
            "INSERT INTO vals(key, name, type, data) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(key, name COLLATE NOCASE) DO UPDATE SET type=excluded.type, data=excluded.data");
    up.Bind(1, key).Bind(2, name).Bind(3, int64_t{type}).BindBlob(4, data, size);
    return FromSqlite(up.Step());
}

// Applies the calling thread's write settings to the connection.
void PrepareWrite(Store& s) {
    sqlite3_busy_timeout(s.db, t_writeTimeoutMs);
    if (s.relaxed != t_relaxed) {
        Exec(s, t_relaxed ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
        s.relaxed = t_relaxed;
    }
}

// Joins the caller's RegTransaction, or runs one write transaction of its own.
class WriteScope {
  public:
    explicit WriteScope(Store& s) : s_(s), own_(s.txDepth == 0) {
        if (own_) PrepareWrite(s_);
        err_ = own_ ? Exec(s_, "BEGIN IMMEDIATE") : ERROR_SUCCESS;
    }
    ~WriteScope() {
        if (own_ && err_ == ERROR_SUCCESS && !done_) Exec(s_, "ROLLBACK");
    }
    uint32_t error() const { return err_; }
    uint32_t Commit() {
        done_ = true;
        if (!own_) return ERROR_SUCCESS;
        uint32_t err = Exec(s_, "COMMIT");
        if (err != ERROR_SUCCESS) Exec(s_, "ROLLBACK");
        NoteCommit(s_);
        return err;
    }

  private:
    Store& s_;
    bool own_;
    bool done_ = false;
    uint32_t err_;
};

HKEY NewHandle(Store& s, int64_t id, uint32_t access, std::string path) {
    return new RegKey{id, access, s.generation, std::move(path)};
}

bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

uint32_t CopyName(std::string_view name, char* buf, uint32_t* size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    if (buf == nullptr || *size < name.size() + 1) {
        *size = static_cast<uint32_t>(name.size());
        return ERROR_MORE_DATA;
    }
    memcpy(buf, name.data(), name.size());
    buf[name.size()] = '\0';
    *size = static_cast<uint32_t>(name.size());
    return ERROR_SUCCESS;
}

// Copies a value's data out with the query rules of RegQueryValueEx.
uint32_t CopyData(Stmt& q, int typeCol, int dataCol, uint32_t* type, void* data, uint32_t* size) {
    if (type != nullptr) *type = static_cast<uint32_t>(q.Int(typeCol));
    uint32_t n = q.Bytes(dataCol);
    const void* src = q.Blob(dataCol);
    if (data == nullptr) {
        if (size != nullptr) *size = n;
        return ERROR_SUCCESS;
    }
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    if (*size < n) {
        *size = n;
        return ERROR_MORE_DATA;
    }
    if (n > 0) memcpy(data, src, n);
    *size = n;
    return ERROR_SUCCESS;
}

// --- The serial device map -------------------------------------------------

// ttyS<k> numbers whose port has a UART behind it (type other than 0) and
// is no active console: the map lists only those by itself.
std::set<int> PresentSerialPorts() {
    std::set<int> ports;
    std::string dir = SysfsRoot() + "/class/tty";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return ports;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (strncmp(n, "ttyS", 4) != 0 || n[4] == '\0') continue;
        char* end = nullptr;
        long k = strtol(n + 4, &end, 10);
        if (*end != '\0' || k < 0 || k > 255) continue;
        std::ifstream typeFile(dir + "/" + n + "/type");
        int type = 0;
        if (typeFile >> type && type != 0 && !IsActiveConsole(std::string("/dev/") + n))
            ports.insert(static_cast<int>(k));
    }
    closedir(d);
    return ports;
}

bool IsManagedPortName(std::string_view name, int* k) {
    constexpr std::string_view prefix = "/dev/ttyS";
    if (name.substr(0, prefix.size()) != prefix || name.size() == prefix.size()) return false;
    int v = 0;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > 255) return false;
    }
    *k = v;
    return true;
}

// Brings the map in line with the system; quietly does nothing when the
// store cannot be written.
void RefreshSerialMap(Store& s) {
    if (Ensure(s, true) != ERROR_SUCCESS) return;
    std::set<int> present = PresentSerialPorts();
    WriteScope tx(s);
    if (tx.error() != ERROR_SUCCESS) return;
    std::vector<std::string> parts;
    SplitPath(kSerialCommKey, &parts);
    int64_t id = 0;
    bool made = false;
    if (CreatePath(s, kRootId, parts, &id, &made) != ERROR_SUCCESS) return;
    std::map<int, std::string> listed;  // managed values now in the map
    {
        Stmt q(s, "SELECT name, data FROM vals WHERE key=?");
        q.Bind(1, id);
        while (q.Step() == SQLITE_ROW) {
            int k;
            if (IsManagedPortName(q.Text(0), &k))
                listed[k] = std::string(static_cast<const char*>(q.Blob(1)), q.Bytes(1));
        }
    }
    for (const auto& [k, data] : listed) {
        if (present.count(k)) continue;
        Stmt del(s, "DELETE FROM vals WHERE key=? AND name=? COLLATE NOCASE");
        del.Bind(1, id).Bind(2, "/dev/ttyS" + std::to_string(k)).Step();
    }
    for (int k : present) {
        std::string com = "COM" + std::to_string(k + 1);
        std::string data(com.c_str(), com.size() + 1);
        auto it = listed.find(k);
        if (it != listed.end() && it->second == data) continue;
        if (UpsertValue(s, id, "/dev/ttyS" + std::to_string(k), REG_SZ, data.data(),
                        static_cast<uint32_t>(data.size())) != ERROR_SUCCESS)
            return;
    }
    (void)tx.Commit();
}

}  // namespace

HKEY const HKEY_LOCAL_MACHINE = &g_root;

std::string RegKeyPath(HKEY key) {
    return key != nullptr ? key->path : std::string();
}

void RegSetThreadRelaxedDurability(bool relaxed) {
    t_relaxed = relaxed;
}

void RegSetThreadWriteTimeout(uint32_t ms) {
    t_writeTimeoutMs = static_cast<int>(ms > 60000 ? 60000 : ms);
}

std::string RegistryPath() {
    return CurrentPath();
}

namespace {
void StoreVersion(Store& s, int64_t* changes, int64_t* dataVersion);
}  // namespace

namespace {

// RegStoreStamp with the store's lock held.
RegStamp TakeStamp(Store& s) {
    RegStamp stamp;
    if (Ensure(s, false) != ERROR_SUCCESS || s.db == nullptr) return stamp;
    stamp.generation = s.generation;
    const uint32_t now = GetTickCount();
    if (s.counter == nullptr) {
        StoreVersion(s, &stamp.changes, &stamp.dataVersion);
    } else {
        if (s.dataVersion < 0 || TickElapsed(now, s.dataVersionTick) >= kDataVersionIntervalMs) {
            int64_t changes;
            StoreVersion(s, &changes, &s.dataVersion);
            s.dataVersionTick = now;
        }
        stamp.changes = static_cast<int64_t>(LoadCounter(s));
        stamp.dataVersion = s.dataVersion;
    }
    std::lock_guard latest(s.latestLock);
    s.latest = stamp;
    return stamp;
}

}  // namespace

RegStamp RegStoreStamp() {
    Store& s = S();
    if (!s.lock.TryEnter()) {
        // Another thread of this process is inside the store (a write holds
        // it for as long as the write takes): nothing it does is committed
        // before it leaves, so the latest stamp still stands.
        std::lock_guard latest(s.latestLock);
        return s.latest;
    }
    RegStamp stamp = TakeStamp(s);
    s.lock.Leave();
    return stamp;
}

bool RegLastWriteStamps(RegStamp* before, RegStamp* after) {
    if (!t_lastWrite.known) return false;
    *before = t_lastWrite.before;
    *after = t_lastWrite.after;
    return true;
}

std::string RegistryDeniedReason() {
    Store& s = S();
    std::lock_guard guard(s.lock);
    return s.deniedReason.empty() ? kCannotWrite : s.deniedReason;
}

bool RegistryIsReadOnly() {
    Store& s = S();
    std::lock_guard guard(s.lock);
    Ensure(s, false);
    return s.db != nullptr && s.readOnly;
}

uint32_t RegOpenKeyEx(HKEY parent, const char* subKey, uint32_t access, HKEY* out) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    Store& s = S();
    std::lock_guard guard(s.lock);
    if (uint32_t err = CheckHandle(s, parent); err != ERROR_SUCCESS) return err;
    std::vector<std::string> parts;
    if (uint32_t err = SplitPath(subKey, &parts); err != ERROR_SUCCESS) return err;
    std::string path = JoinKeyPath(parent->path, parts);
    if (IEquals(path, kSerialCommKey)) RefreshSerialMap(s);

    const bool wantsWrite = (access & kWriteAccess) != 0;
    uint32_t err = Ensure(s, false);
    if (err == ERROR_SUCCESS && wantsWrite && s.readOnly) return Denied(s, kCannotWrite);
    if (err == ERROR_FILE_NOT_FOUND && parent == HKEY_LOCAL_MACHINE && parts.empty()) {
        *out = NewHandle(s, kRootId, access, "");
        return ERROR_SUCCESS;
    }
    if (err != ERROR_SUCCESS) return err;
    if (parent != HKEY_LOCAL_MACHINE && !KeyExists(s, parent->id)) return ERROR_KEY_DELETED;
    int64_t id = 0;
    if (err = ResolvePath(s, parent->id, parts, &id); err != ERROR_SUCCESS) return err;
    *out = NewHandle(s, id, access, JoinKeyPath(parent->path, parts));
    return ERROR_SUCCESS;
}

uint32_t RegCreateKeyEx(HKEY parent, const char* subKey, uint32_t access, HKEY* out, bool* created) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    if (created != nullptr) *created = false;
    Store& s = S();
    std::lock_guard guard(s.lock);
    if (uint32_t err = CheckHandle(s, parent); err != ERROR_SUCCESS) return err;
    if (parent != HKEY_LOCAL_MACHINE && (parent->access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    std::vector<std::string> parts;
    if (uint32_t err = SplitPath(subKey, &parts); err != ERROR_SUCCESS) return err;
    if (uint32_t err = Ensure(s, true); err != ERROR_SUCCESS) return err;

    WriteScope tx(s);
    if (tx.error() != ERROR_SUCCESS) return tx.error();
    if (parent != HKEY_LOCAL_MACHINE && !KeyExists(s, parent->id)) return ERROR_KEY_DELETED;
    int64_t id = 0;
    bool made = false;
    if (uint32_t err = CreatePath(s, parent->id, parts, &id, &made); err != ERROR_SUCCESS) return err;
    if (uint32_t err = tx.Commit(); err != ERROR_SUCCESS) return err;
    if (created != nullptr) *created = made;
    *out = NewHandle(s, id, access, JoinKeyPath(parent->path, parts));
    return ERROR_SUCCESS;
}

uint32_t RegCloseKey(HKEY key) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (key != HKEY_LOCAL_MACHINE) delete key;
    return ERROR_SUCCESS;
}

uint32_t RegQueryValueEx(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size) {
    Store& s = S();
    std::lock_guard guard(s.lock);
    if (uint32_t err = CheckHandle(s, key); err != ERROR_SUCCESS) return err;
    if (uint32_t err = Ensure(s, false); err != ERROR_SUCCESS) return err;
    Stmt q(s, "SELECT type, data FROM vals WHERE key=? AND name=? COLLATE NOCASE");
    int rc = q.Bind(1, key->id).Bind(2, name != nullptr ? name : "").Step();
    if (rc == SQLITE_ROW) return CopyData(q, 0, 1, type, data, size);
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    return key == HKEY_LOCAL_MACHINE || KeyExists(s, key->id) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

uint32_t RegSetValueEx(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size) {
    Store& s = S();
    std::lock_guard guard(s.lock);
    if (uint32_t err = CheckHandle(s, key); err != ERROR_SUCCESS) return err;
    if ((key->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    std::string_view n = name != nullptr ? name : "";
    if (n.size() > kRegMaxValueName || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
    if (uint32_t err = Ensure(s, true); err != ERROR_SUCCESS) return err;
    WriteScope tx(s);
    if (tx.error() != ERROR_SUCCESS) return tx.error();
    if (key != HKEY_LOCAL_MACHINE && !KeyExists(s, key->id)) return ERROR_KEY_DELETED;
    if (uint32_t err = UpsertValue(s, key->id, n, type, data, size); err != ERROR_SUCCESS) return err;
    return tx.Commit();
}

uint32_t RegDeleteValue(HKEY key, const char* name) {
    Store& s = S();
    std::lock_guard guard(s.lock);
    if (uint32_t err = CheckHandle(s, key); err != ERROR_SUCCESS) return err;
    if ((key->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (uint32_t err = Ensure(s, true); err != ERROR_SUCCESS) return err;
    WriteScope tx(s);
    if (tx.error() != ERROR_SUCCESS) return tx.error();
    Stmt del(s, "DELETE FROM vals WHERE key=? AND name=? COLLATE NOCASE");
    int rc = del.Bind(1, key->id).Bind(2, name != nullptr ? name : "").Step();
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    if (sqlite3_changes(s.db) == 0)
        return key == HKEY_LOCAL_MACHINE || KeyExists(s, key->id) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    return tx.Commit();
}

namespace {

// Resolves `subKey` below `parent` for a deletion; 0 and an error when absent.
uint32_t ResolveForDelete(Store& s, HKEY parent, const char* subKey, int64_t* id) {
    std::vector<std::string> parts;
    if (uint32_t err = SplitPath(subKey, &parts); err != ERROR_SUCCESS) return err;
    if (parent != HKEY_LOCAL_MACHINE && !KeyExists(s, parent->id)) return ERROR_KEY_DELETED;
    return ResolvePath(s, parent->id, parts, id);
}

}  // namespace

uint32_t RegDeleteKey(HKEY parent, const char* subKey) {
    Store& s = S();
    std::lock_guard guard(s.lock);
    if (uint32_t err = CheckHandle(s, parent); err != ERROR_SUCCESS) return err;
    if (subKey == nullptr || *subKey == '\0') return ERROR_INVALID_PARAMETER;
    if (uint32_t err = Ensure(s, true); err != ERROR_SUCCESS) return err;
    WriteScope tx(s);
    if (tx.error() != ERROR_SUCCESS) return tx.error();
    int64_t id = 0;
    if (uint32_t err = ResolveForDelete(s, parent, subKey, &id); err != ERROR_SUCCESS) return err;
    if (id == kRootId) return ERROR_ACCESS_DENIED;
    Stmt kids(s, "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
    if (kids.Bind(1, id).Step() == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    Stmt del(s, "DELETE FROM keys WHERE id=?");
    int rc = del.Bind(1, id).Step();
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    return tx.Commit();
}

uint32_t RegDeleteTree(HKEY parent, const char* subKey) {
    Store& s = S();
    std::lock_guard guard(s.lock);
    if (uint32_t err = CheckHandle(s, parent); err != ERROR_SUCCESS) return err;
    if (uint32_t err = Ensure(s, true); err != ERROR_SUCCESS) return err;
    WriteScope tx(s);
    if (tx.error() != ERROR_SUCCESS) return tx.error();
    int64_t id = 0;
    if (uint32_t err = ResolveForDelete(s, parent, subKey, &id); err != ERROR_SUCCESS) return err;
    bool whole = subKey != nullptr && *subKey != '\0' && id != kRootId;
    if (whole) {
        Stmt del(s, "DELETE FROM keys WHERE id=?");
        if (int rc = del.Bind(1, id).Step(); rc != SQLITE_DONE) return FromSqlite(rc);
    } else {
        Stmt kids(s, "DELETE FROM keys WHERE parent=?");
        if (int rc = kids.Bind(1, id).Step(); rc != SQLITE_DONE) return FromSqlite(rc);
        Stmt vals(s, "DELETE FROM vals WHERE key=?");
        if (int rc = vals.Bind(1, id).Step(); rc != SQLITE_DONE) return FromSqlite(rc);
    }
    return tx.Commit();
}

namespace {

// The store's state as far as an enumeration cursor cares.
void StoreVersion(Store& s, int64_t* changes, int64_t* dataVersion) {
    *changes = sqlite3_total_changes64(s.db);
    Stmt q(s, "PRAGMA data_version");
    *dataVersion = q.Step() == SQLITE_ROW ? q.Int(0) : -1;
}

// True when `c` stopped just before `index` of `key` and the store is as it was.
bool Continues(Store& s, const EnumCursor& c, HKEY key, uint32_t index) {
    if (!c.valid || c.key != key->id || index == 0 || c.index + 1 != index) return false;
    int64_t changes, version;
    StoreVersion(s, &changes, &version);
    return changes == c.changes && version == c.dataVersion && version >= 0;
}

void Remember(Store& s, EnumCursor* c, HKEY key, uint32_t index) {
    c->valid = true;
    c->key = key->id;
    c->index = index;
    StoreVersion(s, &c->changes, &c->dataVersion);
}

// The index-th row of an enumeration: `next` (bound: key id, then where the
// cursor stopped, by `bindCursor`) when the cursor stopped just before it,
// else `byOffset` (key id and index bound). The row goes to `onRow`, and
// `keep` moves the cursor onto it; ERROR_NO_MORE_ITEMS past the end.
template <typename BindCursor, typename Keep, typename OnRow>
uint32_t EnumRow(HKEY key, uint32_t index, EnumCursor Store::*cursor, const char* byOffset, const char* next,
                 BindCursor bindCursor, Keep keep, OnRow onRow) {
    Store& s = S();
    std::lock_guard guard(s.lock);
    if (uint32_t err = CheckHandle(s, key); err != ERROR_SUCCESS) return err;
    uint32_t err = Ensure(s, false);
    if (err == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_ITEMS;
    if (err != ERROR_SUCCESS) return err;
    EnumCursor& c = s.*cursor;
    bool continues = Continues(s, c, key, index);
    c.valid = false;
    Stmt q(s, continues ? next : byOffset);
    q.Bind(1, key->id);
    if (continues)
        bindCursor(q, c);
    else
        q.Bind(2, int64_t{index});
    int rc = q.Step();
    if (rc == SQLITE_ROW) {
        uint32_t result = onRow(q);
        keep(q, &c);
        Remember(s, &c, key, index);
        return result;
    }
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    return key == HKEY_LOCAL_MACHINE || KeyExists(s, key->id) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
}

}  // namespace

uint32_t RegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* nameSize) {
    // Names are unique without regard to case under one parent, so the next
    // subkey is the first whose name sorts after the cursor's.
    return EnumRow(
        key, index, &Store::subkeys,
        "SELECT name FROM keys WHERE parent=? ORDER BY name COLLATE NOCASE, id LIMIT 1 OFFSET ?",
        "SELECT name FROM keys WHERE parent=? AND name > ? COLLATE NOCASE ORDER BY name COLLATE NOCASE LIMIT 1",
        [](Stmt& q, const EnumCursor& c) { q.Bind(2, c.name); }, [](Stmt& q, EnumCursor* c) { c->name = q.Text(0); },
        [&](Stmt& q) { return CopyName(q.Text(0), name, nameSize); });
}

uint32_t RegEnumValue(HKEY key, uint32_t index, char* name, uint32_t* nameSize, uint32_t* type, void* data,
                      uint32_t* dataSize) {
    return EnumRow(
        key, index, &Store::values, "SELECT name, type, data, seq FROM vals WHERE key=? ORDER BY seq LIMIT 1 OFFSET ?",
        "SELECT name, type, data, seq FROM vals WHERE key=? AND seq > ? ORDER BY seq LIMIT 1",
        [](Stmt& q, const EnumCursor& c) { q.Bind(2, c.seq); }, [](Stmt& q, EnumCursor* c) { c->seq = q.Int(3); },
        [&](Stmt& q) {
            uint32_t nameErr = name != nullptr || nameSize != nullptr ? CopyName(q.Text(0), name, nameSize) : 0;
            uint32_t dataErr = CopyData(q, 1, 2, type, data, dataSize);
            return nameErr != ERROR_SUCCESS ? nameErr : dataErr;
        });
}

uint32_t RegVisitValues(HKEY key, RegValueVisitor visit, void* context) {
    if (visit == nullptr) return ERROR_INVALID_PARAMETER;
    Store& s = S();
    std::lock_guard guard(s.lock);
    if (uint32_t err = CheckHandle(s, key); err != ERROR_SUCCESS) return err;
    uint32_t err = Ensure(s, false);
    if (err == ERROR_FILE_NOT_FOUND && key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    if (err != ERROR_SUCCESS) return err;
    if (key != HKEY_LOCAL_MACHINE && !KeyExists(s, key->id)) return ERROR_KEY_DELETED;
    Stmt q(s, "SELECT name, type, data FROM vals WHERE key=? ORDER BY seq");
    q.Bind(1, key->id);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
        std::string_view name = q.Text(0);
        if (!visit(context, name.data(), static_cast<uint32_t>(name.size()), static_cast<uint32_t>(q.Int(1)), q.Blob(2),
                   q.Bytes(2)))
            return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

uint32_t RegQueryInfoKey(HKEY key, uint32_t* subKeys, uint32_t* values) {
    Store& s = S();
    std::lock_guard guard(s.lock);
    if (uint32_t err = CheckHandle(s, key); err != ERROR_SUCCESS) return err;
    uint32_t err = Ensure(s, false);
    if (err == ERROR_FILE_NOT_FOUND && key == HKEY_LOCAL_MACHINE) {
        if (subKeys) *subKeys = 0;
        if (values) *values = 0;
        return ERROR_SUCCESS;
    }
    if (err != ERROR_SUCCESS) return err;
    if (key != HKEY_LOCAL_MACHINE && !KeyExists(s, key->id)) return ERROR_KEY_DELETED;
    Stmt q(s, "SELECT (SELECT count(*) FROM keys WHERE parent=?1), (SELECT count(*) FROM vals WHERE key=?1)");
    if (int rc = q.Bind(1, key->id).Step(); rc != SQLITE_ROW) return FromSqlite(rc);
    if (subKeys) *subKeys = static_cast<uint32_t>(q.Int(0));
    if (values) *values = static_cast<uint32_t>(q.Int(1));
    return ERROR_SUCCESS;
}

RegTransaction::RegTransaction() = default;

RegTransaction::~RegTransaction() {
    Rollback();
}

// A transaction holds the store's lock from a successful Begin to its Commit
// or Rollback, across calls, which the lock analysis cannot follow.
uint32_t RegTransaction::Begin() PLAT_NO_LOCK_ANALYSIS {
    if (active_) return ERROR_INVALID_FUNCTION;
    Store& s = S();
    s.lock.Enter();
    uint32_t err = s.txDepth > 0 ? ERROR_SUCCESS : Ensure(s, true);
    if (err == ERROR_SUCCESS && s.txDepth == 0) {
        PrepareWrite(s);
        err = Exec(s, "BEGIN IMMEDIATE");
    }
    if (err != ERROR_SUCCESS) {
        s.lock.Leave();
        return err;
    }
    ++s.txDepth;
    active_ = true;
    return ERROR_SUCCESS;
}

uint32_t RegTransaction::Commit() PLAT_NO_LOCK_ANALYSIS {
    if (!active_) return ERROR_INVALID_FUNCTION;
    Store& s = S();
    uint32_t err = ERROR_SUCCESS;
    if (--s.txDepth == 0) {
        err = Exec(s, "COMMIT");
        if (err != ERROR_SUCCESS) Exec(s, "ROLLBACK");
        NoteCommit(s);
    }
    active_ = false;
    s.lock.Leave();
    return err;
}

void RegTransaction::Rollback() PLAT_NO_LOCK_ANALYSIS {
    if (!active_) return;
    Store& s = S();
    if (--s.txDepth == 0) Exec(s, "ROLLBACK");
    active_ = false;
    s.lock.Leave();
}

std::string RegTypeName(uint32_t type) {
    switch (type) {
        case REG_NONE:
            return "REG_NONE";
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_QWORD:
            return "REG_QWORD";
        default:
            return "REG_" + std::to_string(type);
    }
}

bool RegTypeFromName(const std::string& name, uint32_t* type) {
    for (uint32_t t : {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD}) {
        if (IEquals(name, RegTypeName(t))) {
            *type = t;
            return true;
        }
    }
    return false;
}

}  // namespace plat
