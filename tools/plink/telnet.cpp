// Telnet option negotiation and data encoding for the relay.
#include "telnet.h"

#include <cstring>

namespace telnet {

namespace {

// Bytes past this length are dropped, but the state machine still waits for IAC SE, so the stream
// stays in step. Subnegotiation reads only the first two bytes.
constexpr size_t kMaxSubnegotiation = 256;  // longer ones are cut; none we answer is long

// Options we agree to perform when the host sends DO; any other gets WONT. ECHO is not here, so DO
// ECHO is refused.
bool WeSupport(uint8_t option) {
    return option == OPT_BINARY || option == OPT_SGA || option == OPT_TTYPE;
}

// Options the host may perform when it sends WILL; any other gets DONT. This includes TTYPE, which
// only we send.
bool HostMaySupport(uint8_t option) {
    return option == OPT_BINARY || option == OPT_ECHO || option == OPT_SGA;
}

void Command(std::string* out, uint8_t command, uint8_t option) {
    out->push_back(static_cast<char>(IAC));
    out->push_back(static_cast<char>(command));
    out->push_back(static_cast<char>(option));
}

}  // namespace

// Answers only a change of state. For example, a first WILL ECHO sets him_[ECHO] and replies DO
// ECHO, while a second WILL ECHO gets no reply. Refusals of unsupported options are sent every
// time and change nothing. WONT or DONT for an option already off is silent.
void TelnetCodec::Negotiate(uint8_t command, uint8_t option, std::string* replies) {
    switch (command) {
        case WILL:
            if (!HostMaySupport(option)) {
                Command(replies, DONT, option);
            } else if (!him_[option]) {
                him_[option] = true;
                Command(replies, DO, option);
            }
            break;
        case WONT:
            if (him_[option]) {
                him_[option] = false;
                Command(replies, DONT, option);
            }
            break;
        case DO:
            if (!WeSupport(option)) {
                Command(replies, WONT, option);
            } else if (!us_[option]) {
                us_[option] = true;
                Command(replies, WILL, option);
            }
            break;
        case DONT:
            if (us_[option]) {
                us_[option] = false;
                Command(replies, WONT, option);
            }
            break;
        default:
            break;
    }
}

// sb_ holds the option byte and then its bytes. Only TTYPE SEND is answered, and only after we
// agreed to TTYPE, with IAC SB TTYPE IS followed by the terminal type and IAC SE. Fewer than two
// bytes are ignored.
void TelnetCodec::Subnegotiation(std::string* replies) {
    if (sb_.size() < 2) return;
    uint8_t option = static_cast<uint8_t>(sb_[0]);
    if (option == OPT_TTYPE && static_cast<uint8_t>(sb_[1]) == TTYPE_SEND && us_[OPT_TTYPE]) {
        replies->push_back(static_cast<char>(IAC));
        replies->push_back(static_cast<char>(SB));
        replies->push_back(static_cast<char>(OPT_TTYPE));
        replies->push_back(static_cast<char>(TTYPE_IS));
        replies->append(kTerminalType);
        replies->push_back(static_cast<char>(IAC));
        replies->push_back(static_cast<char>(SE));
    }
}

// Works byte by byte through a state machine. state_ and sb_ persist across calls, so an IAC
// ending one block and its command starting the next are still read as one command.
void TelnetCodec::FromHost(const uint8_t* in, size_t len, std::string* data, std::string* replies) {
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = in[i];
        switch (state_) {
            // A CR was delivered in non-binary mode. A NUL right after it is swallowed; any other
            // byte falls through and is handled as ordinary data, so CR LF yields both bytes.
            case State::DataCr:
                state_ = State::Data;
                // CR NUL is a bare carriage return; the CR went out already.
                if (c == 0 && !him_[OPT_BINARY]) break;
                [[fallthrough]];
            case State::Data:
                if (c == IAC) {
                    state_ = State::Iac;
                } else {
                    data->push_back(static_cast<char>(c));
                    // Once the host's BINARY is on, CR gets no special tracking and a following
                    // NUL is passed as data.
                    if (c == '\r' && !him_[OPT_BINARY]) state_ = State::DataCr;
                }
                break;
            case State::Iac:
                switch (c) {
                    case IAC:
                        data->push_back(static_cast<char>(IAC));
                        state_ = State::Data;
                        break;
                    case WILL:
                        state_ = State::Will;
                        break;
                    case WONT:
                        state_ = State::Wont;
                        break;
                    case DO:
                        state_ = State::Do;
                        break;
                    case DONT:
                        state_ = State::Dont;
                        break;
                    case SB:
                        sb_.clear();
                        state_ = State::Sb;
                        break;
                    default:  // NOP, DM, GA, AYT, a stray SE, ...: nothing to do
                        state_ = State::Data;
                        break;
                }
                break;
            case State::Will:
            case State::Wont:
            case State::Do:
            case State::Dont: {
                // The pending command is recovered from the state that recorded it, and the
                // current byte is its option.
                uint8_t command = state_ == State::Will   ? WILL
                                  : state_ == State::Wont ? WONT
                                  : state_ == State::Do   ? DO
                                                          : DONT;
                Negotiate(command, c, replies);
                state_ = State::Data;
                break;
            }
            case State::Sb:
                if (c == IAC) {
                    state_ = State::SbIac;
                } else if (sb_.size() < kMaxSubnegotiation) {
                    sb_.push_back(static_cast<char>(c));
                }
                break;
            case State::SbIac:
                if (c == SE) {
                    Subnegotiation(replies);
                    state_ = State::Data;
                } else {
                    // IAC IAC inside is a data 0xFF; anything else is kept too.
                    if (sb_.size() < kMaxSubnegotiation) sb_.push_back(static_cast<char>(c));
                    state_ = State::Sb;
                }
                break;
        }
    }
}

// Keeps no state between calls and looks ahead only within this block. For example, "a\r\nb\r"
// becomes a CR LF b CR NUL. A CR ending one block is sent as CR NUL even if the next block starts
// with LF. Binary mode is our side's (us_), not the host's.
void TelnetCodec::ToHost(const uint8_t* in, size_t len, std::string* out) const {
    const bool binary = us_[OPT_BINARY];
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = in[i];
        if (c == IAC) {
            out->push_back(static_cast<char>(IAC));
            out->push_back(static_cast<char>(IAC));
        } else if (c == '\r' && !binary) {
            out->push_back('\r');
            if (i + 1 < len && in[i + 1] == '\n') {
                out->push_back('\n');
                ++i;
            } else {
                out->push_back('\0');
            }
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
}

}  // namespace telnet
