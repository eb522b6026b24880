// The link layer: exact frames for its main paths, and two instances, one in
// each role, on a simulated link that loses and duplicates frames.
#include "lap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "eth.h"
#include "library_state.h"
#include "pppoe.h"
#include "timer.h"

namespace {

using namespace radiolan;
using Bytes = std::vector<uint8_t>;

// What the layer above a link sees: delivered data, indications, and the
// number of free receive buffers it reports.
struct Upper {
    LayerInstance layer{};
    std::string delivered;
    int connects = 0;
    int windowIndications = 0;
    int freeBuffers = 48;

    static RxResult DataInd(LayerInstance* self, MsgBuf* b) {
        auto* u = reinterpret_cast<Upper*>(self);
        u->delivered.append(reinterpret_cast<const char*>(MsgBufData(b)), b->length);
        MsgBufFree(b);
        return RxResult::Accepted;
    }
    static void ControlInd(LayerInstance* self, uint16_t code, void*) {
        auto* u = reinterpret_cast<Upper*>(self);
        if (code == CONNECT_IND) ++u->connects;
        if (code == LAP_TX_WINDOW_IND) ++u->windowIndications;
    }
    static int FreeReceiveBuffers(LayerInstance* self) { return reinterpret_cast<Upper*>(self)->freeBuffers; }
    static constexpr LayerOps kOps = {nullptr, nullptr, nullptr,    nullptr,           DataInd,
                                      nullptr, nullptr, ControlInd, FreeReceiveBuffers};
    Upper() { layer.ops = &kOps; }
};

// Frames that left on a virtual adapter: their session payloads.
struct Wire {
    std::deque<Bytes> frames;
    static int Send(void* ctx, const uint8_t* frame, int length) {
        static_cast<Wire*>(ctx)->frames.emplace_back(frame + kPppoeHeader, frame + length);
        return length;
    }
};

std::vector<Bytes> Just(Bytes frame) {
    return {std::move(frame)};
}

const uint8_t kMacA[6] = {0x02, 0, 0, 0, 0, 0x0A};
const uint8_t kMacB[6] = {0x02, 0, 0, 0, 0, 0x0B};

// Two virtual adapters and a session on each: session 0 on adapter 0 leads
// to B, session 1 on adapter 1 leads to A.
class LapTest : public testsupport::LibraryState {
  protected:
    void SetUp() override {
        LibraryState::SetUp();
        EthOpenVirtual("simA", kMacA, Wire::Send, &toB_);
        EthOpenVirtual("simB", kMacB, Wire::Send, &toA_);
        PppoeSessionCreate(kMacB, 1)->adapter = 0;
        PppoeSessionCreate(kMacA, 2)->adapter = 1;
    }
    void TearDown() override {
        for (LapLink* l : links_) LapDestroy(l);
        LibraryState::TearDown();
    }

    LapLink* Make(uint32_t role, uint32_t port, Upper* upper) {
        LapLink* l = LapCreate(role, port);
        l->layer.upper = &upper->layer;
        links_.push_back(l);
        SchedulerAdvance(0);  // the task's start
        return l;
    }
    // A frame (without the link byte) arriving on a link.
    RxResult Feed(LapLink* l, const Bytes& frame, uint32_t session = 0) {
        MsgBuf* b = MsgBufNew(static_cast<uint16_t>(frame.size()));
        memcpy(MsgBufData(b), frame.data(), frame.size());
        b->session = session;
        return LapReceive(l, b);
    }
    TxResult Send(LapLink* l, const std::string& data) {
        MsgBuf* b = MsgBufNew(static_cast<uint16_t>(kLapHeadroom + data.size()));
        (void)MsgBufReserveHead(b, kLapHeadroom);
        memcpy(MsgBufData(b), data.data(), data.size());
        return LapSendData(l, b);
    }
    // Everything link A sent since the last call.
    std::vector<Bytes> SentByA() {
        std::vector<Bytes> out(toB_.frames.begin(), toB_.frames.end());
        toB_.frames.clear();
        return out;
    }
    void Advance(int ms) {
        for (int i = 0; i < ms; ++i) SchedulerAdvance(1);
    }
    // The concentrator on session 0, established by the module's RR.
    LapLink* Established(Upper* up) {
        LapLink* a = Make(0, 0, up);
        LapControl(a, LAP_ESTABLISH_REQ, nullptr);
        EXPECT_EQ(Feed(a, {0x03, 0x03, 0x01}), RxResult::Accepted);
        SentByA();
        return a;
    }

    Wire toB_, toA_;
    std::vector<LapLink*> links_;
};

TEST_F(LapTest, ConcentratorEstablishesWithTheNewLinkFlag) {
    Upper up;
    LapLink* a = Make(0, 0, &up);
    LapControl(a, LAP_ESTABLISH_REQ, nullptr);
    EXPECT_EQ(SentByA(), Just({0x00, 0x83, 0x01, 0x00}));
    Advance(500);  // no answer: the same frame again, every 500 ms
    EXPECT_EQ(SentByA(), Just({0x00, 0x83, 0x01, 0x00}));
    EXPECT_EQ(up.connects, 0);

    EXPECT_EQ(Feed(a, {0x03, 0x03, 0x01}), RxResult::Accepted);  // RR response, F = 1, N(R) = 1
    EXPECT_EQ(up.connects, 1);
    EXPECT_EQ(a->flags & kLapNotEstablished, 0);
    EXPECT_EQ(a->vs, 1);
    Advance(2000);
    EXPECT_TRUE(SentByA().empty()) << "nothing outstanding: T200 stopped";
}

TEST_F(LapTest, ClientAnswersTheEstablishmentAndIsEstablished) {
    Upper up;
    LapLink* b = Make(1, 0, &up);
    EXPECT_EQ(Feed(b, {0x83, 0x01, 0x00}), RxResult::Accepted);  // I command, P = 1, NLF, from the concentrator
    EXPECT_EQ(SentByA(), Just({0x00, 0x03, 0x03, 0x01}));
    EXPECT_EQ(up.connects, 1);
    EXPECT_EQ(b->vr, 1);
    // A repeat (the RR got lost) is answered again and changes nothing.
    EXPECT_EQ(Feed(b, {0x83, 0x01, 0x00}), RxResult::Accepted);
    EXPECT_EQ(SentByA(), Just({0x00, 0x03, 0x03, 0x01}));
    EXPECT_EQ(up.connects, 1);
}

TEST_F(LapTest, WindowOfFourThenRefusal) {
    Upper up;
    LapLink* a = Established(&up);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(Send(a, "d" + std::to_string(i)), TxResult::Sent);
    EXPECT_EQ(Send(a, "d5"), TxResult::Refused);
    auto sent = SentByA();
    ASSERT_EQ(sent.size(), 4u);
    for (int i = 1; i <= 4; ++i) {
        Bytes expected = {0x00, 0x03, 0x00, static_cast<uint8_t>(i << 1), 'd', static_cast<uint8_t>('0' + i)};
        EXPECT_EQ(sent[static_cast<size_t>(i - 1)], expected) << "N(S) " << i;
    }
    EXPECT_EQ(Feed(a, {0x03, 0x06, 0x01}), RxResult::Accepted);  // RR acknowledging 1 and 2 (N(R) = 3)
    EXPECT_EQ(a->va, 3);
    EXPECT_EQ(Send(a, "d5"), TxResult::Sent);
}

TEST_F(LapTest, SequenceErrorsDrawOneRejectThenReceiverReady) {
    Upper up;
    LapLink* a = Established(&up);
    EXPECT_EQ(Feed(a, {0x01, 0x02, 0x04, 'x'}), RxResult::OutOfSequence);  // N(S) 2, V(R) 0
    EXPECT_EQ(SentByA(), Just({0x00, 0x01, 0x00, 0x09}));
    EXPECT_EQ(Feed(a, {0x01, 0x02, 0x06, 'y'}), RxResult::OutOfSequence);
    EXPECT_EQ(SentByA(), Just({0x00, 0x01, 0x00, 0x01}));
    EXPECT_EQ(Feed(a, {0x01, 0x02, 0x00, 'a'}), RxResult::Accepted);  // the missing one
    EXPECT_EQ(up.delivered, "a");
    EXPECT_EQ(a->flags & kLapReject, 0);
    // The same frame again is dropped without a word.
    EXPECT_EQ(Feed(a, {0x01, 0x02, 0x00, 'a'}), RxResult::OutOfSequence);
    EXPECT_EQ(up.delivered, "a");
    Advance(99);
    EXPECT_TRUE(SentByA().empty());
    Advance(1);  // the delayed acknowledgement
    EXPECT_EQ(SentByA(), Just({0x00, 0x01, 0x02, 0x01}));
}

TEST_F(LapTest, FifthDeferredAcknowledgementGoesAtOnce) {
    Upper up;
    LapLink* a = Established(&up);
    for (uint8_t i = 0; i < 4; ++i)
        EXPECT_EQ(Feed(a, {0x01, 0x02, static_cast<uint8_t>(i << 1), 'z'}), RxResult::Accepted);
    EXPECT_TRUE(SentByA().empty());
    EXPECT_EQ(Feed(a, {0x01, 0x02, 0x08, 'z'}), RxResult::Accepted);
    EXPECT_EQ(SentByA(), Just({0x00, 0x01, 0x0A, 0x01}));  // RR, N(R) = 5
}

TEST_F(LapTest, BusyReceiverSendsRnrAndReadyEndsIt) {
    Upper up;
    LapLink* a = Established(&up);
    up.freeBuffers = 5;
    EXPECT_EQ(Feed(a, {0x01, 0x02, 0x00, 'q'}), RxResult::Accepted);
    EXPECT_EQ(up.delivered, "q");
    EXPECT_EQ(SentByA(), Just({0x00, 0x01, 0x02, 0x05}));  // RNR, N(R) = 1
    EXPECT_NE(a->flags & kLapOwnBusy, 0);
    up.freeBuffers = 0;  // no room at all: the frame is refused and V(R) stays
    EXPECT_EQ(Feed(a, {0x01, 0x02, 0x02, 'r'}), RxResult::Accepted);
    EXPECT_EQ(up.delivered, "q");
    EXPECT_EQ(a->vr, 1);
    EXPECT_EQ(SentByA(), Just({0x00, 0x01, 0x02, 0x05}));
    up.freeBuffers = 48;
    LapControl(a, LAP_RX_READY_REQ, nullptr);
    EXPECT_EQ(SentByA(), Just({0x00, 0x01, 0x02, 0x01}));
    EXPECT_EQ(a->flags & kLapOwnBusy, 0);
}

TEST_F(LapTest, AcknowledgementOutsideTheWindowChangesNothing) {
    Upper up;
    LapLink* a = Established(&up);
    ASSERT_EQ(Send(a, "x"), TxResult::Sent);  // V(A) 1, V(S) 2
    SentByA();
    // Just past either end of V(A) .. V(S), and far out.
    const uint8_t outside[] = {3, 0, 5, 127, 64};
    for (uint8_t nr : outside) {
        SCOPED_TRACE(static_cast<int>(nr));
        EXPECT_EQ(Feed(a, {0x03, static_cast<uint8_t>(nr << 1), 0x01}), RxResult::BadNr);
        EXPECT_EQ(a->va, 1);
        EXPECT_EQ(PtrRingCount(a->window), 1) << "an invalid N(R) releases nothing";
    }
    EXPECT_EQ(Feed(a, {0x01, 0x0A, 0x00, 'i'}), RxResult::BadNr) << "an I-frame with a bad N(R)";
    EXPECT_TRUE(up.delivered.empty());
    EXPECT_EQ(Feed(a, {0x03, 0x00}), RxResult::NotParseable);
    EXPECT_EQ(Feed(a, {0x03, 0x00, 0x03}), RxResult::NotParseable);
    EXPECT_EQ(Feed(a, {0x03, 0x00, 0x3F}), RxResult::Ignored) << "unnumbered";
    EXPECT_EQ(Feed(a, {0x03, 0x04, 0x01}), RxResult::Accepted) << "N(R) = V(S) acknowledges the frame";
    EXPECT_EQ(a->va, 2);
    EXPECT_EQ(PtrRingCount(a->window), 0);
}

// The C/R bit tells commands from responses: from the client it is 0 on a
// command and 1 on a response. A poll is answered only when it is a command,
// and information is taken only from an I-frame command.
TEST_F(LapTest, WrongCommandResponseBitIsNotTakenForACommand) {
    struct Case {
        const char* what;
        Bytes frame;
        std::vector<Bytes> answer;
        std::string delivered;
    };
    const Case cases[] = {
        {"RR command, P = 1: a poll", {0x01, 0x03, 0x01}, Just({0x00, 0x01, 0x01, 0x01}), ""},
        {"RR response, F = 1: no poll", {0x03, 0x03, 0x01}, {}, ""},
        {"I command", {0x01, 0x02, 0x00, 'r'}, {}, "r"},
        {"I-frame marked a response", {0x03, 0x02, 0x00, 'r'}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Upper up;
        LapLink* a = Established(&up);
        EXPECT_EQ(Feed(a, c.frame), RxResult::Accepted);
        EXPECT_EQ(SentByA(), c.answer);
        EXPECT_EQ(up.delivered, c.delivered);
    }
}

// A bad N(R) releases nothing: the window keeps its frame, which a later
// reject or poll sends again.
TEST_F(LapTest, BadAcknowledgementLeavesTheWindowHoldingItsFrame) {
    Upper up;
    LapLink* a = Established(&up);
    ASSERT_EQ(Send(a, "x"), TxResult::Sent);
    const Bytes sentX = {0x00, 0x03, 0x00, 0x02, 'x'};  // N(S) 1
    EXPECT_EQ(SentByA(), Just(sentX));
    EXPECT_EQ(Feed(a, {0x03, 0x08, 0x09}), RxResult::BadNr) << "REJ, N(R) 4";
    EXPECT_EQ(PtrRingCount(a->window), 1);
    EXPECT_TRUE(SentByA().empty()) << "nothing is sent again for a bad N(R)";
    EXPECT_EQ(Feed(a, {0x03, 0x02, 0x09}), RxResult::Accepted) << "REJ, N(R) 1";
    EXPECT_EQ(SentByA(), Just(sentX)) << "the held frame, unchanged";
    EXPECT_EQ(PtrRingCount(a->window), 1);
    EXPECT_EQ(Feed(a, {0x03, 0x04, 0x01}), RxResult::Accepted) << "RR, N(R) 2";
    EXPECT_EQ(PtrRingCount(a->window), 0);
}

TEST_F(LapTest, LeavingTheBusyStateWithARejectPendingSendsReject) {
    Upper up;
    LapLink* a = Established(&up);
    up.freeBuffers = 5;
    EXPECT_EQ(Feed(a, {0x01, 0x02, 0x00, 'q'}), RxResult::Accepted);  // accepted, but busy now
    EXPECT_EQ(SentByA(), Just({0x00, 0x01, 0x02, 0x05}));
    EXPECT_EQ(Feed(a, {0x01, 0x02, 0x04, 's'}), RxResult::OutOfSequence);  // N(S) 2: frame 1 is missing
    EXPECT_EQ(SentByA(), Just({0x00, 0x01, 0x02, 0x05})) << "busy: RNR, and the reject waits";
    EXPECT_NE(a->flags & kLapReject, 0);
    up.freeBuffers = 48;
    LapControl(a, LAP_RX_READY_REQ, nullptr);
    EXPECT_EQ(SentByA(), Just({0x00, 0x01, 0x02, 0x09})) << "REJ asks for frame 1 at once";
}

TEST_F(LapTest, UnacknowledgedDataPollsEvery500Ms) {
    Upper up;
    LapLink* a = Established(&up);
    ASSERT_EQ(Send(a, "p"), TxResult::Sent);
    SentByA();
    for (int round = 0; round < 3; ++round) {
        Advance(499);
        EXPECT_TRUE(SentByA().empty());
        Advance(1);
        EXPECT_EQ(SentByA(), Just({0x00, 0x03, 0x01, 0x01})) << "RR command, P = 1";
    }
    // The answer with F = 1 asks for the frame again.
    EXPECT_EQ(Feed(a, {0x03, 0x03, 0x01}), RxResult::Accepted);
    EXPECT_EQ(SentByA(), Just({0x00, 0x03, 0x00, 0x02, 'p'}));
}

TEST_F(LapTest, SavedStateFramesAreRetransmittedAndAcknowledgedBeforeTheLinkCounts) {
    Upper up;
    LapLink* a = Make(0, 0, &up);
    const uint8_t ipui[10] = {0, 0x28, 0, 0x14, 0x23, 0x44, 0x55, 0, 0, 0};
    Bytes block = {0, 17};
    block.insert(block.end(), ipui, ipui + 10);
    Bytes tail = {7 /*call*/, 0 /*V(R)*/, 3 /*V(S)*/, 1 /*V(A)*/, 2 /*frames*/, 5,    0x03, 0x00,
                  0x02,       'a',        'b',        4,          0x03,         0x00, 0x04, 'c'};
    block.insert(block.end(), tail.begin(), tail.end());
    block[0] = static_cast<uint8_t>(block.size());
    LapControl(a, LAP_STATE_SET_REQ, block.data());
    LapControl(a, LAP_ESTABLISH_REQ, nullptr);
    EXPECT_EQ(SentByA(), Just({0x00, 0x03, 0x01, 0x00})) << "no New Link Flag, N(S) = V(A) - 1";
    EXPECT_EQ(Feed(a, {0x03, 0x00, 0x01}), RxResult::Ignored) << "while resuming only RR F = 1 counts";

    EXPECT_EQ(Feed(a, {0x03, 0x03, 0x01}), RxResult::Accepted);
    auto sent = SentByA();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (Bytes{0x00, 0x03, 0x00, 0x02, 'a', 'b'}));
    EXPECT_EQ(sent[1], (Bytes{0x00, 0x03, 0x00, 0x04, 'c'}));
    EXPECT_EQ(up.connects, 0) << "not before the restored frames are acknowledged";
    EXPECT_EQ(Send(a, "new"), TxResult::Refused);

    EXPECT_EQ(Feed(a, {0x03, 0x06, 0x01}), RxResult::Accepted);  // RR, N(R) = 3
    EXPECT_EQ(up.connects, 1);
    EXPECT_EQ(a->va, 3);
    EXPECT_EQ(a->vs, 3);
    EXPECT_EQ(Send(a, "new"), TxResult::Sent);
    EXPECT_EQ(SentByA(), Just({0x00, 0x03, 0x00, 0x06, 'n', 'e', 'w'}));
}

TEST_F(LapTest, SavedStateIsTheLinksOwnCopyOnceHandedOver) {
    Upper up;
    LapLink* a = Make(0, 0, &up);
    const Bytes image = {0, 17, 0, 0, 0,    0,    0,    0,   0,   0, 0,    0,    7,    0,
                         3, 1,  2, 5, 0x03, 0x00, 0x02, 'a', 'b', 4, 0x03, 0x00, 0x04, 'c'};
    auto block = std::make_unique<uint8_t[]>(image.size());
    memcpy(block.get(), image.data(), image.size());
    block[0] = static_cast<uint8_t>(image.size());
    LapControl(a, LAP_STATE_SET_REQ, block.get());
    memset(block.get(), 0xEE, image.size());  // the caller's block is gone after the call
    block.reset();
    LapControl(a, LAP_ESTABLISH_REQ, nullptr);
    EXPECT_EQ(SentByA(), Just({0x00, 0x03, 0x01, 0x00}));
    EXPECT_EQ(Feed(a, {0x03, 0x03, 0x01}), RxResult::Accepted);  // resumed: the restored frames go again
    EXPECT_EQ(SentByA().size(), 2u);

    // The module resumes as well (I command, P = 1, no NLF): the window is
    // restored once more from the saved state, long after the call returned.
    EXPECT_EQ(Feed(a, {0x01, 0x03, 0x00}), RxResult::Accepted);
    auto sent = SentByA();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (Bytes{0x00, 0x01, 0x01, 0x01})) << "RR response, F = 1";
    EXPECT_EQ(sent[1], (Bytes{0x00, 0x03, 0x00, 0x02, 'a', 'b'}));
    EXPECT_EQ(sent[2], (Bytes{0x00, 0x03, 0x00, 0x04, 'c'}));
}

TEST_F(LapTest, ClientResumeRecoversWhenARestoredFrameIsLost) {
    Upper up;
    LapLink* b = Make(1, 0, &up);  // client on session 0
    // Saved state: V(R) 0, V(S) 2, V(A) 1 and the unacknowledged frame N(S) 1.
    Bytes block = {0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 /*call*/, 0, 2, 1, 1, 4, 0x01, 0x00, 0x02, 'x'};
    block[0] = static_cast<uint8_t>(block.size());
    LapControl(b, LAP_STATE_SET_REQ, block.data());
    EXPECT_EQ(Feed(b, {0x03, 0x01, 0x00}), RxResult::Accepted);  // the concentrator resumes: I command, P = 1, no NLF
    auto sent = SentByA();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (Bytes{0x00, 0x03, 0x01, 0x01})) << "RR response, F = 1";
    EXPECT_EQ(sent[1], (Bytes{0x00, 0x01, 0x00, 0x02, 'x'})) << "the restored frame again";
    EXPECT_EQ(up.connects, 0);

    // That frame is lost. T200 polls the concentrator, whose answer asks for it again.
    Advance(499);
    EXPECT_TRUE(SentByA().empty());
    Advance(1);
    EXPECT_EQ(SentByA(), Just({0x00, 0x01, 0x01, 0x01})) << "RR command, P = 1";
    EXPECT_EQ(Feed(b, {0x01, 0x03, 0x01}), RxResult::Accepted);  // RR response, F = 1, N(R) = 1
    EXPECT_EQ(SentByA(), Just({0x00, 0x01, 0x00, 0x02, 'x'}));
    EXPECT_EQ(Feed(b, {0x01, 0x04, 0x01}), RxResult::Accepted);  // acknowledged: N(R) = 2
    EXPECT_EQ(up.connects, 1) << "the link counts as established now";
    EXPECT_EQ(b->flags & (kLapNotEstablished | kLapResuming), 0);
    EXPECT_EQ(Send(b, "y"), TxResult::Sent);
    EXPECT_EQ(SentByA(), Just({0x00, 0x01, 0x00, 0x04, 'y'}));
}

// --- Two links on a lossy wire ---------------------------------------------------------

struct LossyCase {
    uint32_t seed;
    double loss, duplicate;
    int chunks;
};

// How a failing case prints: its values, not the record's bytes.
void PrintTo(const LossyCase& c, std::ostream* os) {
    *os << "seed " << c.seed << ", loss " << c.loss << ", duplicates " << c.duplicate << ", " << c.chunks << " chunks";
}

// Test names: Seeds/LapLossyLink.EveryByte.../seed2_loss10_dup5.
std::string LossyName(const testing::TestParamInfo<LossyCase>& info) {
    const LossyCase& c = info.param;
    return "seed" + std::to_string(c.seed) + "_loss" + std::to_string(static_cast<int>(c.loss * 100 + 0.5)) + "_dup" +
           std::to_string(static_cast<int>(c.duplicate * 100 + 0.5));
}

class LapLossyLink : public LapTest, public testing::WithParamInterface<LossyCase> {};

TEST_P(LapLossyLink, EveryByteArrivesOnceAndInOrderBothWays) {
    const LossyCase c = GetParam();
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<double> coin(0, 1);
    Upper upA, upB;
    LapLink* a = Make(0, 0, &upA);  // concentrator on session 0
    LapLink* b = Make(1, 1, &upB);  // client on session 1

    // The data each side sends: chunks of 1 to 240 bytes.
    auto makeStream = [&](char base) {
        std::vector<std::string> chunks;
        for (int i = 0; i < c.chunks; ++i) {
            std::string s(1 + rng() % 240, '\0');
            for (char& ch : s) ch = static_cast<char>(static_cast<unsigned long>(base) + rng() % 26);
            chunks.push_back(s);
        }
        return chunks;
    };
    auto streamA = makeStream('a'), streamB = makeStream('A');
    size_t nextA = 0, nextB = 0;
    std::string wantA, wantB;
    for (auto& s : streamA) wantA += s;
    for (auto& s : streamB) wantB += s;

    // Frames cross with loss and duplication.
    auto carry = [&](Wire& wire, LapLink* to, uint32_t session) {
        while (!wire.frames.empty()) {
            Bytes f = wire.frames.front();
            wire.frames.pop_front();
            if (coin(rng) < c.loss) continue;
            int copies = coin(rng) < c.duplicate ? 2 : 1;
            for (int k = 0; k < copies; ++k) (void)Feed(to, Bytes(f.begin() + 1, f.end()), session);  // drops expected
        }
    };
    LapControl(a, LAP_ESTABLISH_REQ, nullptr);
    int ms = 0;
    for (; ms < 3600 * 1000; ++ms) {
        carry(toB_, b, 1);
        carry(toA_, a, 0);
        while (nextA < streamA.size() && Send(a, streamA[nextA]) == TxResult::Sent) ++nextA;
        while (nextB < streamB.size() && Send(b, streamB[nextB]) == TxResult::Sent) ++nextB;
        SchedulerAdvance(1);
        if (upB.delivered.size() == wantA.size() && upA.delivered.size() == wantB.size() &&
            PtrRingCount(a->window) == 0 && PtrRingCount(b->window) == 0)
            break;
    }
    EXPECT_EQ(upB.delivered, wantA) << "concentrator to client";
    EXPECT_EQ(upA.delivered, wantB) << "client to concentrator";
    EXPECT_EQ(upA.connects, 1);
    EXPECT_EQ(upB.connects, 1);
    RecordProperty("virtual_ms", ms);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LapLossyLink,
                         testing::Values(LossyCase{1, 0.0, 0.0, 3000}, LossyCase{2, 0.1, 0.05, 2000},
                                         LossyCase{3, 0.2, 0.1, 1500}, LossyCase{4, 0.05, 0.2, 1500},
                                         LossyCase{5, 0.3, 0.0, 800}),
                         LossyName);

}  // namespace
