/*
 * Drives the registry tool as a child process against a store file in a fresh temporary folder,
 * which TWQUAY_REGISTRY names for the child, and checks its one-line errors, its exit codes and
 * the store's contents. The in-process registry calls reach the same store, so tests can write
 * values the tool cannot and read back stored bytes to compare them with what the tool printed or
 * exported. A recursive query of HKLM serves as a snapshot to show that a failing command changed
 * nothing. The last two tests call the .reg parser directly, on texts covering the accepted forms
 * and the line number of each error.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/wait.h"
#include "regfile.h"
#include "support/asuser.h"
#include "support/tempdir.h"

namespace {

struct Outcome {
    uint32_t exitCode;
    std::string out;  // standard output and error together
};

// Given with the short hive prefix; the tool also accepts the full hive name used later.
const char* const kP = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters";

class QuayregTest : public testing::Test {
  protected:
    // Set before any run, so every child inherits it; the overwrite flag 1 replaces any value left
    // from outside the test.
    void SetUp() override { setenv("TWQUAY_REGISTRY", (dir_ / "registry.db").c_str(), 1); }
    void TearDown() override { unsetenv("TWQUAY_REGISTRY"); }

    // Runs quayreg with the arguments, each quoted for the command line;
    // `program`, when given, is the command that runs it instead (another
    // user's run of a copy).
    Outcome Quayreg(const std::vector<std::string>& args, const std::string& program = "") {
        // QUAYREG_PATH comes from a build definition; the quotes keep a path with spaces as one
        // word.
        std::string cmd = program.empty() ? std::string("\"") + QUAYREG_PATH + "\"" : program;
        for (const auto& a : args) {
            // Quoting by the C runtime rules: backslashes are doubled when a
            // quote (or the closing quote) follows them.
            std::string q = " \"";
            size_t backslashes = 0;
            for (char c : a) {
                if (c == '\\') {
                    ++backslashes;
                    continue;
                }
                // A quote takes twice its preceding backslashes plus one more: for a, backslash,
                // quote, b, the single backslash becomes three before the quote. Backslashes
                // before any other character are copied as they were.
                q.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
                backslashes = 0;
                q += c;
            }
            // Trailing backslashes sit before the closing quote, so all of them are doubled: an
            // argument ending in dir and one backslash ends in dir and two.
            q.append(backslashes * 2, '\\');
            cmd += q + "\"";
        }
        plat::ChildProcess child;
        EXPECT_EQ(plat::CreateChildWithPipes(cmd, "", &child), 0u);
        // Closing the write end gives the child end-of-file on its standard input.
        child.stdinWrite.reset();  // no terminal: never asks
        Outcome r{0, ""};
        char buf[4096];
        size_t got = 0;
        while (plat::PipeRead(child.stdoutRead.get(), buf, sizeof buf, &got) == 0) r.out.append(buf, got);
        // Allows 30000 ms for the exit once the output has ended.
        EXPECT_EQ(plat::WaitForSingle(child.process.WaitFd(), 30000), plat::WAIT_OBJECT_0);
        r.exitCode = child.process.ExitCode();
        return r;
    }

    // A full recursive listing of HKLM, used as a snapshot to compare the store before and after a
    // command.
    std::string Dump() { return Quayreg({"query", "HKLM", "/s"}).out; }

    std::string FileText(const std::string& path) {
        // Binary mode keeps the comparison byte for byte.
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    testsupport::TempDir dir_;
};

TEST_F(QuayregTest, AStoreWhoseFolderDoesNotExistIsAnErrorNamingTheFolder) {
    // Two missing levels show that the tool does not create any parent folder.
    const std::string folder = dir_ / "no-such-folder/deeper";
    setenv("TWQUAY_REGISTRY", (folder + "/registry.db").c_str(), 1);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"add", kP, "/v", "NetDevice", "/d", "eth1", "/f"}, {"query", kP}, {"import", DEFAULTS_REG}}) {
        SCOPED_TRACE(args[0]);
        Outcome r = Quayreg(args);
        EXPECT_EQ(r.exitCode, 1u) << r.out;
        // The message names the folder first, then the full store path.
        EXPECT_EQ(r.out, "quayreg: ERROR: the folder " + folder + " of the registry store " + folder +
                             "/registry.db does not exist (create it, or set TWQUAY_REGISTRY to the store's file)\n");
        struct stat st {};
        // stat must fail, because not even the first missing level was created.
        EXPECT_NE(stat((dir_ / "no-such-folder").c_str(), &st), 0) << "the folder was made";
    }
}

TEST_F(QuayregTest, WhatIsNotFoundIsNamedAsTypedWithTheStore) {
    // The key exists, so the missing items below are a subkey, a value, the default value and an
    // export source.
    ASSERT_EQ(Quayreg({"add", kP, "/v", "Keep", "/d", "me"}).exitCode, 0u);
    const std::string store = dir_ / "registry.db";
    // The path is typed in mixed case because errors must echo it as typed, not as stored.
    const std::string typed = "hklm\\system\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters";
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const Case cases[] = {
        {{"query", typed + "\\Nope"}, "key '" + typed + "\\Nope' in the store " + store},
        {{"query", typed + "\\Nope", "/s"}, "key '" + typed + "\\Nope' in the store " + store},
        {{"query", typed, "/v", "Nope"}, "value 'Nope' of key '" + typed + "' in the store " + store},
        {{"query", typed, "/ve"}, "default value of key '" + typed + "' in the store " + store},
        {{"delete", typed + "\\Nope", "/f"}, "key '" + typed + "\\Nope' in the store " + store},
        {{"delete", typed, "/v", "Nope", "/f"}, "value 'Nope' of key '" + typed + "' in the store " + store},
        {{"export", "Software\\Nope", dir_ / "x.reg"}, "key 'Software\\Nope' in the store " + store},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Outcome r = Quayreg(c.args);
        EXPECT_EQ(r.exitCode, 1u) << r.out;
        EXPECT_EQ(r.out, "quayreg: ERROR: the system was unable to find the specified registry key or value: " +
                             c.named + "\n");
    }
}

TEST_F(QuayregTest, AddQueryExportDeleteImportGivesTheSameValuesAndTypes) {
    const std::string p = kP;
    // Covers the default type, quotes and a trailing backslash in text, empty text, expandable
    // text, the largest DWORD, a hex DWORD, binary data, the default value, a key with no values
    // given with a trailing backslash, and the full hive name. The 200 hex digits of Blob make 100
    // bytes of 0xAA.
    const std::vector<std::vector<std::string>> adds = {
        {"add", p, "/v", "NetDevice", "/d", "*"},
        {"add", p, "/v", "AppDirectory", "/t", "REG_SZ", "/d", "C:\\Program Files\\\"quoted\" dir\\"},
        {"add", p, "/v", "Empty", "/d", ""},
        {"add", p, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%HOME%/x"},
        {"add", p, "/v", "Max", "/t", "REG_DWORD", "/d", "4294967295"},
        {"add", p, "/v", "Hex", "/t", "REG_DWORD", "/d", "0x14"},
        {"add", p, "/v", "Blob", "/t", "REG_BINARY", "/d", std::string(200, 'a')},  // wraps over lines
        {"add", p, "/ve", "/d", "the default"},
        {"add", p + "\\AccessList\\"},
        {"add", "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\Config\\Default",
         "/v", "ShellPrompt", "/d", "$ "},
    };
    for (const auto& a : adds) {
        // Traces the value name when there is one, else the key: the key-only add has two
        // arguments, so it uses index 1.
        SCOPED_TRACE(a[3 < a.size() ? 3 : 1]);
        Outcome r = Quayreg(a);
        ASSERT_EQ(r.exitCode, 0u) << r.out;
    }
    // A value with bytes a quoted text cannot carry, written directly.
    plat::HKEY key = nullptr;
    // The in-process layer reaches the same store the tool wrote.
    ASSERT_EQ(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, plat::kParametersKey, plat::KEY_ALL_ACCESS, &key), 0u);
    ASSERT_EQ(plat::RegSetValueEx(key, "Raw", plat::REG_SZ, "a\nb", 3), 0u);  // no NUL, a line feed
    plat::RegCloseKey(key);

    // Looked up by the lowercase name, the value prints with its stored name, and 4294967295 shows
    // as 0xffffffff.
    Outcome q = Quayreg({"query", p, "/v", "max"});
    ASSERT_EQ(q.exitCode, 0u);
    EXPECT_NE(q.out.find("    Max    REG_DWORD    0xffffffff\n"), std::string::npos) << q.out;
    q = Quayreg({"query", p});
    EXPECT_NE(q.out.find("    Hex    REG_DWORD    0x14\n"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find("    (Default)    REG_SZ    the default\n"), std::string::npos) << q.out;
    // The AccessList key, added with a trailing backslash, is listed without it.
    EXPECT_NE(q.out.find("\\Parameters\\AccessList\n"), std::string::npos) << "subkeys are listed";

    const std::string before = Dump();
    const std::string file = dir_ / "export.reg";
    ASSERT_EQ(Quayreg({"export", "SYSTEM", file}).exitCode, 0u);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "exports may hold passwords";
    EXPECT_EQ(Quayreg({"export", "SYSTEM", file}).exitCode, 1u) << "an existing file needs /y";

    // The whole SYSTEM subtree goes, named in lower case, so the import must rebuild everything
    // from the file alone.
    ASSERT_EQ(Quayreg({"delete", "hklm\\system", "/f"}).exitCode, 0u);
    EXPECT_EQ(Quayreg({"query", p}).exitCode, 1u);
    Outcome imp = Quayreg({"import", file});
    ASSERT_EQ(imp.exitCode, 0u) << imp.out;
    // Import after export restores the listing exactly, types included.
    EXPECT_EQ(Dump(), before);

    const std::string again = dir_ / "again.reg";
    ASSERT_EQ(Quayreg({"export", "SYSTEM", again}).exitCode, 0u);
    // A second export matches the first byte for byte, so the export's order and formatting depend
    // only on the store's contents.
    EXPECT_EQ(FileText(again), FileText(file));

    // Byte for byte, through the store itself.
    ASSERT_EQ(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, plat::kParametersKey, plat::KEY_READ, &key), 0u);
    char buf[16];
    uint32_t type = 0, size = sizeof buf;
    ASSERT_EQ(plat::RegQueryValueEx(key, "Raw", &type, buf, &size), 0u);
    EXPECT_EQ(type, plat::REG_SZ);
    // The raw value kept its line feed, and still has no NUL, through export and import.
    EXPECT_EQ(std::string(buf, size), std::string("a\nb"));
    size = sizeof buf;
    ASSERT_EQ(plat::RegQueryValueEx(key, "Empty", &type, buf, &size), 0u);
    // The empty text is a single NUL byte.
    EXPECT_EQ(size, 1u) << "texts are stored with their NUL";
    plat::RegCloseKey(key);
}

TEST_F(QuayregTest, BadInputGetsOneClearLineAndChangesNothing) {
    ASSERT_EQ(Quayreg({"add", kP, "/v", "Keep", "/d", "me"}).exitCode, 0u);
    const std::string p = kP;
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    };
    const std::string halfway =
        write("halfway.reg", "REGEDIT4\n\n[HKLM\\SOFTWARE\\A]\n\"x\"=\"1\"\n\n[HKLM\\SOFTWARE\\B]\n\"y\"=dword:xyz\n");
    // This file parses cleanly, but the 300-character key name fails only when the sections are
    // applied, after A would already have been written.
    const std::string failsLate = write(
        "late.reg", "REGEDIT4\n[HKLM\\SOFTWARE\\A]\n\"x\"=\"1\"\n[HKLM\\SOFTWARE\\" + std::string(300, 'k') + "]\n");
    const std::string noHeader = write("noheader.reg", "[HKLM\\SOFTWARE\\A]\n\"x\"=\"1\"\n");
    const std::string otherHive = write("hive.reg", "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n");
    // The file is never created, so reading it fails.
    const std::string unreadable = dir_ / "missing.reg";

    struct Case {
        std::vector<std::string> args;
        const char* expected;  // part of the error line
    };
    // 4294967296 is one past the largest DWORD, and -1 is rejected rather than wrapped. abc has an
    // odd number of digits. Keep already exists from the add above, so without /f it must not be
    // replaced.
    const Case cases[] = {
        {{"add", p, "/v", "X", "/t", "REG_FOO", "/d", "1"}, "unknown type REG_FOO"},
        {{"add", p, "/v", "X", "/t", "REG_DWORD", "/d", "twelve"}, "REG_DWORD data must be a number"},
        {{"add", p, "/v", "X", "/t", "REG_DWORD", "/d", "4294967296"}, "REG_DWORD data must be a number"},
        {{"add", p, "/v", "X", "/t", "REG_DWORD", "/d", "-1"}, "REG_DWORD data must be a number"},
        {{"add", p, "/v", "X", "/t", "REG_BINARY", "/d", "abc"}, "pairs of hexadecimal digits"},
        {{"add", p, "/v", "X"}, "/d DATA is missing for value X"},
        {{"add", p, "/v", "Keep", "/d", "other"}, "value Keep exists; add /f"},
        {{"add", p, "/d", "1"}, "/t and /d need /v"},
        {{"add", "HKCU\\Software"}, "only HKEY_LOCAL_MACHINE"},
        {{"query", p + "\\Nope"}, "unable to find the specified registry key"},
        {{"query", p, "/v", "Nope"}, "unable to find the specified registry key or value"},
        {{"delete", p + "\\Nope", "/f"}, "unable to find the specified registry key"},
        {{"delete", p, "/v", "Nope", "/f"}, "unable to find"},
        {{"delete", p}, "add /f"},
        {{"import", unreadable}, "cannot read"},
        {{"import", halfway}, "line 7: dword: needs hexadecimal digits"},
        {{"import", failsLate}, "nothing was imported"},
        {{"import", noHeader}, "line 1: the file must begin with REGEDIT4"},
        {{"import", otherHive}, "line 2: keys must be under HKEY_LOCAL_MACHINE"},
        {{"export", "SOFTWARE\\Nope", dir_ / "x.reg"}, "unable to find"},
        {{"frobnicate", p}, "unknown command"},
        {{"query"}, "query needs KEY"},
    };
    // Every failure is compared with this one snapshot, so a change left by any earlier case also
    // fails the cases after it.
    const std::string before = Dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.expected);
        Outcome r = Quayreg(c.args);
        EXPECT_NE(r.exitCode, 0u);
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("quayreg: ERROR: "), 0u) << r.out;
        // Exactly one newline means the error is the whole output.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line: " << r.out;
        EXPECT_EQ(Dump(), before) << "the store changed";
    }
}

TEST_F(QuayregTest, ValuesAreRemovedByANameOfAnyCase) {
    const std::string p = kP;
    for (const char* name : {"NetDevice", "AppDirectory", "Version"})
        ASSERT_EQ(Quayreg({"add", p, "/v", name, "/d", "x"}).exitCode, 0u);
    // The value was added as NetDevice.
    Outcome r = Quayreg({"delete", p, "/v", "netdevice", "/f"});
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    const std::string file = dir_ / "remove.reg";
    // A name upper-cased in a removal line must match too.
    std::ofstream(file) << "REGEDIT4\n\n[" << p << "]\n\"APPDIRECTORY\"=-\n";
    r = Quayreg({"import", file});
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    r = Quayreg({"query", p});
    EXPECT_EQ(r.out.find("NetDevice"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("AppDirectory"), std::string::npos) << "the import removed it: " << r.out;
    // The third value is untouched by both removals.
    EXPECT_NE(r.out.find("    Version    REG_SZ    x\n"), std::string::npos) << r.out;
}

TEST_F(QuayregTest, AStoreTheUserMayNotReadIsReportedAsAccessDeniedNamingIt) {
    ASSERT_EQ(geteuid(), 0u) << "needs root to make a store another user cannot read";
    ASSERT_EQ(Quayreg({"add", kP, "/v", "NetDevice", "/d", "eth1"}).exitCode, 0u);
    // The folder becomes readable and searchable by others but writable only by its owner.
    chmod(dir_.path().c_str(), 0755);
    const std::string store = dir_ / "registry.db";
    // A copy the user reaches, wherever the build tree lies.
    testsupport::AsUser nobody;
    std::string asNobody, error;
    ASSERT_TRUE(nobody.Command(QUAYREG_PATH, &asNobody, &error)) << error;
    // Set before the runs so that the children inherit it.
    setenv("TWQUAY_DEBUG_OUTPUT", "stderr", 1);  // quayreg's debug output joins its own
    struct Case {
        const char* label;
        const char* why;
    };
    const Case cases[] = {
        {"a store of mode 0600", "cannot be read by this user"},
        {"no journal files, and a directory the user may not write",
         "cannot be read by this user: its journal files cannot be created in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // This compares the pointers, so it is true only for the second case.
        if (c.why != cases[0].why) {
            // Fold the log into the store and let its files go, as after a clean stop.
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
            // The checkpoint copies everything in the write-ahead log into the store file and
            // truncates the log, so removing the log files after closing loses no data.
            ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
            for (const char* journal : {"-wal", "-shm"}) unlink((store + journal).c_str());
            // The store is now readable by others, so the expected refusal comes from the journal
            // files.
            chmod(store.c_str(), 0644);
        }
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"query", kP}, std::vector<std::string>{"add", kP, "/v", "X", "/d", "1", "/f"}}) {
            // Both a read and a write must be refused.
            Outcome r = Quayreg(args, asNobody);
            EXPECT_EQ(r.exitCode, 1u);
            EXPECT_NE(r.out.find("quayreg: ERROR: access is denied (the registry store " + store + " " + c.why),
                      std::string::npos)
                << r.out;
            // The debug line arrives in the same output because of TWQUAY_DEBUG_OUTPUT.
            EXPECT_NE(
                r.out.find("<ERROR> RegistryOpen(): access to the registry store " + store + " is denied: it " + c.why),
                std::string::npos)
                << "the debug output names the store: " << r.out;
        }
    }
    unsetenv("TWQUAY_DEBUG_OUTPUT");
    // Back as root, the value written at the start is still there.
    Outcome r = Quayreg({"query", kP, "/v", "NetDevice"});
    EXPECT_NE(r.out.find("eth1"), std::string::npos) << "the store is intact: " << r.out;
}

TEST_F(QuayregTest, DefaultsImportAsTheFirstRunConfiguration) {
    Outcome r = Quayreg({"import", DEFAULTS_REG});
    ASSERT_EQ(r.exitCode, 0u) << r.out;
    struct Expect {
        const char* key;
        const char* name;
        const char* text;
    };
    const Expect expects[] = {
        {plat::kParametersKey, "NetDevice", "*"},
        {plat::kParametersKey, "KeepaliveTimeoutSec", "20"},
        {plat::kParametersKey, "LogDebug", "0"},
        {plat::kParametersKey, "LogDebugRxTx", "0"},
        {plat::kParametersKey, "LogDebugRxTxData", "0"},
        {"SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\Config\\Default", "ConnType", "3"},
        {"SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\Config\\Default", "IdleTimeout", "1800"},
        {"SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\Config\\Default", "LoginPrompt", "login:"},
    };
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.name);
        plat::HKEY key = nullptr;
        ASSERT_EQ(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, e.key, plat::KEY_READ, &key), 0u);
        char buf[256];
        uint32_t type = 0, size = sizeof buf;
        EXPECT_EQ(plat::RegQueryValueEx(key, e.name, &type, buf, &size), 0u);
        EXPECT_EQ(type, plat::REG_SZ);
        // STREQ relies on the stored NUL to end the text in buf.
        EXPECT_STREQ(buf, e.text);
        plat::RegCloseKey(key);
    }
    plat::HKEY access = nullptr;
    ASSERT_EQ(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE,
                                 "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\AccessList\\",
                                 plat::KEY_ALL_ACCESS, &access),
              0u);
    // Seeded with 9 so that a call that left them untouched could not pass as zero.
    uint32_t subkeys = 9, values = 9;
    ASSERT_EQ(plat::RegQueryInfoKey(access, &subkeys, &values), 0u);
    EXPECT_EQ(values, 0u);
    plat::RegCloseKey(access);
}

TEST(RegFile, ParsesTheFormsAnAdministratorWrites) {
    const std::string text =
        "\xEF\xBB\xBFREGEDIT4\r\n"
        "; a comment\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n"
        "@=\"def\"\r\n"
        "\"q\\\"uote\"=\"back\\\\slash\"\r\n"
        "\"d\" = dword:0000000A\r\n"
        "\"h\"=hex:01,02,\\\r\n"
        "  03\r\n"
        "\"e\"=hex(2):41,00\r\n"
        "\"gone\"=-\r\n"
        "[-HKLM\\SOFTWARE\\Old]\r\n";
    std::vector<quayreg::RegSection> s;
    std::string error;
    ASSERT_TRUE(quayreg::ParseRegFile(text, &s, &error)) << error;
    // The comment line produces nothing; the value lines form one section and the removal line
    // another.
    ASSERT_EQ(s.size(), 2u);
    // Both hive spellings are stripped from keys.
    EXPECT_EQ(s[0].key, "SOFTWARE\\A");
    ASSERT_EQ(s[0].values.size(), 6u);
    EXPECT_EQ(s[0].values[0].name, "");
    // Text data gains its NUL, so def becomes 4 bytes.
    EXPECT_EQ(s[0].values[0].data, std::string("def\0", 4));
    EXPECT_EQ(s[0].values[1].name, "q\"uote");
    EXPECT_EQ(s[0].values[1].data, std::string("back\\slash\0", 11));
    EXPECT_EQ(s[0].values[2].type, plat::REG_DWORD);
    // dword:0000000A becomes four little-endian bytes.
    EXPECT_EQ(s[0].values[2].data, std::string("\x0A\0\0\0", 4));
    // The hex line ending in a backslash continues on the next line, and the two together give
    // three bytes.
    EXPECT_EQ(s[0].values[3].data, "\x01\x02\x03");
    EXPECT_EQ(s[0].values[4].type, plat::REG_EXPAND_SZ);
    // The =- line still counts as a value entry, marked for removal, which makes six.
    EXPECT_TRUE(s[0].values[5].remove);
    EXPECT_TRUE(s[1].remove);
    EXPECT_EQ(s[1].key, "SOFTWARE\\Old");
}

TEST(RegFile, ReportsTheLineOfEachMistake) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "line 1: the file is empty"},
        {"REGEDIT4\n\"x\"=\"1\"\n", "line 2: a value line before any [KEY] line"},
        {"REGEDIT4\n[HKLM\\A]\n\"x\"=\"unterminated\n", "line 3: a quoted text has no closing quote"},
        {"REGEDIT4\n[HKLM\\A]\n\"x\"=\"a\\nb\"\n", "line 3: unknown escape"},
        {"REGEDIT4\n[HKLM\\A]\n\"x\"=dword:123456789\n", "line 3: dword: needs 1 to 8"},
        {"REGEDIT4\n[HKLM\\A]\n\"x\"=hex:1,2\n", "line 3: hex data must be two-digit"},
        {"REGEDIT4\n[HKLM\\A]\n\"x\"=hex(zz):01\n", "line 3: hex(zz) is not a value type"},
        {"REGEDIT4\n[HKLM\\A]\n\"x\"\n", "line 3: expected '='"},
        {"REGEDIT4\n[HKLM\\A]\nx=1\n", "line 3: expected \"name\"=data"},
        {"REGEDIT4\n[HKLM\\A\n", "line 2: a key line must be"},
        {"REGEDIT4\n[-HKLM]\n", "line 2: HKEY_LOCAL_MACHINE itself cannot be removed"},
        {"REGEDIT4\n[-HKLM\\A]\n\"x\"=\"1\"\n", "line 3: a value line under a key that is being removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<quayreg::RegSection> s;
        std::string error;
        EXPECT_FALSE(quayreg::ParseRegFile(c.text, &s, &error));
        // rfind at position 0 is a prefix check: the error must begin with the expected text.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

}  // namespace
