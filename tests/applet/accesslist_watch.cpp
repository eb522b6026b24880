// Watches the access list as the protocol library would meet it at a PADI:
// takes consistent snapshots of the key, one after another, until its
// standard input closes, then takes one more and prints every distinct
// state in the order seen, one per line:
//   missing
//   white=W active=A listed=L known=K
// It prints "ready" once the first snapshot is taken.
//
//   accesslist_watch KEY
// watches the string values of another key (a profile, as a session thread
// meets it) instead: each state is "name=text;" per value, in store order.
//
// A snapshot holds the store's write lock while it reads, so that it sees
// one committed state; it never waits for the lock but tries again at once,
// so it also gets in between two writes that follow each other closely.
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "misc.h"
#include "platform/registry.h"

namespace {

const char* g_key = nullptr;

std::string ValuesSnapshot() {
    plat::RegTransaction tx;
    if (tx.Begin() != 0) return "";
    applet::RegKey key;
    if (key.Open(g_key, plat::KEY_READ) != 0) return "missing";
    std::string state;
    char name[256];
    for (uint32_t i = 0;; ++i) {
        uint32_t nameSize = sizeof name;
        if (plat::RegEnumValue(key.get(), i, name, &nameSize, nullptr, nullptr, nullptr) != 0) break;
        state += std::string(name) + "=" + applet::ReadText(key.get(), name) + ";";
    }
    tx.Rollback();
    return state.empty() ? "empty" : state;
}

std::string Snapshot() {
    if (g_key != nullptr) return ValuesSnapshot();
    plat::RegTransaction tx;
    if (tx.Begin() != 0) return "";  // busy: no snapshot this time
    applet::RegKey key;
    if (key.Open(applet::kAccessListKey, plat::KEY_READ) != 0) return "missing";
    uint32_t white = 0, active = 0, listed = 0, known = 0;
    (void)applet::ReadDword(key.get(), "IsWhiteList", &white);
    (void)applet::ReadDword(key.get(), "ActiveEntries", &active);
    char name[256];
    for (uint32_t i = 0;; ++i) {
        uint32_t nameSize = sizeof name, type = 0, value = 0, size = sizeof value;
        if (plat::RegEnumValue(key.get(), i, name, &nameSize, &type, &value, &size) != 0) break;
        if (std::string(name) == "IsWhiteList" || std::string(name) == "ActiveEntries") continue;
        ++(value != 0 ? listed : known);
    }
    tx.Rollback();
    char line[96];
    snprintf(line, sizeof line, "white=%u active=%u listed=%u known=%u", white, active, listed, known);
    return line;
}

bool InputClosed() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return read(STDIN_FILENO, &c, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_key = argv[1];
    plat::RegSetThreadWriteTimeout(0);
    std::vector<std::string> states;
    auto note = [&](const std::string& s) {
        if (!s.empty() && (states.empty() || states.back() != s)) states.push_back(s);
    };
    while (states.empty()) note(Snapshot());
    printf("ready\n");
    fflush(stdout);
    while (!InputClosed()) {
        note(Snapshot());
        sched_yield();
    }
    std::string last;
    while ((last = Snapshot()).empty()) {
    }
    note(last);
    for (const auto& s : states) printf("%s\n", s.c_str());
    return 0;
}
