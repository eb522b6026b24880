// Location registration: a module reports a terminal (by its IPUI) that
// registered with it. With location registration switched on for the
// module's channel the client decides (LOCATION_IND, then DectLocationRes);
// otherwise the registration is accepted at once.
#pragma once

#include <cstdint>

#include "locks.h"

namespace radiolan {

// True handled, false for a bad module number. Protocol thread.
[[nodiscard]] bool ChanLocationInd(int module, const uint8_t* ipui) PLAT_REQUIRES(protocolLock);

}  // namespace radiolan
