// Control handles and firmware download: driven directly on a virtual
// adapter, and end to end with quayterm and a scripted module on a veth pair,
// and the client role against pppoe-server.
#include "control.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chan.h"
#include "conn.h"
#include "eth.h"
#include "frame.h"
#include "library_state.h"
#include "platform/process.h"
#include "platform/wait.h"
#include "pppoe.h"
#include "radiolan.h"
#include "support/logcapture.h"
#include "support/require.h"
#include "support/tempdir.h"
#include "support/veth.h"
#include "timer.h"
#include "wire.h"

namespace {

using namespace radiolan;
using Bytes = std::vector<uint8_t>;

// Each entry is the PPPoE session payload (Ethernet and PPPoE headers stripped) of one frame the
// library sent through the virtual adapter, oldest first; SetUp clears it before every test.
std::deque<Bytes> g_sent;  // session payloads sent on the virtual adapter
// Send hook for the virtual adapter: byte 13 is the low byte of the EtherType, so only session
// frames (0x8864, not discovery 0x8863) with a non-empty payload are kept, and the full length is
// returned as sent.
int Capture(void*, const uint8_t* frame, int length) {
    if (length > kPppoeHeader && frame[13] == 0x64) g_sent.emplace_back(frame + kPppoeHeader, frame + length);
    return length;
}

// The user value of every event the channel callback received, in arrival order.
std::vector<int32_t> g_userValues;
// Channel callback installed by SetUp; only its second argument is recorded, so tests can check
// which user value an open handle carries.
int32_t Record(int32_t, int32_t userValue, int32_t, void*, void*) {
    g_userValues.push_back(userValue);
    return 0;
}

// Each test runs on a fresh library state with one virtual adapter and one PPPoE session (index 0)
// to a module, so control handles for session 0 can be opened without any wire.
class ControlTest : public testsupport::LibraryState {
  protected:
    void SetUp() override {
        LibraryState::SetUp();
        g_sent.clear();
        g_userValues.clear();
        // Own and module MAC addresses differ only in the last byte, so frames and sessions can be
        // told apart.
        const uint8_t own[6] = {2, 0, 0, 0, 0, 1}, module[6] = {2, 0, 0, 0, 0, 9};
        // Frames the library sends on "v0" go to Capture instead of a network device.
        EthOpenVirtual("v0", own, Capture, nullptr);
        PppoeSessionCreate(module, 0x77);  // session index 0
        // Must precede the tests' event dispatch, or Record would miss user values.
        ChanSetCallback(Record);
    }
    // A session payload from the module on session 0.
    void FromModule(const Bytes& payload) {
        // The payload is copied into a library message buffer and tagged with session 0, then
        // dispatched as if it had just come in from the module.
        MsgBuf* b = MsgBufNew(static_cast<uint16_t>(payload.size()));
        memcpy(MsgBufData(b), payload.data(), payload.size());
        b->session = 0;
        FrameDispatch(b);
    }
    // Builds a 12-byte DL_DATA request: type 3, block count, 16-bit length little-endian, two zero
    // bytes, then the 32-bit offset little-endian; for example, length 512 gives bytes 0x00, 0x02.
    static Bytes DlData(uint8_t count, uint16_t len, uint32_t offset) {
        return {0x31,
                0x03,
                3,
                count,
                static_cast<uint8_t>(len),
                static_cast<uint8_t>(len >> 8),
                0,
                0,
                static_cast<uint8_t>(offset),
                static_cast<uint8_t>(offset >> 8),
                static_cast<uint8_t>(offset >> 16),
                static_cast<uint8_t>(offset >> 24)};
    }
    // Writes an image whose byte i is the low byte of i * 7, so any byte's offset can be checked;
    // for example, offset 512 holds the low byte of 3584.
    std::string Image(size_t size) {
        std::string path = dir_ / "image.bin";
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    testsupport::TempDir dir_;
    testsupport::LogCapture log_;
};

TEST_F(ControlTest, HandlesOpenCloseAndCarryTheUserValue) {
    // Mode 2 yields session + 192, so session 3 gives 195; the user value 99 is attached to that
    // handle.
    EXPECT_EQ(DectOpenControl("3", 2, 99), 195);
    EXPECT_TRUE(ChanIsOpen(195));
    // An event queued on handle 195 reaches Record only when dispatched, carrying the value given
    // at open.
    AddEvent(195, LINE_STATUS_IND, 1, nullptr);
    ChanDispatchEvents();
    EXPECT_EQ(g_userValues, std::vector<int32_t>{99});
    // Leading whitespace is accepted; mode 0 yields session + 128, so 3 gives 131, and mode 1
    // yields the session number itself.
    EXPECT_EQ(DectOpenControl(" 3", 0, 0), 131);
    EXPECT_EQ(DectOpenControl("3", 1, 0), 3);
    // Mode 5 is out of range and logs its arguments; the log line is already there, since the wait
    // time is zero.
    EXPECT_EQ(DectOpenControl("3", 5, 0), -1);
    EXPECT_NE(log_.WaitFor("ChanOpenControl(): Invalid arguments (SessIdx 3, CtrlMode: 5).\n", 0), -1);
    size_t lines = log_.Size();
    // Text that is not a number fails silently: the log size is compared before and after.
    EXPECT_EQ(DectOpenControl("x", 0, 0), -1);
    EXPECT_EQ(log_.Size(), lines) << "no line for text that is no number";
    // Session 100 in mode 2 would be 100 + 192 = 292.
    EXPECT_EQ(DectOpenControl("100", 2, 0), -1) << "handle 292 does not exist";

    // Closing an invalid handle fails with a logged error, while 200 (192 + 8) closes with 0 even
    // though it was never opened.
    EXPECT_EQ(DectCloseControl(5), -1);
    EXPECT_NE(log_.WaitFor("<ERROR> ChanCloseControl(): Invalid control handle: 5.\n", 0), -1);
    EXPECT_EQ(DectCloseControl(200), 0);
    // Closing the open download handle clears its open state.
    EXPECT_EQ(DectCloseControl(195), 0);
    EXPECT_FALSE(ChanIsOpen(195));
}

TEST_F(ControlTest, ConfigurationCommandAndReply) {
    // Mode 0 on session 0 gives 128 + 0.
    int h = DectOpenControl("0", 0, 0);
    ASSERT_EQ(h, 128);
    // A configuration write goes out as one session payload: the bytes 0x11, 0x03, then the text
    // unchanged, with no terminator.
    EXPECT_EQ(DectWrite(h, "ATI", 3), 3);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], (Bytes{0x11, 0x03, 'A', 'T', 'I'}));
    EXPECT_EQ(DectWrite(h, "", 0), -1) << "empty text";
    std::string max(255, 'c');
    // A 255-byte command is accepted whole.
    EXPECT_EQ(DectWrite(h, max.data(), 255), 255);

    // A reply with the same two leading bytes is queued on the configuration handle without them.
    FromModule({0x11, 0x03, 'O', 'K'});
    EXPECT_EQ(DectGetBytesAvail(h), 2) << "the reply's length, without a NUL";
    char reply[16] = {};
    EXPECT_EQ(DectRead(h, reply, sizeof reply), 2);
    EXPECT_STREQ(reply, "OK");
}

TEST_F(ControlTest, ChannelsAbove127OpenedAsDataChannelsCarryTerminalData) {
    // Sessions 0 to 2, and a terminal connection on session 130.
    const uint8_t module[6] = {2, 0, 0, 0, 0, 9};
    std::vector<PppoeSession*> fillers;
    // Creates sessions until index 130 is reached (or creation fails), keeping 1 and 2 and freeing
    // the rest, so only sessions 0 to 2 and 130 remain in use.
    while (PppoeSession* s = PppoeSessionCreate(module, 0)) {
        if (s->index == 130) break;
        if (s->index > 2) fillers.push_back(s);
    }
    for (PppoeSession* f : fillers) PppoeSessionFree(f);
    uint8_t ipui[10];
    PppoeIpuiFromMac(module, ipui);
    // The connection on session 130 takes the client role toward the module's identity, derived
    // from its MAC.
    ConCtx* ctx = ConAlloc(130, 0, ipui, ConnStack::Client);
    ASSERT_NE(ctx, nullptr);
    SchedulerAdvance(0);
    auto toSession = [&](int session, const Bytes& payload) {
        MsgBuf* b = MsgBufNew(static_cast<uint16_t>(payload.size()));
        memcpy(MsgBufData(b), payload.data(), payload.size());
        b->session = static_cast<uint32_t>(session);
        FrameDispatch(b);
    };
    // After the terminal's link comes up, g_sent is cleared so only the data write below is
    // counted.
    toSession(130, {0x00, 0x83, 0x01, 0x00});  // the terminal's link comes up
    g_sent.clear();

    // Channel 130 is opened as a data channel, so writes become link-layer I-frames instead of
    // configuration commands.
    ASSERT_EQ(DectOpen(130), 0);
    EXPECT_EQ(DectWrite(130, "term", 4), 4);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], (Bytes{0x00, 0x01, 0x02, 0x02, 't', 'e', 'r', 'm'})) << "an I-frame to the terminal";
    // The reply for session 2 arrives while no configuration handle for session 2 is open, so it
    // must not show up on channel 130.
    toSession(2, {0x11, 0x03, 'O', 'K'});           // a reply for session 2's configuration handle
    toSession(130, {0x00, 0x03, 0x02, 0x02, 'd'});  // I-frame N(S) 1 from the terminal
    char buf[16] = {};
    EXPECT_EQ(DectRead(130, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'd') << "the terminal's byte, not the reply";

    // Opened as session 2's configuration handle, the same record is one.
    ASSERT_EQ(DectClose(130), 0);
    // After the data channel closes, mode 0 on session 2 gives 128 + 2 = 130, the same handle
    // number now used as a configuration handle.
    ASSERT_EQ(DectOpenControl("2", 0, 0), 130);
    g_sent.clear();
    EXPECT_EQ(DectWrite(130, "ATI", 3), 3);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], (Bytes{0x11, 0x03, 'A', 'T', 'I'}));
    // Terminal I-frames on session 130 must be ignored by the configuration handle that now holds
    // number 130.
    toSession(130, {0x00, 0x03, 0x02, 0x04, 'e'});  // terminal data: not for this handle
    toSession(2, {0x11, 0x03, 'O', 'K'});
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(DectRead(130, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "OK");
    // Mode 2 on session 2 gives 194; a download handle rejects writes, so the result is -1.
    EXPECT_EQ(DectWrite(DectOpenControl("2", 2, 0), "x", 1), -1) << "a download handle takes no writes";
}

TEST_F(ControlTest, DataRequestsAreServedInBlocksAndProgressReported) {
    // Mode 2 on session 0 gives 192 + 0.
    int h = DectOpenControl("0", 2, 0);
    ASSERT_EQ(h, 192);
    // Without a loaded image, a DL_DATA request produces nothing.
    FromModule(DlData(1, 100, 0));  // no image yet: not served
    EXPECT_TRUE(g_sent.empty());
    // A missing file fails and logs the open error.
    EXPECT_EQ(DectLoadFirmwareReq(h, 0, (dir_ / "missing.bin").c_str()), -1);
    EXPECT_NE(log_.WaitFor("Cannot open firmware image file", 0), -1);

    // Loading a 700-byte image sends the start request (type 1, zeros otherwise) at once and sets
    // status 2.
    ASSERT_EQ(DectLoadFirmwareReq(h, 0, Image(700).c_str()), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], (Bytes{0x31, 0x03, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0})) << "the start request";
    EXPECT_EQ(ControlDownloadStatus(h), 2);
    g_sent.clear();

    // Three 512-byte blocks from offset 0 against 700 bytes: block 1 is 512 at 0, block 2 is the
    // remaining 188 at 512, block 3 is empty at 1024; every block repeats the 12-byte header
    // before its data.
    FromModule(DlData(3, 512, 0));
    ASSERT_EQ(g_sent.size(), 3u);
    const uint16_t lengths[3] = {512, 188, 0};
    const uint32_t offsets[3] = {0, 512, 1024};
    for (int i = 0; i < 3; ++i) {
        const Bytes& b = g_sent[static_cast<size_t>(i)];
        ASSERT_GE(b.size(), 12u);
        EXPECT_EQ(b[2], 3);
        EXPECT_EQ(b[4] | b[5] << 8, lengths[i]);
        EXPECT_EQ(static_cast<uint32_t>(b[8] | b[9] << 8 | b[10] << 16), offsets[i]);
        EXPECT_EQ(b.size(), 12u + lengths[i]);
    }
    EXPECT_EQ(g_sent[1][12], static_cast<uint8_t>(512 * 7)) << "the image's bytes from offset 512";
    // With the whole image served, progress reports 100 and status moves to 3.
    EXPECT_EQ(ControlDownloadProgress(h), 100u);
    EXPECT_EQ(ControlDownloadStatus(h), 3);
    g_sent.clear();

    // Blocks never carry more than 1034 bytes; bad messages are ignored.
    FromModule(DlData(1, 2000, 0));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].size(), 12u + 700u) << "all there is, below the 1034 limit";
    g_sent.clear();
    // A 5000-byte image followed by two 4000-byte blocks shows the 1034-byte cap per block; the
    // second block is only counted, its size is not checked.
    ASSERT_EQ(DectLoadFirmwareReq(h, 0, Image(5000).c_str()), 0);
    g_sent.clear();
    FromModule(DlData(2, 4000, 0));
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].size(), 12u + 1034u);
    g_sent.clear();
    // Offset 9999 lies past the 5000-byte image, so nothing is sent and the request is logged.
    FromModule(DlData(1, 100, 9999));
    EXPECT_TRUE(g_sent.empty());
    EXPECT_NE(log_.WaitFor("beyond the image", 0), -1);
    // A four-byte DL_DATA is rejected as too short; the log line names 2 bytes.
    FromModule({0x31, 0x03, 3, 1});
    EXPECT_NE(log_.WaitFor("DL_DATA of 2 bytes is too short", 0), -1);

    // DL_VERSION is answered with a 12-byte reply whose fourth byte is 0x11 and the rest zero.
    FromModule({0x31, 0x03, 2});  // DL_VERSION
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], (Bytes{0x31, 0x03, 2, 0x11, 0, 0, 0, 0, 0, 0, 0, 0}));
    // DL_END resets the status to 0.
    FromModule({0x31, 0x03, 4});  // DL_END
    EXPECT_EQ(ControlDownloadStatus(h), 0);
    // DL_ERROR needs 13 bytes with the code in the last one; 12 bytes leave the status unchanged.
    FromModule({0x31, 0x03, 5, 0, 0, 0, 0, 0, 0, 0, 7});  // one byte short: ignored
    EXPECT_EQ(ControlDownloadStatus(h), 0);
    FromModule({0x31, 0x03, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});  // DL_ERROR 7
    EXPECT_EQ(ControlDownloadStatus(h), -1);
    EXPECT_NE(log_.WaitFor("ChanDownloadInd(): DL_ERROR 7", 0), -1);
    // An unknown type only logs.
    FromModule({0x31, 0x03, 9});
    EXPECT_NE(log_.WaitFor("ChanDownloadInd(): Unknown DnType:9", 0), -1);
    // 100 is no download handle; 200 fails with a log line because download handle 200 is not
    // open.
    EXPECT_EQ(DectLoadFirmwareReq(100, 0, "x"), -1);
    EXPECT_EQ(DectLoadFirmwareReq(200, 0, "x"), -1);
    EXPECT_NE(log_.WaitFor("<ERROR> ChanPppoeDownloadReq(): Not opened download control handle: 200.\n", 0), -1);
}

// --- On the wire ---------------------------------------------------------------------------

class ControlWire : public testsupport::SegmentTest {
  protected:
    // pppoe-server runs on the far end; its pid file is read after the segment is torn down, and
    // the server is sent SIGTERM only if a positive pid was read.
    void TearDown() override {
        SegmentTest::TearDown();
        std::ifstream pid(store_ / "server.pid");
        int serverPid = 0;
        if (pid >> serverPid && serverPid > 0) kill(serverPid, SIGTERM);
    }
    // pppoe-server on the far end for "QUAY_SERVICE", starting a stub that
    // sleeps in place of pppd for every session.
    bool StartPppoeServer() {
        // A shell script that sleeps 20 seconds is passed as the pppd path (-q), so the server can
        // accept sessions without a real pppd; -X writes the pid file that TearDown reads.
        std::string stub = store_ / "pppd-stub";
        std::ofstream(stub) << "#!/bin/sh\nsleep 20\n";
        chmod(stub.c_str(), 0755);
        return veth_.RunInFar("pppoe-server -I " + veth_.farName() + " -C Test_AC -S QUAY_SERVICE -q " + stub + " -X " +
                              (store_ / "server.pid")) == 0;
    }
    std::string FarMac() { return testsupport::MacText(veth_.farMac(), ':'); }
    // The module's answer to a PADR: a PADS for session 0x0123.
    void AnswerPadr() {
        // Waits up to 5 s for a discovery frame with code 0x19 (PADR) and answers with a PADS
        // (code 0x65) that carries a Service-Name tag (0x0101), assigning session 0x0123 for
        // SendSession to use.
        wire::Bytes padr = wire::Next(veth_, 5000, 0x19);
        ASSERT_FALSE(padr.empty()) << "no PADR";
        auto pads =
            wire::Pppoe(veth_.nearMac(), veth_.farMac(), 0x8863, 0x65, 0x0123, wire::Tag(0x0101, "QUAY_SERVICE"));
        veth_.Send(pads.data(), pads.size());
    }
    // Skips discovery and other frames; bytes 0 to 19 are the 14-byte Ethernet header and the
    // 6-byte PPPoE header. Returns an empty result when nothing arrives within `ms`.
    wire::Bytes NextSessionPayload(int ms) {
        for (;;) {
            wire::Bytes f = wire::Next(veth_, ms);
            if (f.empty()) return f;
            if (wire::EtherType(f) == 0x8864) return wire::Bytes(f.begin() + 20, f.end());
        }
    }
    void SendSession(const wire::Bytes& payload) {
        auto f = wire::Pppoe(veth_.nearMac(), veth_.farMac(), 0x8864, 0, 0x0123, payload);
        veth_.Send(f.data(), f.size());
    }
    // Reads stdout until the pipe read stops succeeding, then waits up to 10 s for the process to
    // exit so that ExitCode is set.
    std::string Output(plat::ChildProcess& child) {
        std::string out;
        char buf[4096];
        size_t got;
        while (plat::PipeRead(child.stdoutRead.get(), buf, sizeof buf, &got) == 0) out.append(buf, got);
        (void)plat::WaitForSingle(child.process.WaitFd(), 10000);
        return out;
    }
};

TEST_F(ControlWire, QuaytermSendsAConfigurationCommandAndPrintsTheReply) {
    plat::ChildProcess tool;
    ASSERT_EQ(plat::CreateChildWithPipes(
                  std::string("\"") + QUAYTERM_PATH + "\" --config \"AT+VER\" " + veth_.nearName() + " " + FarMac(), "",
                  &tool),
              0u);
    // quayterm connects first, so the PADR must be answered before the command payload can appear.
    AnswerPadr();
    wire::Bytes command = NextSessionPayload(5000);
    EXPECT_EQ(command, (wire::Bytes{0x11, 0x03, 'A', 'T', '+', 'V', 'E', 'R'}));
    // The reply carries the same two leading bytes as the command; quayterm is expected to print
    // the rest followed by a newline.
    SendSession({0x11, 0x03, 'V', '2', '.', '4', '4'});
    std::string out = Output(tool);
    EXPECT_EQ(tool.process.ExitCode(), 0u) << out;
    EXPECT_NE(out.find("V2.44\n"), std::string::npos) << out;
}

TEST_F(ControlWire, QuaytermDownloadsAnImageShowingItsProgress) {
    std::string image = store_ / "fw.bin";
    std::string data(3000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
    std::ofstream(image, std::ios::binary) << data;
    plat::ChildProcess tool;
    ASSERT_EQ(plat::CreateChildWithPipes(std::string("\"") + QUAYTERM_PATH + "\" --firmware " + image + " " +
                                             veth_.nearName() + " " + FarMac(),
                                         "", &tool),
              0u);
    AnswerPadr();
    wire::Bytes start = NextSessionPayload(5000);
    ASSERT_GE(start.size(), 3u);
    EXPECT_EQ(start[2], 1) << "the start request";
    // The module pulls the image 1034 bytes at a time, two blocks a request.
    std::string received;
    // Requests cover offsets 0 and 2068 (two 1034-byte blocks each), then 4136 ends the loop; for
    // 3000 bytes the second request gets 932 bytes and then an empty block, which stops the inner
    // loop. Only two offset bytes are sent, enough below 65536.
    for (uint32_t offset = 0; offset < 4000; offset += 2 * 1034) {
        // Length bytes 0x0A, 0x04 give 0x040A = 1034.
        SendSession({0x31, 0x03, 3, 2, 0x0A, 0x04, 0, 0, static_cast<uint8_t>(offset),
                     static_cast<uint8_t>(offset >> 8), 0, 0});
        for (int k = 0; k < 2; ++k) {
            wire::Bytes block = NextSessionPayload(5000);
            ASSERT_GE(block.size(), 12u);
            size_t n = static_cast<size_t>(block[4] | block[5] << 8);
            received.append(block.begin() + 12, block.begin() + 12 + static_cast<long>(n));
            if (n == 0) break;
        }
    }
    // DL_END lets quayterm finish and exit, so Output does not wait for the full timeout.
    SendSession({0x31, 0x03, 4});  // DL_END
    std::string out = Output(tool);
    EXPECT_EQ(received, data);
    EXPECT_EQ(tool.process.ExitCode(), 0u) << out;
    EXPECT_NE(out.find("download: 100 %"), std::string::npos) << out;
    EXPECT_NE(out.find("download complete"), std::string::npos) << out;
}

TEST_F(ControlWire, ClientConnectsToPppoeServerReturningItsCookie) {
    ASSERT_TRUE(StartPppoeServer());
    std::string near = veth_.nearName();
    char* names[] = {near.data()};
    ASSERT_EQ(DectInit(1, names), 0);
    DectOpen(254);
    DectPppoeQueryEndpoints(nullptr, 500, nullptr, 0);  // learns the offer and its cookie
    int session = DectPppoeConnect(veth_.farMac().data());
    EXPECT_GE(session, 0) << "pppoe-server drops a PADR without its AC-Cookie";
    if (session >= 0) {
        EXPECT_EQ(DectPppoeDisconnect(session), 0);
    }
}

}  // namespace

namespace {

// The library as client of a scripted module: DectLoadFirmware blocks while
// the module side (a thread here) pulls the image.
class FirmwareWire : public ControlWire {
  protected:
    void SetUp() override {
        ControlWire::SetUp();
        // When the segment setup skipped the test, the library is not started.
        if (IsSkipped()) return;
        std::string near = veth_.nearName();
        char* names[] = {near.data()};
        ASSERT_EQ(DectInit(1, names), 0);
    }
    int Connect() {
        // The module side answers the PADR on its own thread, because DectPppoeConnect blocks
        // until the PADS arrives.
        std::thread module([this] { AnswerPadr(); });
        int session = DectPppoeConnect(veth_.farMac().data());
        module.join();
        return session;
    }
    std::string MakeImage(size_t size) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + 7);
        std::ofstream(store_ / "fw.bin", std::ios::binary) << data;
        return data;
    }
    // The module: waits for the start request, then pulls the image two
    // blocks at a time; `fail` answers the first burst with DL_ERROR instead.
    void Serve(std::string* received, bool fail) {
        wire::Bytes start = NextSessionPayload(5000);
        if (start.size() < 3 || start[2] != 1) return;
        for (uint32_t offset = 0;; offset += 2 * 1034) {
            SendSession({0x31, 0x03, 3, 2, 0x0A, 0x04, 0, 0, static_cast<uint8_t>(offset),
                         static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset >> 16), 0});
            bool last = false;
            for (int k = 0; k < 2; ++k) {
                wire::Bytes block = NextSessionPayload(5000);
                if (block.size() < 12) return;
                size_t n = static_cast<size_t>(block[4] | block[5] << 8);
                received->append(block.begin() + 12, block.begin() + 12 + static_cast<long>(n));
                if (n < 1034) {
                    last = true;
                    break;
                }
            }
            if (fail) {
                // DL_ERROR with code 3 in byte 12 follows the first burst; no DL_END is sent
                // afterwards.
                SendSession({0x31, 0x03, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3});
                return;
            }
            if (last) break;
        }
        SendSession({0x31, 0x03, 4});
    }
};

TEST_F(FirmwareWire, DownloadCompletesAndTheModuleGetsTheImage) {
    std::string image = MakeImage(7000);
    int session = Connect();
    ASSERT_GE(session, 0);
    int h = DectOpenControl(std::to_string(session).c_str(), 2, 0);
    // Download handles are the session number plus 192.
    ASSERT_EQ(h, session + 192);
    std::string received;
    std::thread module([&] { Serve(&received, false); });
    // DectLoadFirmware returns only after the module thread has pulled the image and sent DL_END,
    // so join follows it.
    EXPECT_EQ(DectLoadFirmware(h, 0, (store_ / "fw.bin").c_str()), 0);
    module.join();
    EXPECT_TRUE(received == image) << received.size() << " of " << image.size() << " bytes";
    EXPECT_EQ(DectPppoeDisconnect(session), 0);
}

TEST_F(FirmwareWire, ModuleErrorAndSilenceMakeTheDownloadFail) {
    MakeImage(3000);
    int session = Connect();
    ASSERT_GE(session, 0);
    int h = DectOpenControl(std::to_string(session).c_str(), 2, 0);
    std::string received;
    std::thread module([&] { Serve(&received, true); });
    EXPECT_EQ(DectLoadFirmware(h, 0, (store_ / "fw.bin").c_str()), -1) << "DL_ERROR";
    module.join();
    // The DL_ERROR leaves the handle's status at -1.
    EXPECT_EQ(ControlDownloadStatus(h), -1);

    uint32_t start = plat::GetTickCount();  // nobody answers now
    EXPECT_EQ(DectLoadFirmware(h, 0, (store_ / "fw.bin").c_str()), -1);
    uint32_t took = plat::TickElapsed(plat::GetTickCount(), start);
    EXPECT_GE(took, 2900u) << "three attempts of a second each";
    // The upper bound shows the attempts end instead of waiting longer.
    EXPECT_LT(took, 5000u);
}

// The first offer the callback saw (on the protocol thread).
struct SeenOffer {
    // Guards channel, ac and service, which the protocol thread writes and the test thread reads.
    std::mutex lock;
    std::condition_variable arrived;
    // Stays -1 until the first offer; the wait predicate tests it.
    int32_t channel = -1;
    std::string ac, service;
};
SeenOffer g_offer;
// Only the first offer is kept, but every offer notifies, and the waiter rechecks channel. The
// strings are read at offsets 6 and 56 of the event's first pointer.
int32_t OnOffer(int32_t channel, int32_t, int32_t event, void* p1, void*) {
    if (event == PPPOE_OFFER_IND) {
        auto* o = static_cast<const char*>(p1);
        std::lock_guard guard(g_offer.lock);
        if (g_offer.channel < 0) {
            g_offer.channel = channel;
            g_offer.ac = o + 6;
            g_offer.service = o + 56;
        }
        g_offer.arrived.notify_all();
    }
    return 0;
}

TEST_F(ControlWire, PppoeServerOffersAcceptsAndIsDisconnected) {
    ASSERT_TRUE(StartPppoeServer());
    std::string near = veth_.nearName();
    char* names[] = {near.data()};
    ASSERT_EQ(DectInit(1, names), 0);
    DectRegisterCallback(OnOffer);
    // Channel 254 is opened so it can receive the offer events.
    DectOpen(254);
    DectPppoeQueryEndpoints(nullptr, 0, nullptr, 0);
    {
        std::unique_lock guard(g_offer.lock);
        // Fails the test if no offer arrives within 5 s.
        ASSERT_TRUE(g_offer.arrived.wait_for(guard, std::chrono::seconds(5), [] { return g_offer.channel >= 0; }));
        EXPECT_EQ(g_offer.channel, 254);
        EXPECT_EQ(g_offer.ac, "Test_AC");
        EXPECT_EQ(g_offer.service, "QUAY_SERVICE");
    }

    int session = DectPppoeConnect(veth_.farMac().data());
    ASSERT_GE(session, 0) << "pppoe-server drops a PADR without its AC-Cookie";
    uint16_t id = 0;
    {
        // The session table is read under protocolLock, because the protocol thread also changes
        // it.
        std::lock_guard guard(protocolLock);
        PppoeSession* s = PppoeSessionGet(session);
        ASSERT_NE(s, nullptr);
        id = s->sessionId;
    }
    // Drains frames for 100 ms so the PADT search below finds only frames sent by the disconnect.
    wire::All(veth_, 100);  // what went before
    EXPECT_EQ(DectPppoeDisconnect(session), 0);
    // 0xA7 is the PADT code; it must carry the session id the server assigned in its PADS.
    wire::Bytes padt = wire::Next(veth_, 2000, 0xA7);
    ASSERT_FALSE(padt.empty());
    EXPECT_EQ(wire::SessionId(padt), id) << "the PADT names the server's session";
    // After the disconnect no session remains in use.
    EXPECT_EQ(PppoeSessionsInUse(), 0);
}

TEST(LinkDevices, ListsWhatLibpcapLists) {
    pcap_if_t* list = nullptr;
    char err[PCAP_ERRBUF_SIZE];
    ASSERT_EQ(pcap_findalldevs(&list, err), 0);
    std::vector<std::string> names;
    for (pcap_if_t* d = list; d != nullptr; d = d->next) names.emplace_back(d->name);
    pcap_freealldevs(list);
    // Three spare entries show the call returns the number of devices found, not the capacity
    // passed in.
    std::vector<DECT_LINK_DEVICE> devices(names.size() + 3);
    // The count and order must match pcap_findalldevs.
    int n = DectGetLinkDevices(devices.data(), static_cast<int32_t>(devices.size()));
    ASSERT_EQ(n, static_cast<int>(names.size()));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(devices[static_cast<size_t>(i)].name, names[static_cast<size_t>(i)]);
        // Both strings end in a NUL at index 254 even when the source text is longer.
        EXPECT_EQ(devices[static_cast<size_t>(i)].name[254], '\0');
        EXPECT_EQ(devices[static_cast<size_t>(i)].description[254], '\0');
    }
    // With room for one entry, at most one is written and counted.
    EXPECT_EQ(DectGetLinkDevices(devices.data(), 1), std::min(1, n));
    // The record size is fixed so callers built against DECT_LINK_DEVICE get the layout they
    // expect.
    EXPECT_EQ(sizeof(DECT_LINK_DEVICE), 510u);
}

}  // namespace
