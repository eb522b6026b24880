// PPPoE on the wire: exact bytes of what the library answers, processed
// synchronously (no protocol thread) on the near end of a veth pair.
#include "pppoe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "chan.h"
#include "conn.h"
#include "counters.h"
#include "eth.h"
#include "frame.h"
#include "library_state.h"
#include "platform/registry.h"
#include "support/logcapture.h"
#include "support/require.h"
#include "support/tempdir.h"
#include "support/veth.h"
#include "wire.h"

namespace {

using namespace radiolan;
using wire::Bytes;
using wire::operator+;

class PppoeTest : public testsupport::LibraryOnSegment {
  protected:
    // Hands a frame to the receive path as if the adapter had read it; a
    // returned session payload is freed here after its bytes are kept.
    Bytes Receive(const Bytes& frame) {
        // Adapter 0 is the near end of the veth pair. A null result means the frame produced no
        // session payload, such as a discovery frame, a dropped frame or a session frame for an
        // unknown id, so callers get an empty Bytes.
        MsgBuf* b = PppoeProcessFrame(0, frame.data(), static_cast<int>(frame.size()));
        if (b == nullptr) return {};
        Bytes out(MsgBufData(b), MsgBufData(b) + b->length);
        // Records the slot index, not the PPPoE session id: the slot-0 session carries id 1, and
        // its payload sets this to 0.
        lastSession_ = static_cast<int>(b->session);
        MsgBufFree(b);
        return out;
    }
    // The discovery frames the library sent in answer, within ms (a terminal
    // session's link layer also starts talking at once: its session frames
    // are left out here).
    std::vector<Bytes> Sent(int ms = 150) {
        std::vector<Bytes> out;
        // Frames seen at the far end during the wait are filtered to EtherType 0x8863, the PPPoE
        // discovery stage; 0x8864 session frames are dropped from the result.
        for (Bytes& f : wire::All(veth_, ms)) {
            if (wire::EtherType(f) == 0x8863) out.push_back(std::move(f));
        }
        return out;
    }

    // Holds the library's log lines. Tests compare WaitFor against -1, which marks a line that was
    // not found.
    testsupport::LogCapture log_;
    // Stays -1 until the first session payload is returned.
    int lastSession_ = -1;
};

TEST_F(PppoeTest, PadiForTheTerminalServiceGetsAnExactPado) {
    // The fourth argument is a 4-byte Host-Uniq, which the PADO must echo back unchanged.
    Receive(wire::Padi(far_, "QUAY_SERVICE", std::string("\x01\x02\x03\x04", 4)));
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // Sent frames are built as Pppoe(destination, source, ...), so this PADO (code 0x07, session
    // 0) goes from near_ to far_. The tags come in a fixed order: AC-Name 0x0102, Service-Name
    // 0x0101, Host-Uniq 0x0103.
    Bytes expected = wire::Pppoe(far_, near_, 0x8863, 0x07, 0,
                                 wire::Tag(0x0102, "Tarnwick_AC") + wire::Tag(0x0101, "QUAY_SERVICE") +
                                     wire::Tag(0x0103, std::string("\x01\x02\x03\x04", 4)));
    EXPECT_EQ(sent[0], expected);
    // Bytes 18 and 19 follow the 14-byte Ethernet header and the ver/type, code and session
    // fields. Each tag adds a 4-byte header to its value: 15 + 16 + 8 = 39.
    EXPECT_EQ(sent[0][18] << 8 | sent[0][19], 39) << "PPPoE length (4+11) + (4+12) + (4+4)";
    EXPECT_NE(log_.WaitFor("PppoeSendPADO(): sent PADO.\n", 0), -1);

    // Without a Host-Uniq none comes back; a unicast PADI is answered too.
    Receive(wire::Padi(far_, "QUAY_SERVICE", "", near_));
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], wire::Pppoe(far_, near_, 0x8863, 0x07, 0,
                                   wire::Tag(0x0102, "Tarnwick_AC") + wire::Tag(0x0101, "QUAY_SERVICE")));
}

TEST_F(PppoeTest, OnlyTheTerminalAndEchoServicesAreOffered) {
    struct Case {
        std::string service;
        bool offered;
    };
    // Only the exact, case-sensitive names QUAY_SERVICE and CORDFREE_ECHO are offered. A lowercase
    // name, an empty name and a 50-character name get no PADO.
    const Case cases[] = {
        {"QUAY_SERVICE", true},        {"CORDFREE_ECHO", true},  {"CONFIG_SERVICE", false}, {"DOWNLOAD_SERVICE", false},
        {"PDM_SERVICE", false},        {"CORDFREE_0010", false}, {"quay_service", false},   {"", false},
        {std::string(50, 'Q'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        Receive(wire::Padi(far_, c.service, "hu"));
        // The shorter 100 ms wait also confirms silence for the refused names.
        auto sent = Sent(100);
        EXPECT_EQ(sent.size(), c.offered ? 1u : 0u);
        if (c.offered && !sent.empty()) {
            EXPECT_EQ(wire::TagValue(sent[0], 0x0101), c.service);
        }
    }
    // The overlong name is logged as a missing tag, not as an unsupported service.
    EXPECT_NE(log_.WaitFor("<WARN>  ProcessPADI(): no service name tag\n", 0), -1) << "the 50-byte name";
    // A PADI without any tag, and one from a group address.
    Receive(wire::Pppoe(wire::kBroadcast, far_, 0x8863, 0x09, 0, {}));
    wire::Mac group = far_;
    // Setting the low bit of the first octet makes the source MAC a group (multicast) address,
    // which ProcessPADI refuses.
    group[0] |= 1;
    Receive(wire::Padi(group, "QUAY_SERVICE"));
    EXPECT_TRUE(Sent(100).empty());
    EXPECT_NE(log_.WaitFor("<ERROR> ProcessPADI(): packet from non-unicast source address", 0), -1);
}

TEST_F(PppoeTest, PadrGetsPadsWithSlotIdsAndFreedSlotsAreReusedFirst) {
    // Received frames are built as Padr(destination, source, service). This PADR is addressed to
    // near_ from far_.
    Receive(wire::Padr(near_, far_, "CONFIG_SERVICE"));
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The PADS (code 0x65) carries session id 1, which is slot 0 plus one, and echoes only the
    // Service-Name tag.
    EXPECT_EQ(sent[0], wire::Pppoe(far_, near_, 0x8863, 0x65, 1, wire::Tag(0x0101, "CONFIG_SERVICE")));
    EXPECT_NE(log_.WaitFor("ProcessPADR(): sent PADS - session id:1.\n", 0), -1);

    wire::Mac other = far_;
    // Flipping one bit gives a second peer, so the request takes a new slot and gets id 2.
    other[5] ^= 0x40;
    Receive(wire::Padr(near_, other, "QUAY_SERVICE"));
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(wire::SessionId(sent[0]), 2);
    EXPECT_EQ(PppoeSessionsInUse(), 2);

    // The module ends session 1; the next PADR gets slot 0 and id 1 again.
    Receive(wire::Pppoe(near_, far_, 0x8863, 0xA7, 1, {}));
    EXPECT_NE(log_.WaitFor("Terminated session id:1\n", 0), -1);
    EXPECT_EQ(PppoeSessionsInUse(), 1) << "a non-terminal session is freed when its module ends it";
    Receive(wire::Padr(near_, far_, "PDM_SERVICE"));
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The lowest free slot is reused before any higher one, so id 1 comes back instead of 3.
    EXPECT_EQ(wire::SessionId(sent[0]), 1);

    // PADRs not addressed to us, with a bad service, or from a group address.
    Receive(wire::Padr(far_, other, "QUAY_SERVICE"));
    Receive(wire::Padr(near_, far_, "NO_SUCH_SERVICE"));
    EXPECT_TRUE(Sent(100).empty());
    EXPECT_NE(log_.WaitFor("<WARN>  ProcessPADR(): unsupported service:'NO_SUCH_SERVICE'\n", 0), -1);
}

TEST_F(PppoeTest, PadrIsAdmittedByTheAccessListAsAPadiIs) {
    plat::HKEY key = nullptr;
    // The access list is read from registry values under kAccessListKey: IsWhiteList,
    // ActiveEntries and one DWORD named after each module's MAC.
    ASSERT_EQ(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, kAccessListKey, plat::KEY_ALL_ACCESS, &key), 0u);
    auto dword = [&](const char* name, uint32_t v) {
        ASSERT_EQ(plat::RegSetValueEx(key, name, plat::REG_DWORD, &v, 4), 0u);
    };
    // Six "%02X" pairs and five dashes take 17 chars, plus the NUL makes 18.
    char farName[18];
    snprintf(farName, sizeof farName, "%02X-%02X-%02X-%02X-%02X-%02X", far_[0], far_[1], far_[2], far_[3], far_[4],
             far_[5]);
    struct Case {
        const char* label;
        uint32_t white, active;
        int listed;  // the module's value, -1 none
        bool admitted;
    };
    // With a white list, the module needs a value of 1 and active entries. With a black list, a
    // value of 1 refuses it and having no value admits it. A white list with ActiveEntries 0
    // refuses even a listed module.
    const Case cases[] = {
        {"white list, module on it", 1, 1, 1, true},     {"white list, module off it", 1, 1, 0, false},
        {"white list, module unknown", 1, 1, -1, false}, {"black list, module on it", 0, 1, 1, false},
        {"black list, module unknown", 0, 1, -1, true},  {"white list, entries off", 1, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dword("IsWhiteList", c.white);
        dword("ActiveEntries", c.active);
        (void)plat::RegDeleteValue(key, farName);
        if (c.listed >= 0) dword(farName, static_cast<uint32_t>(c.listed));
        for (const char* service : {"QUAY_SERVICE", "CONFIG_SERVICE"}) {
            SCOPED_TRACE(service);
            Receive(wire::Padr(near_, far_, service));
            auto sent = Sent();
            // Terminal and non-terminal services pass the same check, so the PADR is admitted or
            // refused as a PADI would be.
            EXPECT_EQ(sent.size(), c.admitted ? 1u : 0u);
            EXPECT_EQ(PppoeSessionsInUse(), c.admitted ? 1 : 0);
            // Ends an admitted session with a PADT so the next service starts from zero slots in
            // use.
            if (!sent.empty()) Receive(wire::Pppoe(near_, far_, 0x8863, 0xA7, wire::SessionId(sent[0]), {}));
            ASSERT_EQ(PppoeSessionsInUse(), 0);
        }
        // The MAC's value must exist exactly when the case set it, which shows the PADR wrote
        // nothing to the registry.
        uint32_t v = 0, type = 0, size = 4;
        EXPECT_EQ(plat::RegQueryValueEx(key, farName, &type, &v, &size) == 0, c.listed >= 0)
            << "a PADR records nothing";
    }
    EXPECT_NE(log_.WaitFor("<WARN>  ProcessPADR(): PEER " + std::string(farName) + " ACCESS DENIED (Access List)\n", 0),
              -1);
    plat::RegCloseKey(key);
}

TEST_F(PppoeTest, PadsMakesASessionOnlyAsTheAnswerToOurPadr) {
    // Acting as a client, the library receives this PADS from far_ with session id 0x0042.
    const Bytes pads = wire::Pppoe(near_, far_, 0x8863, 0x65, 0x0042, wire::Tag(0x0101, "QUAY_SERVICE"));
    Receive(pads);
    EXPECT_EQ(PppoeSessionsInUse(), 0) << "unsolicited";
    EXPECT_NE(log_.WaitFor("ProcessPADS(): no PADR of ours went to", 0), -1);

    // Registers a pending PADR to far_ for QUAY_SERVICE. A PADS is accepted only if its source MAC
    // and Service-Name match it.
    ASSERT_TRUE(PppoeSendPADR(0, far_.data(), "QUAY_SERVICE"));
    wire::Mac other = far_;
    other[5] ^= 0x10;
    Receive(wire::Pppoe(near_, other, 0x8863, 0x65, 0x0043, wire::Tag(0x0101, "QUAY_SERVICE")));
    Receive(wire::Pppoe(near_, far_, 0x8863, 0x65, 0x0044, wire::Tag(0x0101, "CONFIG_SERVICE")));
    EXPECT_EQ(PppoeSessionsInUse(), 0) << "from another concentrator, or for another service";
    Receive(pads);
    ASSERT_EQ(PppoeSessionsInUse(), 1);
    // The new session is looked up by the concentrator's MAC together with the id the PADS
    // assigned.
    EXPECT_NE(PppoeSessionFind(far_.data(), 0x0042), nullptr);
    // The pending request was used up by the first matching PADS, so a second PADS creates no
    // session.
    Receive(wire::Pppoe(near_, far_, 0x8863, 0x65, 0x0045, wire::Tag(0x0101, "QUAY_SERVICE")));
    EXPECT_EQ(PppoeSessionsInUse(), 1) << "one PADR, one session";
}

TEST_F(PppoeTest, SessionFramesReachTheirSessionAndUnknownOnesGetOnePadt) {
    Receive(wire::Padr(near_, far_, "QUAY_SERVICE"));
    // Drains the PADS so later Sent() calls see only new frames.
    Sent();
    Bytes payload = {0x00, 0x83, 0x01, 0x00};
    // A session frame (0x8864, code 0) for id 1 hands its payload up unchanged, tagged with slot
    // 0.
    EXPECT_EQ(Receive(wire::Pppoe(near_, far_, 0x8864, 0x00, 1, payload)), payload);
    EXPECT_EQ(lastSession_, 0);
    EXPECT_TRUE(Sent(100).empty());

    // For unknown id 7 nothing is returned, and a PADT for id 7 goes back to the sender.
    EXPECT_TRUE(Receive(wire::Pppoe(near_, far_, 0x8864, 0x00, 7, payload)).empty());
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u) << "exactly one PADT";
    EXPECT_EQ(sent[0], wire::Pppoe(far_, near_, 0x8863, 0xA7, 7, {}));
    EXPECT_NE(log_.WaitFor("received session packet with unknown session id:7\n", 0), -1);

    // A session frame with another code is dropped without an answer.
    EXPECT_TRUE(Receive(wire::Pppoe(near_, far_, 0x8864, 0x01, 1, payload)).empty());
    EXPECT_TRUE(Sent(100).empty());
    EXPECT_NE(log_.WaitFor("<WARN>  PppoeProcessSessionPacket(): unknown/invalid code in session packet:1\n", 0), -1);
}

TEST_F(PppoeTest, SessionFramesAreReadBeforeWaitingPadisInEveryPass) {
    // 500 PADIs wait in the kernel, then one session frame: the first pass
    // of the protocol thread reads the session frame, however many
    // discovery frames came before it.
    const uint64_t limitedBefore = AdapterCount(0, kPadiLimited);
    for (int i = 0; i < 500; ++i) {
        auto padi = wire::Padi(far_, "QUAY_SERVICE", "p" + std::to_string(i));
        ASSERT_TRUE(veth_.Send(padi.data(), padi.size()));
    }
    auto session = wire::Pppoe(near_, far_, 0x8864, 0x00, 9, {0x00, 0x83, 0x01, 0x00});
    ASSERT_TRUE(veth_.Send(session.data(), session.size()));
    // Gives the kernel time to queue all 501 frames on the near end before one ChanPoll pass reads
    // them.
    usleep(200000);
    (void)ChanPoll(false);
    EXPECT_NE(log_.WaitFor("received session packet with unknown session id:9\n", 0), -1)
        << "the session frame waited behind the PADIs";
    // Keeps polling, up to 100 passes, until a pass handles nothing, so every queued PADI is
    // drained before counting.
    for (int pass = 0; pass < 100 && ChanPoll(false) == 0; ++pass) {
    }
    EXPECT_EQ(log_.Matching("ProcessPADI(): service_name='QUAY_SERVICE'").size(), 10u)
        << "one module's PADIs: its burst of 10, the rest held back";
    // The rate-limit warning is logged once per module, not once per refused PADI.
    EXPECT_EQ(log_.Matching("<WARN>  PppoeAdmitPADI(): more than 10 PADIs a second from module").size(), 1u);
    // 500 PADIs minus the 10 answered leaves 490 refused.
    EXPECT_EQ(AdapterCount(0, kPadiLimited) - limitedBefore, 490u) << "every PADI held back is counted";
}

TEST_F(PppoeTest, DiscoveryFramesWaitingTogetherAreAnsweredInTheirOrder) {
    // More PADIs than one batch of answers holds, from modules of their own,
    // and a PADR among them: all wait in the kernel, then one pass reads
    // them. Every PADO carries its PADI's Host-Uniq, and every answer goes
    // out in the order of the frames it answers, the PADS included.
    constexpr int kPadis = 2 * kHeldAnswers + 5;
    constexpr int kPadrAfter = kHeldAnswers / 2;
    const uint64_t answeredBefore = AdapterCount(0, kPadiAnswered), sentBefore = AdapterCount(0, kFramesSent);
    auto module = [&](int i) {
        wire::Mac m = far_;
        // Each PADI comes from its own MAC, so the per-module limit of 10 a second never applies.
        m[4] = 0x5A;
        m[5] = static_cast<uint8_t>(i);
        return m;
    };
    for (int i = 0; i < kPadis; ++i) {
        auto padi = wire::Padi(module(i), "QUAY_SERVICE", "u" + std::to_string(i));
        ASSERT_TRUE(veth_.Send(padi.data(), padi.size()));
        // The PADR is queued right after PADI number kPadrAfter, so its PADS must come out right
        // after that PADI's PADO.
        if (i == kPadrAfter) {
            auto padr = wire::Padr(near_, far_, "CONFIG_SERVICE");
            ASSERT_TRUE(veth_.Send(padr.data(), padr.size()));
        }
    }
    usleep(200000);
    (void)ChanPoll(false);
    auto sent = Sent(300);
    ASSERT_EQ(sent.size(), static_cast<size_t>(kPadis + 1));
    size_t at = 0;
    for (int i = 0; i < kPadis; ++i, ++at) {
        SCOPED_TRACE(i);
        EXPECT_EQ(wire::Code(sent[at]), 0x07);
        EXPECT_EQ(wire::TagValue(sent[at], 0x0103), "u" + std::to_string(i));
        EXPECT_TRUE(std::equal(sent[at].begin(), sent[at].begin() + 6, module(i).begin())) << "sent to its module";
        if (i == kPadrAfter) {
            // Skips past the PADS, so the loop's own increment lands on the next PADO.
            ++at;
            EXPECT_EQ(wire::Code(sent[at]), 0x65) << "the PADS after the PADOs of the PADIs before it";
        }
    }
    EXPECT_EQ(AdapterCount(0, kPadiAnswered) - answeredBefore, static_cast<uint64_t>(kPadis));
    // kFramesSent counts the PADS too, which gives kPadis + 1.
    EXPECT_EQ(AdapterCount(0, kFramesSent) - sentBefore, static_cast<uint64_t>(kPadis + 1));
    EXPECT_EQ(log_.Matching("PppoeSendPADO(): sent PADO.\n").size(), static_cast<size_t>(kPadis));
}

TEST_F(PppoeTest, LengthsAndVersionsAreChecked) {
    Receive(wire::Padr(near_, far_, "QUAY_SERVICE"));
    Sent();
    Bytes thirty(30, 0x11), sixty(60, 0x22);
    // The seventh argument overrides the PPPoE length field. A claim of 40 bytes with only 30
    // present drops the frame.
    EXPECT_TRUE(Receive(wire::Pppoe(near_, far_, 0x8864, 0, 1, thirty, 40)).empty());
    EXPECT_NE(log_.WaitFor("<WARN>  Bogus PPPoE length field (40) - received 30 bytes\n", 0), -1);
    // With 60 bytes present and 40 claimed, only the first 40 are returned; the rest is treated as
    // Ethernet padding.
    EXPECT_EQ(Receive(wire::Pppoe(near_, far_, 0x8864, 0, 1, sixty, 40)), Bytes(40, 0x22)) << "padding left behind";

    // Version and type must both be 1, on session and discovery frames alike.
    struct Bad {
        uint8_t verType;
        const char* line;
    };
    const Bad bad[] = {
        {0x21, "(ver=2, type=1)"}, {0x12, "(ver=1, type=2)"}, {0x10, "(ver=1, type=0)"}, {0x00, "(ver=0, type=0)"}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.line);
        // The eighth argument replaces the ver/type byte, whose high nibble is the version and low
        // nibble the type.
        EXPECT_TRUE(Receive(wire::Pppoe(near_, far_, 0x8864, 0, 1, thirty, -1, b.verType)).empty());
        EXPECT_NE(log_.WaitFor(std::string("<WARN>  Invalid PPPoE version or type ") + b.line + "\n", 0), -1);
        Bytes padi = wire::Padi(far_, "QUAY_SERVICE");
        // Offset 14 is the ver/type byte, the first after the Ethernet header. A bad PADI must be
        // refused the same way a bad session frame is.
        padi[14] = b.verType;
        Receive(padi);
    }
    // Too short for a PPPoE header, or for an Ethernet one: dropped quietly.
    Bytes shortFrame = wire::Pppoe(near_, far_, 0x8864, 0, 1, {});
    // 17 bytes is past the 14-byte Ethernet header but short of the 6-byte PPPoE header.
    shortFrame.resize(17);
    EXPECT_TRUE(Receive(shortFrame).empty());
    // 9 bytes is shorter than the Ethernet header itself.
    shortFrame.resize(9);
    EXPECT_TRUE(Receive(shortFrame).empty());
    EXPECT_TRUE(Sent(100).empty());
}

TEST_F(PppoeTest, ModuleThatReconnectsReplacesItsOldTerminalSession) {
    const wire::Mac module = {0x00, 0x11, 0x22, 0xA3, 0x44, 0x55};
    Receive(wire::Padr(near_, module, "QUAY_SERVICE"));
    ASSERT_EQ(Sent().size(), 1u);  // to the module's address: seen at the far end all the same
    // A QUAY_SERVICE session opens a connection context. The first one gets handle 0, and its IPUI
    // is built from the module's MAC.
    ConCtx* first = ConFindByHandle(0);
    ASSERT_NE(first, nullptr);
    const uint8_t ipui[10] = {0x00, 0x28, 0x00, 0x14, 0x23, 0x44, 0x55, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(first->ipui, ipui, 10), 0);
    EXPECT_NE(log_.WaitFor("<DEBUG> Searching IPUI 0014234455\n", 0), -1);
    EXPECT_NE(log_.WaitFor("<DEBUG> IPUI not found!!!\n", 0), -1);

    // The same module asks again while its first session is still open.
    Receive(wire::Padr(near_, module, "QUAY_SERVICE"));
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u) << "a PADS, and no PADT for the old session";
    EXPECT_EQ(wire::Code(sent[0]), 0x65);
    // The new session takes a slot while the old one is still held, so it gets slot 1 and id 2.
    // The old one is then freed without a PADT.
    EXPECT_EQ(wire::SessionId(sent[0]), 2);
    EXPECT_NE(log_.WaitFor("<DEBUG> IPUI found, DisconnectInd handle=0\n", 0), -1);
    EXPECT_NE(log_.WaitFor("<DEBUG> Old Session found, free it\n", 0), -1);
    // The old connection was closed (DisconnectInd), and the new session's connection has handle
    // 1.
    EXPECT_EQ(ConFindByHandle(0), nullptr);
    ASSERT_NE(ConFindByHandle(1), nullptr);
    EXPECT_EQ(PppoeSessionsInUse(), 1);
    EXPECT_EQ(PppoeSessionGet(1)->sessionId, 2);
}

TEST_F(PppoeTest, SessionsEndFromEitherSideAndAlwaysFreeTheirSlot) {
    Receive(wire::Padr(near_, far_, "QUAY_SERVICE"));
    Sent();
    ASSERT_NE(ConFindByHandle(0), nullptr);
    // Ending the connection from our side sends a PADT for id 1, closes the connection and frees
    // the slot.
    EXPECT_TRUE(PppoeDisconnectReq(0));
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], wire::Pppoe(far_, near_, 0x8863, 0xA7, 1, {}));
    EXPECT_EQ(ConFindByHandle(0), nullptr);
    EXPECT_EQ(PppoeSessionsInUse(), 0);
    // The handle is gone, so a second request fails and logs an error.
    EXPECT_FALSE(PppoeDisconnectReq(0));
    EXPECT_NE(log_.WaitFor("<ERROR> ConCtx not found\n", 0), -1);

    // A terminal session whose connection is gone is freed by the module's PADT.
    Receive(wire::Padr(near_, far_, "QUAY_SERVICE"));
    Sent();
    // Removes the connection behind the library's back, so the session outlives it.
    ConFree(ConFindByHandle(0));
    Receive(wire::Pppoe(near_, far_, 0x8863, 0xA7, 1, {}));
    EXPECT_EQ(PppoeSessionsInUse(), 0);

    // PADTs with an unknown id, or for somebody else, change nothing.
    Receive(wire::Padr(near_, far_, "QUAY_SERVICE"));
    Sent();
    Receive(wire::Pppoe(near_, far_, 0x8863, 0xA7, 9, {}));
    EXPECT_NE(log_.WaitFor("<WARN>  ProcessPADT(): received PADT with unknown session id:9\n", 0), -1);
    // Addressed to far_, not near_, so it is not ours and changes nothing.
    Receive(wire::Pppoe(far_, far_, 0x8863, 0xA7, 1, {}));
    EXPECT_EQ(PppoeSessionsInUse(), 1);
}

TEST_F(PppoeTest, AllSlotsInUseRefuseTheNextPadr) {
    wire::Mac peer = far_;
    for (int i = 0; i < kMaxSessions; ++i) {
        // Each request comes from a distinct MAC, so no reconnect replaces an earlier session.
        peer[4] = static_cast<uint8_t>(i);
        Receive(wire::Padr(near_, peer, "CONFIG_SERVICE"));
    }
    // Drains all the PADSes before checking that the next request gets no answer.
    Sent(300);
    EXPECT_EQ(PppoeSessionsInUse(), 255);
    // A MAC not yet used, so the refusal comes only from the full slot table.
    peer[3] ^= 1;
    Receive(wire::Padr(near_, peer, "CONFIG_SERVICE"));
    EXPECT_TRUE(Sent(100).empty());
    EXPECT_NE(log_.WaitFor("<ERROR> ProcessPADR(): No more session slots available!\n", 0), -1);
}

TEST_F(PppoeTest, SlotOfAPadsThatCouldNotBeSentIsFreedAgain) {
    ASSERT_NE(EthOpen("*NoSuchAdapterAnywhere"), nullptr);  // adapter 1 stays closed
    const wire::Mac zero = {};
    // Addressed to the zero MAC, and handed to adapter 1, where writing the PADS fails.
    Bytes padr = wire::Padr(zero, far_, "QUAY_SERVICE");  // addressed to the closed adapter's MAC
    // A write failure returns null, and the slot taken for the PADS is released again.
    EXPECT_EQ(PppoeProcessFrame(1, padr.data(), static_cast<int>(padr.size())), nullptr);
    EXPECT_NE(log_.WaitFor("<ERROR> ProcessPADR(): ERROR WRITING PACKET\n", 0), -1);
    EXPECT_EQ(PppoeSessionsInUse(), 0);
}

TEST(PppoeTags, CodecChecksEveryLengthAgainstTheData) {
    // Tags are laid out as a 2-byte type, a 2-byte length, then the value. These two take 16 and 8
    // bytes.
    Bytes tags = wire::Tag(0x0101, "QUAY_SERVICE") + wire::Tag(0x0103, "abcd");
    const uint8_t* v;
    uint16_t len;
    ASSERT_TRUE(PppoeFindTag(0x0103, tags.data(), tags.size(), &v, &len));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), len), "abcd");
    // Cutting one byte leaves the Host-Uniq value 3 bytes where its length says 4, so the lookup
    // fails.
    EXPECT_FALSE(PppoeFindTag(0x0103, tags.data(), tags.size() - 1, &v, &len)) << "value runs past the end";
    EXPECT_FALSE(PppoeFindTag(0x0102, tags.data(), tags.size(), &v, &len));
    Bytes overlong = {0x01, 0x02, 0xFF, 0xFF, 'x'};
    // The length field of 0xFFFF claims far more than the one byte that follows.
    EXPECT_FALSE(PppoeFindTag(0x0103, overlong.data(), overlong.size(), &v, &len)) << "a tag longer than the data";

    char name[50];
    EXPECT_TRUE(PppoeGetStringTag(0x0101, name, sizeof name, tags.data(), tags.size()));
    EXPECT_STREQ(name, "QUAY_SERVICE");
    // The 12-char name needs 13 bytes with its terminating NUL, so a 12-byte buffer is refused.
    EXPECT_FALSE(PppoeGetStringTag(0x0101, name, 12, tags.data(), tags.size())) << "needs 13 with the NUL";

    struct Case {
        Bytes data;
        uint32_t capacity;
        TagCopy result;
        uint32_t length;
    };
    const Case cases[] = {{tags, 1484, TagCopy::Copied, 4},
                          {tags, 3, TagCopy::TooLong, 4},
                          {wire::Tag(0x0101, "x"), 1484, TagCopy::Absent, 0},
                          {wire::Tag(0x0103, ""), 1484, TagCopy::Copied, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.data.size() << " tag bytes");
        uint8_t* copy = nullptr;
        // On input, l is the caller's capacity; on output, it is the tag's length. TooLong still
        // reports 4 when the capacity is 3.
        uint32_t l = c.capacity;
        EXPECT_EQ(PppoeGetTagCopy(0x0103, &copy, &l, c.data.data(), c.data.size()), c.result);
        EXPECT_EQ(l, c.length);
        // A copy is allocated only for a found, non-empty value. An empty tag reports Copied with
        // a length of 0 and no buffer.
        EXPECT_EQ(copy != nullptr, c.result == TagCopy::Copied && c.length > 0);
        PoolRelease(copy);
    }
    uint8_t out[16];
    // Returns the bytes written: the 4-byte header plus 3 fits exactly in 7, while 4 + 4 = 8 does
    // not fit and writes nothing.
    EXPECT_EQ(PppoePutTag(0x0101, "abc", 3, out, 7), 7u);
    EXPECT_EQ(PppoePutTag(0x0101, "abcd", 4, out, 7), 0u) << "does not fit";
    EXPECT_EQ(PppoePutTag(0x0103, nullptr, 9, out, 16), 4u) << "a null value writes an empty tag";
    // The low byte of the length field is zero for the empty tag written from a null value.
    EXPECT_EQ(out[3], 0);
}

TEST(PppoeIpui, DerivedFromTheModuleMacAsTypeN) {
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0xA3, 0x44, 0x55};
    uint8_t ipui[10];
    // The expected bytes, EMC and serial number are the same ones the reconnect test checks
    // against a live connection.
    PppoeIpuiFromMac(mac, ipui);
    const uint8_t expected[10] = {0x00, 0x28, 0x00, 0x14, 0x23, 0x44, 0x55, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(ipui, expected, 10), 0);
    EXPECT_EQ(IpuiEmc(ipui), 0x0142u);
    EXPECT_EQ(IpuiSernr(ipui), 0x34455u);

    uint8_t built[10];
    // DectBuildIpuiTypeN is expected to return 0 here, and its EMC and serial number read back
    // unchanged.
    EXPECT_EQ(DectBuildIpuiTypeN(built, 0x0142, 0x12345), 0);
    const uint8_t typeN[10] = {0x00, 0x28, 0x00, 0x14, 0x21, 0x23, 0x45, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(built, typeN, 10), 0);
    EXPECT_EQ(IpuiEmc(built), 0x0142u);
    EXPECT_EQ(IpuiSernr(built), 0x12345u);
}

}  // namespace

namespace {

// Independent peers: the ppp package's discovery client and tshark's dissector.
TEST_F(PppoeTest, StandardDiscoveryClientListsOurOffer) {
    std::string out;
    std::atomic<bool> done{false};
    // The discovery client runs in the far end on its own thread. The near side only answers when
    // the test pumps frames itself.
    std::thread client([&] {
        veth_.RunInFar("pppoe-discovery -I " + veth_.farName() + " -S QUAY_SERVICE -U -t 1 -a 3", &out);
        // Atomic, because this thread writes it while the loop below reads it.
        done = true;
    });
    while (!done) {
        // Session payloads are not needed here, so they are freed at once. EthEventWait then waits
        // up to 10 ms for the next frame.
        if (MsgBuf* b = PppoeReceiveFrame(0)) MsgBufFree(b);
        (void)EthEventWait(0, 10);
    }
    client.join();
    EXPECT_NE(out.find("Access-Concentrator: Tarnwick_AC"), std::string::npos) << out;
    EXPECT_NE(out.find("Service-Name: QUAY_SERVICE"), std::string::npos) << out;
}

// A classic pcap file of Ethernet frames.
void WritePcap(const std::string& path, const std::vector<Bytes>& frames) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Global header in host byte order: magic, version 2.4 packed as two 16-bit halves, zero zone
    // and sigfigs, snaplen 65535, link type 1 (Ethernet). Readers detect the byte order from the
    // magic.
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    fwrite(header, sizeof header, 1, f);
    for (const Bytes& frame : frames) {
        // Zero timestamp, then the captured and original lengths, which are equal because every
        // frame is written whole.
        const uint32_t rec[4] = {0, 0, static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size())};
        fwrite(rec, sizeof rec, 1, f);
        fwrite(frame.data(), frame.size(), 1, f);
    }
    fclose(f);
}

TEST_F(PppoeTest, TsharkDissectsEveryDiscoveryFrameWeSendWithoutComplaint) {
    std::vector<Bytes> ours;
    auto keep = [&] {
        for (auto& f : Sent()) ours.push_back(f);
    };
    Receive(wire::Padi(far_, "QUAY_SERVICE", std::string("\x01\x02\x03\x04", 4)));
    keep();
    // A 300-byte Host-Uniq checks that a long echoed tag is still well formed.
    Receive(wire::Padi(far_, "CORDFREE_ECHO", std::string(300, 'h')));
    keep();
    Receive(wire::Padr(near_, far_, "QUAY_SERVICE"));
    keep();
    // Session id 9 is unknown, so the library answers with a PADT.
    Receive(wire::Pppoe(near_, far_, 0x8864, 0, 9, {0x00, 0x01}));
    keep();
    // Our own client-side PADI (no destination, so broadcast) and PADR are collected together by
    // the next keep().
    ASSERT_TRUE(PppoeSendPADI(0, nullptr, "QUAY_SERVICE", reinterpret_cast<const uint8_t*>("ab"), 2));
    ASSERT_TRUE(PppoeSendPADR(0, far_.data(), "QUAY_SERVICE"));
    keep();
    // Closes the connection made by the PADR above and sends its PADT.
    EXPECT_TRUE(PppoeDisconnectReq(0));
    keep();
    ASSERT_EQ(ours.size(), 7u);  // PADO, PADO, PADS, PADT, PADI, PADR, PADT

    std::string file = store_ / "ours.pcap";
    WritePcap(file, ours);
    std::string out;
    // The -V option prints every field, and the pppoed option adds tag types and lengths, so any
    // mismatch shows up as an error.
    ASSERT_EQ(testsupport::RunCommand("tshark -n -r " + file + " -V -o pppoed.show_tags_and_lengths:TRUE", &out), 0)
        << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("[Expert Info (Error"), std::string::npos) << out;
    for (const char* code : {"Active Discovery Offer (PADO)", "Active Discovery Session-confirmation (PADS)",
                             "Active Discovery Terminate (PADT)", "Active Discovery Initiation (PADI)",
                             "Active Discovery Request (PADR)", "AC-Name: Tarnwick_AC", "Service-Name: QUAY_SERVICE"}) {
        EXPECT_NE(out.find(code), std::string::npos) << code << "\n" << out;
    }
}

}  // namespace
