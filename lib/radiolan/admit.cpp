// Discovery admission: token buckets, the per-module table and the "asked
// before" set.
//
// A bucket counts in thousandths of a frame: a rate of r frames a second
// adds r thousandths every millisecond, up to one second's worth (the
// burst); a frame takes a thousand. Nothing here allocates: the table and
// the set are fixed arrays (the set's pages are touched only by a flood).
#include "admit.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "platform/mac.h"
#include "platform/registry.h"
#include "platform/tick.h"
#include "platform/winerror.h"

namespace radiolan {

namespace {

constexpr int64_t kUnitsPerFrame = 1000;

struct Bucket {
    int64_t units;
    uint32_t last;  // tick of the last refill
};

void Fill(Bucket& b, uint32_t rate, uint32_t now) {
    b.units = static_cast<int64_t>(rate) * kUnitsPerFrame;
    b.last = now;
}

// What the bucket lacks of a full one now (without taking anything).
int64_t Deficit(const Bucket& b, uint32_t rate, uint32_t now) {
    const int64_t capacity = static_cast<int64_t>(rate) * kUnitsPerFrame;
    const int64_t refill = static_cast<int64_t>(plat::TickElapsed(now, b.last)) * rate;
    return refill >= capacity - b.units ? 0 : capacity - b.units - refill;
}

// Takes one frame's worth; false when the bucket is empty.
bool Take(Bucket& b, uint32_t rate, uint32_t now) {
    const int64_t capacity = static_cast<int64_t>(rate) * kUnitsPerFrame;
    const uint32_t elapsed = plat::TickElapsed(now, b.last);
    b.last = now;
    const int64_t refill = static_cast<int64_t>(elapsed) * rate;
    b.units = refill >= capacity - b.units ? capacity : b.units + refill;
    if (b.units < kUnitsPerFrame) return false;
    b.units -= kUnitsPerFrame;
    return true;
}

// One limit's holding back: logged once when it starts and once after
// kAdmitQuietMs without a frame held back.
struct Holding {
    bool active;
    uint32_t lastHeld;
    uint32_t held;  // frames held back since it started (saturating)
};

// --- Per-module table ------------------------------------------------------------------

constexpr int kWays = 4;
constexpr int kSets = kModuleEntries / kWays;
static_assert((kSets & (kSets - 1)) == 0, "the set index is taken from hash bits");

struct ModuleEntry {
    uint64_t key;  // ModuleKey; 0 = free
    uint32_t last;
    Bucket padi, padr;
};

ModuleEntry g_modules[kSets][kWays];

// --- The "asked before" set ------------------------------------------------------------

constexpr int kBlockWords = 8;  // one block = 512 bits = one cache line
constexpr size_t kAskedWords = size_t{1} << (kAskedBitsLog2 - 6);
constexpr uint64_t kBlockMask = kAskedWords / kBlockWords - 1;
static_assert(kAskedBitsLog2 >= 9 + 1, "at least two blocks");

uint64_t g_asked[2][kAskedWords];
bool g_askedUsed[2];  // a generation holds something (clearing is skipped otherwise)
int g_current = 0;
uint32_t g_generationStart = 0;

// --- State ---------------------------------------------------------------------------------

AdmitLimits g_limits = kDefaultAdmitLimits;
uint64_t g_seed = 0;
Bucket g_gateway, g_again;
Holding g_gatewayHolding, g_padiModuleHolding, g_padrModuleHolding;

std::atomic<uint64_t> g_padiHeldGateway{0}, g_padiHeldModule{0}, g_padrHeldModule{0}, g_padiAskedAgain{0};

// A module on an adapter: the same MAC on two adapters is two modules (and a
// frame that two adapters on one wire both read counts once on each).
uint64_t ModuleKey(int adapter, const uint8_t* mac) {
    uint64_t k = static_cast<uint64_t>(adapter & 0xFF) + 1;
    for (int i = 0; i < 6; ++i) k = k << 8 | mac[i];
    return k;
}

uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// What forgetting the entry would give its module: a new entry starts with
// full buckets, so an entry whose buckets have filled up again is forgotten
// at no cost, and one that a flooding module keeps empty is kept.
int64_t Forgiven(const ModuleEntry& e, uint32_t now) {
    return Deficit(e.padi, g_limits.padiPerSecondPerModule, now) +
           Deficit(e.padr, g_limits.padrPerSecondPerModule, now);
}

ModuleEntry& Module(uint64_t key, uint64_t hash, uint32_t now) {
    ModuleEntry* set = g_modules[hash & (kSets - 1)];
    ModuleEntry* victim = nullptr;
    int64_t least = 0;
    for (int w = 0; w < kWays; ++w) {
        ModuleEntry& e = set[w];
        if (e.key == key) return e;
        const int64_t forgiven = e.key == 0 ? -1 : Forgiven(e, now);  // a free way first
        if (victim == nullptr || forgiven < least) victim = &e, least = forgiven;
    }
    victim->key = key;
    Fill(victim->padi, g_limits.padiPerSecondPerModule, now);
    Fill(victim->padr, g_limits.padrPerSecondPerModule, now);
    return *victim;
}

void Rotate(uint32_t now) {
    const uint32_t elapsed = plat::TickElapsed(now, g_generationStart);
    if (elapsed < kAskedGenerationMs) return;
    const int turns = elapsed >= 2 * kAskedGenerationMs ? 2 : 1;
    for (int i = 0; i < turns; ++i) {
        g_current = 1 - g_current;
        if (g_askedUsed[g_current]) memset(g_asked[g_current], 0, sizeof g_asked[g_current]);
        g_askedUsed[g_current] = false;
    }
    g_generationStart = now;
}

// The block of a MAC and its four bits in it.
struct AskedBits {
    size_t block;
    uint32_t bit[4];
};

AskedBits BitsOf(uint64_t hash) {
    AskedBits b;
    b.block = static_cast<size_t>(hash & kBlockMask) * kBlockWords;
    uint64_t rest = hash >> 20;
    for (uint32_t& bit : b.bit) {
        bit = static_cast<uint32_t>(rest & 511);
        rest >>= 9;
    }
    return b;
}

bool InGeneration(int g, const AskedBits& b) {
    if (!g_askedUsed[g]) return false;
    const uint64_t* block = g_asked[g] + b.block;
    for (uint32_t bit : b.bit) {
        if ((block[bit >> 6] & (uint64_t{1} << (bit & 63))) == 0) return false;
    }
    return true;
}

void Remember(const AskedBits& b) {
    uint64_t* block = g_asked[g_current] + b.block;
    for (uint32_t bit : b.bit) block[bit >> 6] |= uint64_t{1} << (bit & 63);
    g_askedUsed[g_current] = true;
}

// Counts a frame held back; true when this starts the holding (log it).
bool Hold(Holding& h, uint32_t now) {
    h.lastHeld = now;
    if (h.held != UINT32_MAX) ++h.held;  // a flood of hours saturates the count
    if (h.active) return false;
    h.active = true;
    h.held = 1;
    return true;
}

// Ends a holding that has been quiet long enough; the milliseconds until it
// may end otherwise (-1: it is not holding).
int32_t Quiet(Holding& h, uint32_t now, const char* line) {
    if (!h.active) return -1;
    const uint32_t since = plat::TickElapsed(now, h.lastHeld);
    if (since < kAdmitQuietMs) return static_cast<int32_t>(kAdmitQuietMs - since);
    LogMessage(line, h.held);
    h.active = false;
    h.held = 0;
    return -1;
}

// A number of the Parameters key: REG_DWORD, or text read as a decimal
// number (else as a hexadecimal one, as the service reads its numbers).
void ReadNumber(plat::HKEY key, const char* name, uint32_t* out) {
    char data[50] = {};
    uint32_t type = 0, size = sizeof data - 1;
    uint32_t err = plat::RegQueryValueEx(key, name, &type, data, &size);
    if (err == plat::ERROR_FILE_NOT_FOUND) return;
    if (err == 0 && type == plat::REG_DWORD && size == 4) {
        memcpy(out, data, 4);
        return;
    }
    if (err == 0 && (type == plat::REG_SZ || type == plat::REG_EXPAND_SZ)) {
        data[size < sizeof data ? size : sizeof data - 1] = '\0';
        char* end = nullptr;
        long long v = strtoll(data, &end, 10);
        if (end == data) v = strtoll(data, &end, 16);
        if (end != data && v >= 0 && v <= 0xFFFFFFFFll) {
            *out = static_cast<uint32_t>(v);
            return;
        }
    }
    LogMessage("<WARN>  PppoeAdmitReadLimits(): value %s is no number - its default %u applies\n", name, *out);
}

}  // namespace

void PppoeAdmitConfigure(const AdmitLimits& limits, uint32_t now) {
    g_limits = limits;
    memset(g_modules, 0, sizeof g_modules);
    for (int g = 0; g < 2; ++g) {
        if (g_askedUsed[g]) memset(g_asked[g], 0, sizeof g_asked[g]);
        g_askedUsed[g] = false;
    }
    g_current = 0;
    g_generationStart = now;
    // Another start, other hashes: a host cannot work out MACs that share a set.
    g_seed = Mix(g_seed ^ now ^ reinterpret_cast<uintptr_t>(&g_seed));
    Fill(g_gateway, limits.padiPerSecond, now);
    Fill(g_again, limits.padiPerSecond, now);
    g_gatewayHolding = g_padiModuleHolding = g_padrModuleHolding = Holding{};
}

void PppoeAdmitReadLimits() {
    AdmitLimits l = kDefaultAdmitLimits;
    plat::HKEY key = nullptr;
    if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, plat::kParametersKey, plat::KEY_READ, &key) == 0) {
        ReadNumber(key, kAdmitPadiPerSecond, &l.padiPerSecond);
        ReadNumber(key, kAdmitPadiPerSecondPerModule, &l.padiPerSecondPerModule);
        ReadNumber(key, kAdmitPadrPerSecondPerModule, &l.padrPerSecondPerModule);
        plat::RegCloseKey(key);
    }
    LogMessage("<DEBUG> PppoeAdmitReadLimits(): PADIs a second %u, from one module %u; PADRs from one module %u\n",
               l.padiPerSecond, l.padiPerSecondPerModule, l.padrPerSecondPerModule);
    PppoeAdmitConfigure(l, plat::GetTickCount());
}

const AdmitLimits& PppoeAdmitCurrentLimits() {
    return g_limits;
}

bool PppoeAdmitPADI(int adapter, const uint8_t* mac, uint32_t now) {
    const uint64_t key = ModuleKey(adapter, mac);
    const uint64_t hash = Mix(key ^ g_seed);
    if (g_limits.padiPerSecondPerModule != 0) {
        ModuleEntry& e = Module(key, hash, now);
        e.last = now;
        if (!Take(e.padi, g_limits.padiPerSecondPerModule, now)) {
            g_padiHeldModule.fetch_add(1, std::memory_order_relaxed);
            if (Hold(g_padiModuleHolding, now))
                LogMessage(
                    "<WARN>  PppoeAdmitPADI(): more than %u PADIs a second from module "
                    "%s - its PADIs held back\n",
                    g_limits.padiPerSecondPerModule, plat::FormatMac(mac).text);
            return false;
        }
    }
    if (g_limits.padiPerSecond == 0) return true;
    Rotate(now);
    if (Take(g_gateway, g_limits.padiPerSecond, now)) return true;
    const AskedBits bits = BitsOf(hash >> 14 | hash << 50);  // other bits than the table's set index
    if ((InGeneration(0, bits) || InGeneration(1, bits)) && Take(g_again, g_limits.padiPerSecond, now)) {
        g_padiAskedAgain.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    Remember(bits);
    g_padiHeldGateway.fetch_add(1, std::memory_order_relaxed);
    if (Hold(g_gatewayHolding, now))
        LogMessage("<WARN>  PppoeAdmitPADI(): more than %u PADIs a second - PADIs held back\n", g_limits.padiPerSecond);
    return false;
}

bool PppoeAdmitPADR(int adapter, const uint8_t* mac, uint32_t now) {
    if (g_limits.padrPerSecondPerModule == 0) return true;
    const uint64_t key = ModuleKey(adapter, mac);
    ModuleEntry& e = Module(key, Mix(key ^ g_seed), now);
    e.last = now;
    if (Take(e.padr, g_limits.padrPerSecondPerModule, now)) return true;
    g_padrHeldModule.fetch_add(1, std::memory_order_relaxed);
    if (Hold(g_padrModuleHolding, now))
        LogMessage(
            "<WARN>  PppoeAdmitPADR(): more than %u PADRs a second from module %s - "
            "its PADRs held back\n",
            g_limits.padrPerSecondPerModule, plat::FormatMac(mac).text);
    return false;
}

int32_t PppoeAdmitTick(uint32_t now) {
    int32_t next = -1;
    for (int32_t due :
         {Quiet(g_gatewayHolding, now, "PppoeAdmitPADI(): PADIs no longer held back (%u held back)\n"),
          Quiet(g_padiModuleHolding, now, "PppoeAdmitPADI(): no module's PADIs held back any more (%u held back)\n"),
          Quiet(g_padrModuleHolding, now, "PppoeAdmitPADR(): no module's PADRs held back any more (%u held back)\n")}) {
        if (due >= 0 && (next < 0 || due < next)) next = due;
    }
    return next;
}

AdmitCounts PppoeAdmitGetCounts() {
    return AdmitCounts{g_padiHeldGateway.load(), g_padiHeldModule.load(), g_padrHeldModule.load(),
                       g_padiAskedAgain.load()};
}

}  // namespace radiolan
