#pragma once

namespace oxtest {

// A TCP port on 127.0.0.1 that nothing listens on right now (the kernel's choice for a
// socket bound to port 0); -1 when none can be had. Another process may take it before
// the caller binds it, which the kernel's wide ephemeral range makes unlikely.
int freeLoopbackPort();

// Whether something on 127.0.0.1 accepts a TCP connection on `port` now.
bool loopbackPortAccepts(int port);

} // namespace oxtest
