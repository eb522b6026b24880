// The telnet side of the relay: what the user types becomes the network
// virtual terminal's bytes, and the host's bytes become plain data plus the
// answers its option negotiation needs.
//
// Options agreed to: the host may echo (ECHO), either side may suppress
// go-ahead (SGA) and send 8-bit binary (BINARY), and we announce a terminal
// type (TTYPE, "VT100"). Every other option is refused. An option already in
// the requested state is not answered again, so negotiation never loops.
//
// Data rules: 0xFF is doubled on the way out and undoubled on the way in.
// Unless binary mode is on for that direction, a carriage return is sent as
// CR LF when a line feed follows it in the same block and as CR NUL
// otherwise, and an incoming CR NUL arrives as a bare CR. Nothing is held
// back: every byte that can be delivered is delivered at once.
//
//   TelnetCodec codec;
//   std::string data, replies, wire;
//   codec.FromHost(buf, n, &data, &replies);   // data to stdout, replies to the host
//   codec.ToHost(in, m, &wire);                // to the host
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace telnet {

constexpr uint8_t IAC = 255;
constexpr uint8_t DONT = 254;
constexpr uint8_t DO = 253;
constexpr uint8_t WONT = 252;
constexpr uint8_t WILL = 251;
constexpr uint8_t SB = 250;
constexpr uint8_t SE = 240;

constexpr uint8_t OPT_BINARY = 0;
constexpr uint8_t OPT_ECHO = 1;
constexpr uint8_t OPT_SGA = 3;
constexpr uint8_t OPT_TTYPE = 24;

constexpr uint8_t TTYPE_IS = 0;
constexpr uint8_t TTYPE_SEND = 1;

inline constexpr const char* kTerminalType = "VT100";

class TelnetCodec {
  public:
    // Bytes from the host: appends the data to *data and the negotiation
    // answers to *replies. State carries over between calls, so a command
    // split across two reads is understood.
    void FromHost(const uint8_t* in, size_t len, std::string* data, std::string* replies);

    // User bytes for the host, encoded, appended to *out.
    void ToHost(const uint8_t* in, size_t len, std::string* out) const;

    // Whether an option is on for us (we do it) or for the host.
    bool UsEnabled(uint8_t option) const { return us_[option]; }
    bool HostEnabled(uint8_t option) const { return him_[option]; }

  private:
    enum class State { Data, Iac, Will, Wont, Do, Dont, Sb, SbIac, DataCr };

    void Negotiate(uint8_t command, uint8_t option, std::string* replies);
    void Subnegotiation(std::string* replies);

    State state_ = State::Data;
    bool us_[256] = {};
    bool him_[256] = {};
    std::string sb_;  // subnegotiation so far: option, then its bytes
};

}  // namespace telnet
