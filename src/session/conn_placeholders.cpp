// Connection steps whose behaviour comes with the media layer. Until then
// media and data messages are taken and dropped.
#include "session/conn.h"

namespace kavrel::session {

Result Conn::on_media(uint32_t, uint32_t, uint32_t, std::span<const uint8_t>, uint32_t &) {
  return Result::Ok;
}

Result Conn::on_data_message(uint32_t, uint32_t, std::span<const uint8_t>) { return Result::Ok; }

}  // namespace kavrel::session
