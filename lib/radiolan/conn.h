// Connection contexts and the dispatch of frames to them.
#pragma once

#include "pool.h"

namespace radiolan {

// Clears the connection table (start-up).
void ConnTableReset();
// Frees every connection context (shut-down).
void ConnFreeAll();
// Routes a frame from the PPPoE layer to its connection; consumes b.
void FrameDispatch(MsgBuf* b);

}  // namespace radiolan
