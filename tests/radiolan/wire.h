// PPPoE frames for tests: building them byte by byte and reading the
// answers that come back on the far end of a veth pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "access.h"
#include "platform/registry.h"
#include "support/tempdir.h"
#include "support/veth.h"

namespace wire {

using Bytes = std::vector<uint8_t>;
using testsupport::Mac;

inline const Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline Bytes Tag(uint16_t type, const std::string& value) {
    Bytes t(4 + value.size());
    t[0] = static_cast<uint8_t>(type >> 8);
    t[1] = static_cast<uint8_t>(type);
    t[2] = static_cast<uint8_t>(value.size() >> 8);
    t[3] = static_cast<uint8_t>(value.size());
    if (!value.empty()) memcpy(t.data() + 4, value.data(), value.size());
    return t;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A PPPoE frame; `declared` overrides the length field when not negative.
inline Bytes Pppoe(const Mac& dst, const Mac& src, uint16_t ethertype, uint8_t code, uint16_t sessionId,
                   const Bytes& payload, int declared = -1, uint8_t verType = 0x11) {
    uint16_t len = static_cast<uint16_t>(declared >= 0 ? declared : static_cast<int>(payload.size()));
    Bytes f(dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    Bytes h = {static_cast<uint8_t>(ethertype >> 8),
               static_cast<uint8_t>(ethertype),
               verType,
               code,
               static_cast<uint8_t>(sessionId >> 8),
               static_cast<uint8_t>(sessionId),
               static_cast<uint8_t>(len >> 8),
               static_cast<uint8_t>(len)};
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline Bytes Padi(const Mac& src, const std::string& service, const std::string& hostUniq = "",
                  const Mac& dst = kBroadcast) {
    Bytes tags = Tag(0x0101, service);
    if (!hostUniq.empty()) tags = tags + Tag(0x0103, hostUniq);
    return Pppoe(dst, src, 0x8863, 0x09, 0, tags);
}

inline Bytes Padr(const Mac& dst, const Mac& src, const std::string& service) {
    return Pppoe(dst, src, 0x8863, 0x19, 0, Tag(0x0101, service));
}

// A segment for the library: the veth pair, and a registry store in `dir`
// with an empty access list, so every module is admitted.
inline bool PrepareSegment(testsupport::VethPair& veth, const testsupport::TempDir& dir, std::string* error) {
    if (!veth.Create(error)) return false;
    setenv("TWQUAY_REGISTRY", (dir / "registry.db").c_str(), 1);
    plat::HKEY key = nullptr;
    if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, radiolan::kAccessListKey, plat::KEY_ALL_ACCESS, &key) != 0) {
        *error = "cannot create the access list";
        return false;
    }
    plat::RegCloseKey(key);
    return true;
}

inline uint8_t Code(const Bytes& f) {
    return f.size() > 15 ? f[15] : 0xFF;
}
inline uint16_t SessionId(const Bytes& f) {
    return f.size() > 17 ? static_cast<uint16_t>(f[16] << 8 | f[17]) : 0;
}
inline uint16_t EtherType(const Bytes& f) {
    return f.size() > 13 ? static_cast<uint16_t>(f[12] << 8 | f[13]) : 0;
}

// The value of the first tag of `type` in a discovery frame, or "<none>".
inline std::string TagValue(const Bytes& f, uint16_t type) {
    size_t pos = 20;
    while (pos + 4 <= f.size()) {
        uint16_t t = static_cast<uint16_t>(f[pos] << 8 | f[pos + 1]);
        uint16_t len = static_cast<uint16_t>(f[pos + 2] << 8 | f[pos + 3]);
        if (pos + 4 + len > f.size()) break;
        if (t == type)
            return std::string(f.begin() + static_cast<long>(pos) + 4, f.begin() + static_cast<long>(pos) + 4 + len);
        pos += 4 + len;
    }
    return "<none>";
}

// The next frame at the far end that is PPPoE (and of `code`, when given);
// empty after timeoutMs.
inline Bytes Next(testsupport::VethPair& veth, int timeoutMs, int code = -1) {
    uint8_t buf[1600];
    // A deadline, not a count of rounds: frames of no interest that arrive
    // quickly must not shorten the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (bool last = false; !last;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) left = 0, last = true;  // one look at what is there already
        int n = veth.Receive(buf, sizeof buf, left);
        if (n <= 0) continue;
        Bytes f(buf, buf + n);
        uint16_t type = EtherType(f);
        if (type != 0x8863 && type != 0x8864) continue;
        if (code >= 0 && Code(f) != code) continue;
        return f;
    }
    return {};
}

// Every PPPoE frame arriving at the far end within ms.
inline std::vector<Bytes> All(testsupport::VethPair& veth, int ms) {
    std::vector<Bytes> out;
    uint8_t buf[1600];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        int n = veth.Receive(buf, sizeof buf, left);
        if (n <= 0) continue;
        Bytes f(buf, buf + n);
        if (EtherType(f) == 0x8863 || EtherType(f) == 0x8864) out.push_back(f);
    }
    return out;
}

}  // namespace wire
