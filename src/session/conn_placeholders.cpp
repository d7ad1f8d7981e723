// Connection steps whose behaviour comes with the command and media layers.
// Until then each one does nothing: input after the handshake stays in rx,
// and no liveness rule closes a connection.
#include "session/conn.h"

namespace kavrel::session {

Result Conn::process_messages(uint32_t &) { return Result::Ok; }

bool Conn::expire_pending_auth(Duration) { return false; }

bool Conn::setup_timed_out() const { return false; }

Result Conn::keepalive() { return Result::Ok; }

void Conn::on_route_lost() {}

}  // namespace kavrel::session
