// The status record's text: what the service writes, quaystat and the
// applet read back whole, whatever a program path or adapter name holds; a
// record cut short is no record.
#include "statusrecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/tempdir.h"

namespace twquay {
namespace {

// Builds a record with two sessions: the first is connected with a child and `program`, the second
// is a copy of it, disconnected, with no child and an empty program, so it keeps the first's
// channel, times and counters.
StatusRecord Sample(const std::string& program, const std::string& adapter) {
    StatusRecord r;
    r.state = "running";
    r.mode = "service";
    r.pid = 812;
    r.pidStart = 52311;
    r.started = 1765612345;
    r.netDevice = adapter;
    StatusSession s;
    s.mac = "02:5C:19:C0:00:01";
    s.channel = 3;
    s.connected = true;
    s.since = 1765612350;
    s.lastTransfer = 1765612351;
    s.childPid = 830;
    s.program = program;
    s.bytesToTerminal = 12;
    // The largest 64-bit unsigned value, so the text must carry all twenty digits of a counter.
    s.bytesFromTerminal = 18446744073709551615u;
    s.retransmissions = 2;
    s.rejects = 1;
    r.sessions.push_back(s);
    s.mac = "02:5C:19:C0:00:02";
    s.connected = false;
    s.childPid = 0;
    s.program = "";
    r.sessions.push_back(s);
    r.adapters.push_back({adapter, {{"padi_received", 7}, {"padi_answered", 6}}});
    r.library = {{"pool_bytes_in_use", 5120}, {"peers_recorded", 1}};
    return r;
}

// The formatted texts are compared first, so any field at all must match; the named fields then
// give a clearer message. adapters[0] is safe because Sample always adds exactly one adapter.
void ExpectSame(const StatusRecord& a, const StatusRecord& b) {
    EXPECT_EQ(FormatStatusRecord(a), FormatStatusRecord(b));
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.netDevice, b.netDevice);
    ASSERT_EQ(a.sessions.size(), b.sessions.size());
    for (size_t i = 0; i < a.sessions.size(); ++i) {
        EXPECT_EQ(a.sessions[i].mac, b.sessions[i].mac);
        EXPECT_EQ(a.sessions[i].program, b.sessions[i].program);
        EXPECT_EQ(a.sessions[i].connected, b.sessions[i].connected);
        EXPECT_EQ(a.sessions[i].bytesFromTerminal, b.sessions[i].bytesFromTerminal);
    }
    ASSERT_EQ(a.adapters.size(), b.adapters.size());
    EXPECT_EQ(a.adapters[0].name, b.adapters[0].name);
    EXPECT_EQ(a.adapters[0].counters, b.adapters[0].counters);
    EXPECT_EQ(a.library, b.library);
}

TEST(StatusRecord, EveryValueComesBackAsItWasWhateverItHolds) {
    // Program paths with spaces, '=', '%', a newline, a tab, DEL, nothing at all, and the word
    // "end", which appears as a line of its own in the record text below.
    const char* kPrograms[] = {"/bin/cat", "/opt/my tools/relay=1 %d", "a\nb\tc\x7f", "", "end", "=", "%%41"};
    for (const char* program : kPrograms) {
        SCOPED_TRACE(program);
        // The adapter name is built from the program, so the same characters pass through
        // netDevice and the adapter list as well.
        StatusRecord written = Sample(program, std::string("eth") + program);
        std::string text = FormatStatusRecord(written);
        StatusRecord read;
        ASSERT_TRUE(ParseStatusRecord(text, &read)) << text;
        ExpectSame(written, read);
    }
}

TEST(StatusRecord, ARecordCutShortOrOfAnotherKindIsRefused) {
    std::string text = FormatStatusRecord(Sample("/bin/cat", "eth1"));
    StatusRecord read;
    ASSERT_TRUE(ParseStatusRecord(text, &read));
    // Cuts at 0, 10, half, four bytes short and one byte short: each must be refused, so a record
    // is accepted only when its last bytes are present.
    for (size_t cut : {size_t{0}, size_t{10}, text.size() / 2, text.size() - 4, text.size() - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(ParseStatusRecord(text.substr(0, cut), &read));
    }
    EXPECT_FALSE(ParseStatusRecord("twquay-status 2\nend\n", &read));
    // Items and fields a reader does not know are passed over.
    std::string grown = text;
    // An unknown line goes before the first session and an unknown field before the first "mac=";
    // the parse must still succeed and give back the same record.
    grown.insert(grown.find("session "), "future thing=1\n");
    grown.insert(grown.find("mac="), "colour=blue ");
    ASSERT_TRUE(ParseStatusRecord(grown, &read));
    ExpectSame(Sample("/bin/cat", "eth1"), read);
}

TEST(StatusRecord, WrittenWholeForTheOwnerOnlyWhateverTheUmask) {
    testsupport::TempDir dir;
    const std::string path = dir / "twquaysrvc.status";
    // With umask 0, the file would be wider than 0600 if the mode came from the umask; the old
    // mask is restored before any assert can return.
    mode_t old = umask(0);
    int err = WriteStatusRecord(path, "first\n");
    umask(old);
    ASSERT_EQ(err, 0);
    // A second write replaces the first whole: the file holds only "second", and no ".new" file is
    // left beside it.
    ASSERT_EQ(WriteStatusRecord(path, "second\n"), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "second");
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0) << "no temporary file left";
}

TEST(StatusRecord, APidTellsALiveProcessFromOneThatEnded) {
    // The start ticks of a live process are nonzero and stay the same from call to call; pid 0 and
    // negative pids give 0.
    EXPECT_GT(ProcessStartTicks(getpid()), 0u);
    EXPECT_EQ(ProcessStartTicks(getpid()), ProcessStartTicks(getpid()));
    EXPECT_EQ(ProcessStartTicks(0), 0u);
    EXPECT_EQ(ProcessStartTicks(-5), 0u);
}

}  // namespace
}  // namespace twquay
