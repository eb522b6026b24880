// Console modes of standard input: the counterpart of SetConsoleMode(0).
//
// A console program that relays bytes (the serial bridge, the telnet relay)
// wants every key as it is typed: no line editing, no echo, and with
// `passSignalKeys` no signal keys either (Ctrl-C then reaches the other
// side as a byte). When standard input is a terminal, RawConsoleInput puts
// it into that mode and restores the old mode when it goes, and also when
// the program is ended by SIGTERM, SIGHUP, SIGINT or SIGQUIT. When standard
// input is a pipe or a file nothing changes.
//
//   plat::RawConsoleInput console(true);
//   ... relay ...
#pragma once

namespace plat {

class RawConsoleInput {
  public:
    explicit RawConsoleInput(bool passSignalKeys);
    ~RawConsoleInput();
    RawConsoleInput(const RawConsoleInput&) = delete;
    RawConsoleInput& operator=(const RawConsoleInput&) = delete;

    // True when standard input is a terminal now in raw mode.
    bool active() const { return active_; }

  private:
    bool active_ = false;
};

}  // namespace plat
