/*
 * Checks the telnet codec in both directions: bytes from the host are split into plain data and
 * the negotiation replies we owe, and bytes the user types are encoded for the wire. A codec keeps
 * per-option state between calls. The tests therefore feed it one piece at a time, sometimes
 * cutting a sequence anywhere, and expect the same result as one whole buffer. Each case builds a
 * fresh codec unless it checks how earlier negotiation changes later behaviour.
 */
#include "telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace telnet;

// Builds the three-byte sequence of IAC, command and option that both requests and answers use.
std::string Cmd(uint8_t command, uint8_t option) {
    return std::string{static_cast<char>(IAC), static_cast<char>(command), static_cast<char>(option)};
}

// Keeps embedded NUL bytes, which the const char* constructor of std::string would stop at.
std::string S(const char* text, size_t len) {
    return std::string(text, len);
}

struct Result {
    std::string data, replies;
};

// Feeds the host's bytes in the given pieces.
Result Feed(TelnetCodec& codec, const std::vector<std::string>& pieces) {
    Result r;
    for (const std::string& p : pieces)
        codec.FromHost(reinterpret_cast<const uint8_t*>(p.data()), p.size(), &r.data, &r.replies);
    return r;
}

TEST(TelnetCodec, AgreesToWhatItSupportsAndRefusesTheRest) {
    constexpr uint8_t NAWS = 31, LINEMODE = 34, TSPEED = 32, NEW_ENVIRON = 39, AUTH = 37;
    struct Case {
        uint8_t command, option, answer, answerOption;  // answer 0: none
    };
    constexpr Case cases[] = {
        {WILL, OPT_ECHO, DO, OPT_ECHO},  // the host echoes what we type
        {WILL, OPT_SGA, DO, OPT_SGA},
        {WILL, OPT_BINARY, DO, OPT_BINARY},
        {WILL, AUTH, DONT, AUTH},
        {WILL, OPT_TTYPE, DONT, OPT_TTYPE},  // only we send a terminal type
        {DO, OPT_TTYPE, WILL, OPT_TTYPE},
        {DO, OPT_SGA, WILL, OPT_SGA},
        {DO, OPT_BINARY, WILL, OPT_BINARY},
        {DO, OPT_ECHO, WONT, OPT_ECHO},  // we never echo: the terminal's side does
        {DO, NAWS, WONT, NAWS},
        {DO, LINEMODE, WONT, LINEMODE},
        {DO, TSPEED, WONT, TSPEED},
        {DO, NEW_ENVIRON, WONT, NEW_ENVIRON},
        {DO, 200, WONT, 200},
        {WONT, OPT_ECHO, 0, 0},  // already off: no answer
        {DONT, OPT_TTYPE, 0, 0},
    };
    // Each case gets its own codec, so an agreement from an earlier case cannot suppress or change
    // the answer.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.command} << " " << int{c.option});
        TelnetCodec codec;
        Result r = Feed(codec, {Cmd(c.command, c.option)});
        EXPECT_EQ(r.replies, c.answer == 0 ? "" : Cmd(c.answer, c.answerOption));
        // Negotiation bytes never reach the data stream.
        EXPECT_EQ(r.data, "");
    }
}

TEST(TelnetCodec, AnOptionInTheRequestedStateIsNotAnsweredAgain) {
    TelnetCodec codec;
    // The repeats find the option already in the requested state, so only the first of each pair
    // is answered; this keeps two peers from answering each other forever.
    Result r = Feed(codec, {Cmd(WILL, OPT_ECHO), Cmd(WILL, OPT_ECHO), Cmd(DO, OPT_SGA), Cmd(DO, OPT_SGA)});
    EXPECT_EQ(r.replies, Cmd(DO, OPT_ECHO) + Cmd(WILL, OPT_SGA));
    EXPECT_TRUE(codec.HostEnabled(OPT_ECHO));
    // The same codec turns the options off again and answers each once; HostEnabled follows the
    // host's side and UsEnabled follows ours.
    r = Feed(codec, {Cmd(WONT, OPT_ECHO), Cmd(WONT, OPT_ECHO), Cmd(DONT, OPT_SGA), Cmd(DONT, OPT_SGA)});
    EXPECT_EQ(r.replies, Cmd(DONT, OPT_ECHO) + Cmd(WONT, OPT_SGA));
    EXPECT_FALSE(codec.HostEnabled(OPT_ECHO));
    EXPECT_FALSE(codec.UsEnabled(OPT_SGA));
}

TEST(TelnetCodec, TerminalTypeIsSentOnlyOnceAgreed) {
    const std::string send = S("\xFF\xFA\x18\x01\xFF\xF0", 6);
    TelnetCodec codec;
    // The request sent before DO is dropped without leaving any state, as the next feed on the
    // same codec shows.
    EXPECT_EQ(Feed(codec, {send}).replies, "") << "not agreed yet";
    Result r = Feed(codec, {Cmd(DO, OPT_TTYPE), send});
    // One call gives both the agreement and the terminal type answer, in that order.
    EXPECT_EQ(r.replies, Cmd(WILL, OPT_TTYPE) + S("\xFF\xFA\x18\x00", 4) + "VT100" + S("\xFF\xF0", 2));
    EXPECT_EQ(r.data, "");
    // Split anywhere, it is the same request.
    TelnetCodec split;
    Feed(split, {Cmd(DO, OPT_TTYPE)});
    // The request arrives in four pieces, one cut right after the escape byte, so the codec must
    // hold a partial subnegotiation between calls.
    Result s = Feed(split, {S("\xFF\xFA", 2), S("\x18", 1), S("\x01\xFF", 2), S("\xF0", 1)});
    EXPECT_EQ(s.replies, S("\xFF\xFA\x18\x00", 4) + "VT100" + S("\xFF\xF0", 2));
}

TEST(TelnetCodec, HostDataIsUndoubledAndCrNulBecomesCr) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string data;
    };
    const Case cases[] = {
        {"doubled 0xFF",
         {S("a\xFF\xFF"
            "b",
            4)},
         S("a\xFF"
           "b",
           3)},
        {"doubled 0xFF split",
         {S("a\xFF", 2), S("\xFF"
                           "b",
                           2)},
         S("a\xFF"
           "b",
           3)},
        {"CR NUL", {S("x\r\0y", 4)}, "x\ry"},
        {"CR NUL split", {"x\r", S("\0y", 2)}, "x\ry"},
        {"CR LF kept", {"x\r\ny"}, "x\r\ny"},
        {"NUL alone kept", {S("x\0y", 3)}, S("x\0y", 3)},
        {"commands vanish",
         {S("a\xFF\xF1"
            "b\xFF\xF9"
            "c",
            7)},
         "abc"},  // NOP, GA
        {"subnegotiation vanishes",
         {S("a\xFF\xFA\x1F\x00\x50\xFF\xF0"
            "b",
            9)},
         "ab"},
        {"all other bytes pass", {S("\x01\x7F\x80\xFE", 4)}, S("\x01\x7F\x80\xFE", 4)},
        {"partial line at once", {"login: "}, "login: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetCodec codec;
        // A new codec per case: binary mode, which changes how CR NUL is read, is off in all of
        // them.
        Result r = Feed(codec, c.pieces);
        EXPECT_EQ(r.data, c.data);
        EXPECT_EQ(r.replies, "");
    }
    // In binary mode a CR NUL is two data bytes.
    TelnetCodec binary;
    // The host's binary offer is accepted first; its reply is not checked here, only that the CR
    // NUL that follows passes through whole.
    Result r = Feed(binary, {Cmd(WILL, OPT_BINARY), S("x\r\0y", 4)});
    EXPECT_EQ(r.data, S("x\r\0y", 4));
}

TEST(TelnetCodec, UserBytesAreEncodedForTheNetworkTerminal) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // A lone CR gets a NUL after it, while CR LF stays as it is; in CR CR LF only the first CR,
    // followed by another CR, is padded. A CR that ends the input is padded at once, so the
    // encoder does not wait for the next call to see what follows.
    const Case cases[] = {
        {"0xFF doubled",
         S("a\xFF"
           "b",
           3),
         S("a\xFF\xFF"
           "b",
           4)},
        {"CR alone", "a\rb", S("a\r\0b", 4)},
        {"CR at the end", "a\r", S("a\r\0", 3)},
        {"CR LF", "a\r\nb", "a\r\nb"},
        {"LF alone", "a\nb", "a\nb"},
        {"CR CR LF", "\r\r\n", S("\r\0\r\n", 4)},
        {"other bytes", S("\x00\x7F\x80\xFE", 4), S("\x00\x7F\x80\xFE", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetCodec codec;
        std::string out;
        codec.ToHost(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), &out);
        EXPECT_EQ(out, c.out);
    }
    // Once we send binary, CR goes unchanged; 0xFF is still doubled.
    TelnetCodec binary;
    // DO BINARY turns on our sending side, and that is what drops the CR padding; 0xFF keeps its
    // doubling because it starts a command in every mode.
    Feed(binary, {Cmd(DO, OPT_BINARY)});
    std::string out;
    const std::string in = S("a\r\xFF", 3);
    binary.ToHost(reinterpret_cast<const uint8_t*>(in.data()), in.size(), &out);
    EXPECT_EQ(out, S("a\r\xFF\xFF", 4));
}

}  // namespace
