// Connection table and frame dispatch.
//
// Until connection contexts exist no session frame has a receiver: the
// dispatcher drops what it is given.
#include "conn.h"

namespace radiolan {

void ConnTableReset() {}

void ConnFreeAll() {}

void FrameDispatch(MsgBuf* b) { MsgBufFree(b); }

}  // namespace radiolan
