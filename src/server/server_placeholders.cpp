// Server steps whose behaviour comes with the stream cache and the relay.
// Until then no connection queues events, so each step has nothing to do.
#include "server/server.h"

namespace kavrel::server {

ReleaseSet Server::collect_stream_releases() { return {}; }

bool Server::send_init_frames(session::Conn &) { return false; }

void Server::relay_events(std::vector<session::ConnEvent>, const ReleaseSet &,
                          std::vector<size_t> &, uint64_t &) {}


}  // namespace kavrel::server
