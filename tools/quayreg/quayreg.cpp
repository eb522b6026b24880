// quayreg: the administrator's command for the system's registry store.
//
// In the manner of the Windows reg command: query, add, delete, export and
// import keys and values below HKEY_LOCAL_MACHINE. Bad input is reported in
// one line on stderr with a non-zero exit, and changes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/usage.h"
#include "platform/winerror.h"
#include "regfile.h"

namespace {

using quayreg::RegSection;
using quayreg::RegValue;

const char* const kHelp = R"(Usage:
  quayreg query  KEY [/v NAME | /ve] [/s]
  quayreg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
  quayreg delete KEY [/v NAME | /ve | /va] [/f]
  quayreg export KEY FILE [/y]
  quayreg import FILE

KEY is a path below HKEY_LOCAL_MACHINE, written with backslashes, with or
without a leading HKLM\ or HKEY_LOCAL_MACHINE\ (quote it for the shell).
Key paths and value names are not case-sensitive.

  query   shows the values of KEY and its subkeys; /v NAME only that value,
          /ve the default value, /s every key below KEY as well.
  add     creates KEY (and its missing parents); with /v NAME (or /ve) it
          also sets that value. TYPE is REG_SZ (the default), REG_EXPAND_SZ,
          REG_DWORD or REG_BINARY; /d DATA is required with /v: text for
          REG_SZ and REG_EXPAND_SZ, a number 0..4294967295 (decimal or 0x
          hexadecimal) for REG_DWORD, hexadecimal byte pairs for REG_BINARY.
          /f overwrites an existing value without asking.
  delete  removes KEY with everything below it, or with /v NAME one value,
          /ve the default value, /va every value of KEY. Without /f it asks
          first (and refuses when there is no terminal to ask on).
  export  writes KEY and everything below it to FILE as a .reg text file
          (REGEDIT4), which can be edited and imported again. /y replaces an
          existing FILE.
  import  applies a .reg file: [KEY] creates a key, [-KEY] removes one,
          "NAME"="text", "NAME"=dword:0000000a, "NAME"=hex:01,02 and
          "NAME"=hex(2):... set values, "NAME"=- removes one, @ is the
          default value. The whole file is applied at once or not at all.

The store is the file named by TWQUAY_REGISTRY (default
/var/lib/twquay/registry.db).

Examples (the values an administrator sets by hand):
  P='HKLM\SYSTEM\CurrentControlSet\Services\TwQuaySrvc\Parameters'
  quayreg add "$P" /v AppDirectory /d /var/lib/twquay /f   # service working directory
  quayreg add "$P" /v NetDevice /d eth1 /f                 # capture adapter ("*" = first)
  quayreg add "$P" /v KeepaliveTimeoutSec /d 20 /f         # seconds, 0 = off
  quayreg add "$P" /v LogDebug /d 1 /f                     # general log lines on
  quayreg add "$P" /v LogDebugRxTx /d 0 /f                 # per-transfer lines off
  quayreg add "$P" /v LogDebugRxTxData /d 0 /f             # hex dumps off
  quayreg add "$P" /v Version /d 1.0 /f                    # shown in the applet's caption
  quayreg add "$P\AccessList" /v IsWhiteList /t REG_DWORD /d 1 /f
  quayreg add "$P\AccessList" /v 00-0A-1B-2C-3D-4E /t REG_DWORD /d 1 /f
  quayreg query "$P" /s
  quayreg export "$P" /root/quay-config.reg
  quayreg import /root/quay-config.reg
)";

// Shared by main for the help text and its exit.
const plat::Usage kUsage{"quayreg", kHelp, "registry.md"};

// Used for failures once the command line itself is acceptable; these exit with 1, while UsageFail
// exits with plat::kExitUsage.
int Fail(const std::string& msg) {
    fprintf(stderr, "quayreg: ERROR: %s\n", msg.c_str());
    return 1;
}

// A command line quayreg cannot use: one line, the usage exit status.
int UsageFail(const std::string& msg) {
    fprintf(stderr, "quayreg: ERROR: %s (try --help)\n", msg.c_str());
    return plat::kExitUsage;
}

// The KEY argument as the user typed it, for messages about it.
std::string g_keyReceived;

// Turns registry status codes into message text. The access-denied case also names the store's
// file and plat::RegistryDeniedReason's account of it.
std::string ErrorText(uint32_t err) {
    switch (err) {
        case plat::ERROR_FILE_NOT_FOUND:
            return "the system was unable to find the specified registry key or value";
        case plat::ERROR_ACCESS_DENIED:
            return "access is denied (the registry store " + plat::RegistryPath() + " " + plat::RegistryDeniedReason() +
                   ")";
        case plat::ERROR_KEY_DELETED:
            return "the key was deleted meanwhile";
        case plat::ERROR_INVALID_PARAMETER:
            return "a key name is longer than 255 characters or a name is too long";
        default:
            return "registry error " + std::to_string(err);
    }
}

// ErrorText, and for a key or value that is not there also which one (as
// typed) and in which store.
std::string LookupError(uint32_t err, const std::string* valueName = nullptr) {
    // Only the not-found case gains the key's name; every other code gets ErrorText alone.
    if (err != plat::ERROR_FILE_NOT_FOUND) return ErrorText(err);
    std::string what = "key '" + g_keyReceived + "'";
    // An empty name means the default value. For key "Foo" and name "" the message ends "...:
    // default value of key 'Foo' in the store " followed by the store's path.
    if (valueName != nullptr)
        what = (valueName->empty() ? std::string("default value") : "value '" + *valueName + "'") + " of " + what;
    return ErrorText(err) + ": " + what + " in the store " + plat::RegistryPath();
}

// The store's folder must exist: a mistyped TWQUAY_REGISTRY would otherwise
// make a new, empty store somewhere and every change would go there.
bool StoreFolderExists(std::string* why) {
    // The folder is whatever precedes the last slash: "/var/lib/twquay/registry.db" gives
    // "/var/lib/twquay", "/registry.db" gives "/", and a bare "registry.db" gives ".".
    std::string path = plat::RegistryPath();
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    *why = "the folder " + folder + " of the registry store " + path +
           " does not exist (create it, or set TWQUAY_REGISTRY to the store's file)";
    return false;
}

// Filled by ParseOptions and tested by each command, which refuses the flags it does not take.
// hasV, hasT and hasD record that the option was given, so "/v" followed by an empty name still
// counts.
struct Options {
    std::vector<std::string> positional;
    bool hasV = false, ve = false, va = false, s = false, f = false, y = false;
    std::string v, t, d;
    bool hasT = false, hasD = false;
};

// Accepts '/' or '-' and compares the rest case-insensitively against `name`, which must be lower
// case: "/VE" and "-ve" match "ve", while "/", "/vx" and "v" do not.
bool IsOption(const std::string& a, const char* name) {
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) return false;
    std::string rest = a.substr(1);
    if (rest.size() != strlen(name)) return false;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(rest[i])) != name[i]) return false;
    }
    return true;
}

// Starts at argv[2] because argv[1] is the command. Options may appear anywhere among the
// positional arguments, and a repeated option keeps its last argument.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument as the option's value; an option at the end of the line, such
        // as a trailing "/d", fails.
        auto takeArg = [&](std::string* into, bool* flag) {
            if (i + 1 >= argc) {
                *error = "option " + a + " needs an argument";
                return false;
            }
            *into = argv[++i];
            if (flag) *flag = true;
            return true;
        };
        if (IsOption(a, "v")) {
            if (!takeArg(&o->v, &o->hasV)) return false;
        } else if (IsOption(a, "t")) {
            if (!takeArg(&o->t, &o->hasT)) return false;
        } else if (IsOption(a, "d")) {
            if (!takeArg(&o->d, &o->hasD)) return false;
        } else if (IsOption(a, "ve")) {
            o->ve = true;
        } else if (IsOption(a, "va")) {
            o->va = true;
        } else if (IsOption(a, "s")) {
            o->s = true;
        } else if (IsOption(a, "f")) {
            o->f = true;
        } else if (IsOption(a, "y")) {
            o->y = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // Options are written /x (or -x); a key or file name starting
            // with '-' would be a mistyped option far more often.
            *error = "unknown option " + a;
            return false;
        } else {
            o->positional.push_back(a);
        }
    }
    // /v, /ve and /va each choose what a command acts on, so at most one of them may be given.
    if ((o->hasV ? 1 : 0) + (o->ve ? 1 : 0) + (o->va ? 1 : 0) > 1) {
        *error = "give only one of /v, /ve and /va";
        return false;
    }
    return true;
}

// Asks on the terminal; without one the answer is no.
bool Confirm(const std::string& question) {
    // Without a terminal the answer is no, so an unattended run refuses instead of waiting for
    // input.
    if (!isatty(STDIN_FILENO)) return false;
    fprintf(stderr, "%s (Yes/No)? ", question.c_str());
    char line[16];
    if (fgets(line, sizeof line, stdin) == nullptr) return false;
    // Only the first character counts: "yes" and "Y" agree, while an empty line or end of input is
    // a no.
    return line[0] == 'y' || line[0] == 'Y';
}

// Holds one registry handle: out() lets an open or create call fill it, and the destructor closes
// it, so every return path releases the key.
class Key {
  public:
    ~Key() {
        if (h_ != nullptr) plat::RegCloseKey(h_);
    }
    plat::HKEY* out() { return &h_; }
    plat::HKEY get() const { return h_; }

  private:
    plat::HKEY h_ = nullptr;
};

// Reads all values of an open key, in order.
uint32_t ReadValues(plat::HKEY key, std::vector<RegValue>* values) {
    // Enumerates by index until ERROR_NO_MORE_ITEMS. Each value takes two calls: RegEnumValue with
    // no data buffer only reports the name, type and size, and RegQueryValueEx then reads the data
    // into a buffer of that size.
    values->clear();
    for (uint32_t i = 0;; ++i) {
        // One byte beyond the longest name for the NUL. nameSize goes in as the buffer size and
        // comes back as the name's length.
        char name[plat::kRegMaxValueName + 1];
        uint32_t nameSize = sizeof name, type = 0, size = 0;
        uint32_t err = plat::RegEnumValue(key, i, name, &nameSize, &type, nullptr, &size);
        if (err == plat::ERROR_NO_MORE_ITEMS) return plat::ERROR_SUCCESS;
        if (err != plat::ERROR_SUCCESS) return err;
        RegValue v;
        v.name.assign(name, nameSize);
        v.type = type;
        v.data.resize(size);
        err = plat::RegQueryValueEx(key, v.name.c_str(), &type, v.data.data(), &size);
        if (err != plat::ERROR_SUCCESS) return err;
        // Trimmed again to the size the read reports, in case it is smaller than the size first
        // given.
        v.data.resize(size);
        values->push_back(std::move(v));
    }
}

// Same index walk as ReadValues, for the names of the direct subkeys only.
uint32_t ReadSubkeys(plat::HKEY key, std::vector<std::string>* names) {
    names->clear();
    for (uint32_t i = 0;; ++i) {
        char name[plat::kRegMaxKeyName + 1];
        uint32_t size = sizeof name;
        uint32_t err = plat::RegEnumKeyEx(key, i, name, &size);
        if (err == plat::ERROR_NO_MORE_ITEMS) return plat::ERROR_SUCCESS;
        if (err != plat::ERROR_SUCCESS) return err;
        names->emplace_back(name, size);
    }
}

// An empty key names HKEY_LOCAL_MACHINE itself, so no backslash is put in front: Child("",
// "SYSTEM") is "SYSTEM", and Child("A", "B") is "A\B".
std::string Child(const std::string& key, const std::string& name) {
    return key.empty() ? name : key + "\\" + name;
}

// KEY and everything below it, depth first, as .reg sections.
uint32_t CollectTree(const std::string& path, std::vector<RegSection>* out) {
    // Pre-order: a key's section is pushed before those of its subkeys. The first error stops the
    // whole walk; sections gathered before it stay in `out`.
    Key key;
    uint32_t err = plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, path.c_str(), plat::KEY_READ, key.out());
    if (err != plat::ERROR_SUCCESS) return err;
    RegSection sec;
    // The path comes from the open handle, not from the argument, and subkey paths are built from
    // it below.
    sec.key = plat::RegKeyPath(key.get());
    if ((err = ReadValues(key.get(), &sec.values)) != plat::ERROR_SUCCESS) return err;
    std::string here = sec.key;
    out->push_back(std::move(sec));
    std::vector<std::string> subkeys;
    if ((err = ReadSubkeys(key.get(), &subkeys)) != plat::ERROR_SUCCESS) return err;
    for (const auto& name : subkeys) {
        if ((err = CollectTree(Child(here, name), out)) != plat::ERROR_SUCCESS) return err;
    }
    return plat::ERROR_SUCCESS;
}

// One line per value, indented by four spaces. An empty name prints as "(Default)".
void PrintValue(const RegValue& v) {
    printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(), plat::RegTypeName(v.type).c_str(),
           quayreg::DisplayData(v.type, v.data).c_str());
}

// Three modes: one value (/v or /ve), one key with its values and the paths of its direct subkeys,
// or with /s every key below KEY with its values.
int Query(const std::string& path, const Options& o) {
    if (o.hasT || o.hasD || o.va || o.f || o.y) return Fail("query takes only /v, /ve and /s");
    if (o.hasV || o.ve) {
        Key key;
        uint32_t err = plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, path.c_str(), plat::KEY_READ, key.out());
        if (err != plat::ERROR_SUCCESS) return Fail(LookupError(err));
        std::vector<RegValue> values;
        if ((err = ReadValues(key.get(), &values)) != plat::ERROR_SUCCESS) return Fail(ErrorText(err));
        // /ve asks for the empty name. Names are compared case-insensitively and the first match
        // is printed.
        std::string want = o.ve ? "" : o.v;
        for (const RegValue& v : values) {
            if (strcasecmp(v.name.c_str(), want.c_str()) == 0) {
                printf("\n%s\n", quayreg::DisplayKeyPath(plat::RegKeyPath(key.get())).c_str());
                PrintValue(v);
                printf("\n");
                return 0;
            }
        }
        // `want` is passed on so the message names the value that was not found.
        return Fail(LookupError(plat::ERROR_FILE_NOT_FOUND, &want));
    }
    std::vector<RegSection> tree;
    // With /s the whole tree is gathered before anything is printed, so a failure below KEY prints
    // no partial listing.
    uint32_t err = o.s ? CollectTree(path, &tree) : plat::ERROR_SUCCESS;
    if (!o.s) {
        Key key;
        err = plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, path.c_str(), plat::KEY_READ, key.out());
        if (err != plat::ERROR_SUCCESS) return Fail(LookupError(err));
        RegSection sec;
        sec.key = path;
        err = ReadValues(key.get(), &sec.values);
        std::vector<std::string> subkeys;
        if (err == plat::ERROR_SUCCESS) err = ReadSubkeys(key.get(), &subkeys);
        if (err != plat::ERROR_SUCCESS) return Fail(ErrorText(err));
        // The heading and the subkey lines use the path as the open key reports it.
        std::string here = plat::RegKeyPath(key.get());
        printf("\n%s\n", quayreg::DisplayKeyPath(here).c_str());
        for (const RegValue& v : sec.values) PrintValue(v);
        if (!subkeys.empty()) printf("\n");
        for (const auto& name : subkeys) printf("%s\n", quayreg::DisplayKeyPath(Child(here, name)).c_str());
        printf("\n");
        return 0;
    }
    if (err != plat::ERROR_SUCCESS) return Fail(LookupError(err));
    for (const RegSection& sec : tree) {
        printf("\n%s\n", quayreg::DisplayKeyPath(sec.key).c_str());
        for (const RegValue& v : sec.values) PrintValue(v);
    }
    printf("\n");
    return 0;
}

// Every character is checked before strtoull, which on its own would also take leading spaces and
// a sign. "20" gives 20, "0x0A" gives 10, "0x" fails on its 'x', and "4294967296" fails the range
// test.
bool ParseDword(const std::string& text, uint32_t* out) {
    if (text.empty()) return false;
    const char* s = text.c_str();
    int base = 10;
    if (text.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    for (const char* p = s; *p; ++p) {
        if (!(base == 16 ? isxdigit(static_cast<unsigned char>(*p)) : isdigit(static_cast<unsigned char>(*p))))
            return false;
    }
    errno = 0;
    unsigned long long v = strtoull(s, nullptr, base);
    // errno catches values beyond unsigned long long, and the comparison catches those beyond 32
    // bits.
    if (errno != 0 || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// All data is checked and converted before the store is touched, so bad input fails without
// changes.
int Add(const std::string& path, const Options& o) {
    if (o.va || o.s || o.y) return Fail("add takes only /v, /ve, /t, /d and /f");
    bool value = o.hasV || o.ve;
    if (!value && (o.hasT || o.hasD)) return Fail("/t and /d need /v NAME (or /ve)");
    RegValue v;
    if (value) {
        // /d is required even for an empty value; "/d ''" is accepted.
        if (!o.hasD) return Fail("/d DATA is missing for value " + (o.ve ? std::string("(Default)") : o.v));
        v.name = o.ve ? "" : o.v;
        v.type = plat::REG_SZ;
        if (o.hasT && !plat::RegTypeFromName(o.t, &v.type))
            return Fail("unknown type " + o.t + " (use REG_SZ, REG_EXPAND_SZ, REG_DWORD or REG_BINARY)");
        switch (v.type) {
            case plat::REG_SZ:
            case plat::REG_EXPAND_SZ:
                // Text values are stored with their terminating NUL: "eth1" becomes 5 bytes.
                v.data = o.d + '\0';
                break;
            case plat::REG_DWORD: {
                uint32_t d;
                if (!ParseDword(o.d, &d))
                    return Fail("REG_DWORD data must be a number from 0 to 4294967295 (or 0x0 to 0xFFFFFFFF): " + o.d);
                // The four bytes of d are copied in the machine's byte order.
                v.data.assign(reinterpret_cast<const char*>(&d), 4);
                break;
            }
            // Commas and spaces are dropped before the pairs are read: "01,02 ff" becomes "0102ff"
            // and then the three bytes 01 02 FF. An empty /d gives an empty value.
            case plat::REG_BINARY: {
                std::string hex;
                for (char c : o.d) {
                    if (c != ',' && c != ' ') hex += c;
                }
                if (hex.size() % 2 != 0) return Fail("REG_BINARY data must be pairs of hexadecimal digits: " + o.d);
                for (size_t i = 0; i < hex.size(); i += 2) {
                    if (!isxdigit(static_cast<unsigned char>(hex[i])) ||
                        !isxdigit(static_cast<unsigned char>(hex[i + 1])))
                        return Fail("REG_BINARY data must be pairs of hexadecimal digits: " + o.d);
                    v.data += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
                }
                break;
            }
            // Any other type that plat::RegTypeFromName knows is refused here.
            default:
                return Fail("quayreg adds REG_SZ, REG_EXPAND_SZ, REG_DWORD and REG_BINARY values, not " + o.t);
        }
    }

    // Asks only without /f, and only when both the key and the value already exist; a key that
    // cannot be opened has no value to overwrite.
    if (value && !o.f) {
        Key existing;
        uint32_t size = 0;
        if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, path.c_str(), plat::KEY_READ, existing.out()) == 0 &&
            plat::RegQueryValueEx(existing.get(), v.name.c_str(), nullptr, nullptr, &size) == 0) {
            std::string shown = v.name.empty() ? "(Default)" : v.name;
            if (!Confirm("Value " + shown + " exists, overwrite"))
                return Fail("value " + shown + " exists; add /f to overwrite it");
        }
    }
    // The key is created and the value set inside one transaction, which is committed only when
    // both steps succeed.
    plat::RegTransaction tx;
    uint32_t err = tx.Begin();
    Key key;
    if (err == 0) err = plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, path.c_str(), plat::KEY_ALL_ACCESS, key.out());
    if (err == 0 && value)
        err =
            plat::RegSetValueEx(key.get(), v.name.c_str(), v.type, v.data.data(), static_cast<uint32_t>(v.data.size()));
    if (err == 0) err = tx.Commit();
    if (err != 0) return Fail(ErrorText(err));
    printf("The operation completed successfully.\n");
    return 0;
}

// Three modes: one value (/v or /ve), every value of KEY (/va), or KEY with everything below it.
int Delete(const std::string& path, const Options& o) {
    if (o.hasT || o.hasD || o.s || o.y) return Fail("delete takes only /v, /ve, /va and /f");
    Key key;
    uint32_t err = plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, path.c_str(), plat::KEY_ALL_ACCESS, key.out());
    if (err != 0) return Fail(LookupError(err));
    if (o.hasV || o.ve) {
        std::string name = o.ve ? "" : o.v;
        uint32_t size = 0;
        // The value's existence is checked before asking, so a missing value is reported by name
        // and no question is asked.
        err = plat::RegQueryValueEx(key.get(), name.c_str(), nullptr, nullptr, &size);
        if (err != 0) return Fail(LookupError(err, &name));
        std::string shown = name.empty() ? "(Default)" : name;
        if (!o.f && !Confirm("Delete the registry value " + shown))
            return Fail("not deleted: add /f to delete without asking");
        err = plat::RegDeleteValue(key.get(), name.c_str());
    } else if (o.va) {
        if (!o.f && !Confirm("Delete all values under the registry key " + quayreg::DisplayKeyPath(path)))
            return Fail("not deleted: add /f to delete without asking");
        // The values are read and deleted one by one inside one transaction; the commit happens
        // only if every delete succeeds.
        std::vector<RegValue> values;
        plat::RegTransaction tx;
        err = tx.Begin();
        if (err == 0) err = ReadValues(key.get(), &values);
        for (size_t i = 0; err == 0 && i < values.size(); ++i)
            err = plat::RegDeleteValue(key.get(), values[i].name.c_str());
        if (err == 0) err = tx.Commit();
    } else {
        // An empty normalized path names HKEY_LOCAL_MACHINE itself.
        if (path.empty()) return Fail("HKEY_LOCAL_MACHINE itself cannot be deleted");
        if (!o.f && !Confirm("Permanently delete the registry key " + quayreg::DisplayKeyPath(path)))
            return Fail("not deleted: add /f to delete without asking");
        err = plat::RegDeleteTree(plat::HKEY_LOCAL_MACHINE, path.c_str());
    }
    if (err != 0) return Fail(ErrorText(err));
    printf("The operation completed successfully.\n");
    return 0;
}

// The tree is collected before the file is touched, so a key that is missing leaves FILE as it
// was.
int Export(const std::string& path, const std::string& file, const Options& o) {
    if (o.hasV || o.ve || o.va || o.hasT || o.hasD || o.s || o.f) return Fail("export takes only /y");
    std::vector<RegSection> tree;
    uint32_t err = CollectTree(path, &tree);
    if (err != 0) return Fail(LookupError(err));
    if (access(file.c_str(), F_OK) == 0 && !o.y && !Confirm("File " + file + " already exists. Overwrite"))
        return Fail("file " + file + " exists; add /y to overwrite it");
    // The export may hold login passwords: only its owner may read it.
    std::string tmp = file + ".tmp";
    std::string text = quayreg::FormatRegFile(tree);
    // O_TRUNC discards anything a leftover FILE.tmp held.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved straight after the write, before close can change errno.
    int writeErr = errno;
    if (fd >= 0 && close(fd) != 0) written = false;
    if (!written) {
        unlink(tmp.c_str());
        return Fail("cannot write " + file + ": " + strerror(writeErr));
    }
    // rename puts the new file in FILE's place in one step.
    if (rename(tmp.c_str(), file.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return Fail("cannot write " + file + ": " + strerror(e));
    }
    printf("The operation completed successfully.\n");
    return 0;
}

// The whole file is parsed and checked by quayreg::ParseRegFile before the store is touched, so a
// syntax error changes nothing.
int Import(const std::string& file, const Options& o) {
    if (o.hasV || o.ve || o.va || o.hasT || o.hasD || o.s || o.f || o.y) return Fail("import takes no options");
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail("cannot read " + file + ": " + strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return Fail("cannot read " + file);
    std::vector<RegSection> sections;
    std::string why;
    if (!quayreg::ParseRegFile(ss.str(), &sections, &why)) return Fail(file + ": " + why + "; nothing was imported");

    // Every section is applied inside one transaction. The first error ends the loop and the
    // commit is skipped.
    plat::RegTransaction tx;
    uint32_t err = tx.Begin();
    for (const RegSection& sec : sections) {
        if (err != 0) break;
        if (sec.remove) {
            err = plat::RegDeleteTree(plat::HKEY_LOCAL_MACHINE, sec.key.c_str());
            // Removing a key or value that is not there counts as success, so the same file can be
            // imported twice.
            if (err == plat::ERROR_FILE_NOT_FOUND) err = 0;
            continue;
        }
        Key key;
        err = plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, sec.key.c_str(), plat::KEY_ALL_ACCESS, key.out());
        for (size_t i = 0; err == 0 && i < sec.values.size(); ++i) {
            const RegValue& v = sec.values[i];
            if (v.remove) {
                err = plat::RegDeleteValue(key.get(), v.name.c_str());
                if (err == plat::ERROR_FILE_NOT_FOUND) err = 0;
            } else {
                err = plat::RegSetValueEx(key.get(), v.name.c_str(), v.type, v.data.data(),
                                          static_cast<uint32_t>(v.data.size()));
            }
        }
        // `why` now holds the key where applying failed, for the message below.
        if (err != 0) why = quayreg::DisplayKeyPath(sec.key);
    }
    if (err == 0) err = tx.Commit();
    if (err != 0) return Fail(ErrorText(err) + (why.empty() ? "" : " at " + why) + "; nothing was imported");
    printf("The operation completed successfully.\n");
    return 0;
}

}  // namespace

// Exit codes: plat::kExitUsage for a command line that cannot be used, 1 for a failed operation, 0
// for success.
int main(int argc, char** argv) {
    if (argc < 2) return UsageFail("no command given");
    // "/?", "-?", the platform's help options and the word "help" in any case all print the help.
    if (IsOption(argv[1], "?") || plat::IsHelpOption(argv[1]) || strcasecmp(argv[1], "help") == 0) return kUsage.Help();
    std::string cmd = argv[1];
    // The command is case-insensitive: "QUERY" works like "query".
    for (char& c : cmd) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (cmd != "query" && cmd != "add" && cmd != "delete" && cmd != "export" && cmd != "import")
        return UsageFail(argv[1][0] == '-' ? "unknown option " + std::string(argv[1])
                                           : "unknown command " + std::string(argv[1]));
    Options o;
    std::string why;
    if (!ParseOptions(argc, argv, &o, &why)) return UsageFail(why);

    // export takes KEY and FILE; every other command takes one positional argument.
    size_t wanted = cmd == "export" ? 2 : 1;
    if (o.positional.size() != wanted)
        return UsageFail(cmd + " needs " + (cmd == "export" ? "KEY and FILE" : cmd == "import" ? "FILE" : "KEY"));
    // Checked for every command, import included, before anything reads or writes the store.
    if (!StoreFolderExists(&why)) return Fail(why);
    // import has no KEY, so normalization is skipped and g_keyReceived stays empty.
    if (cmd == "import") return Import(o.positional[0], o);

    std::string path;
    if (!quayreg::NormalizeKeyPath(o.positional[0], &path, &why)) return Fail(why);
    // Kept as typed so that LookupError's messages quote the key as the user gave it.
    g_keyReceived = o.positional[0];
    if (cmd == "query") return Query(path, o);
    if (cmd == "add") return Add(path, o);
    if (cmd == "delete") return Delete(path, o);
    // The one command left is export.
    return Export(path, o.positional[1], o);
}
