// A server Conn past the handshake for command and message tests: the test
// hands it framed messages as a peer would send them and reads back what it
// queued with the independent chunk parser.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/route_registry.h"
#include "support/amf0_builder.h"
#include "support/chunk_parser.h"
#include "support/conn_harness.h"
#include "support/rtmp_peer.h"

namespace kavrel::test {

class SessionHarness : public ConnHarness {
 public:
  // A Conn in state Connected with its own registry (or the given one,
  // shared with other connections), configured chunk size 4096.
  explicit SessionHarness(std::shared_ptr<server::RouteRegistry> registry = nullptr, int64_t id = 7,
                          bool with_socket = false);

  // One message as the peer sends it: a format-0 header at chunk size 128
  // (commands on chunk stream 3, control on 2, media on 4/6/5), handed to
  // on_receive.
  Result send(uint8_t type_id, uint32_t message_stream_id, uint32_t timestamp,
              std::span<const uint8_t> payload);
  // Several messages in one on_receive call.
  Result send_all(std::span<const std::vector<uint8_t>> framed);
  static std::vector<uint8_t> frame(uint8_t type_id, uint32_t message_stream_id, uint32_t timestamp,
                                    std::span<const uint8_t> payload);

  // A command body String name, Number txn, Null, then args.
  static Amf command_body(std::string_view name, double transaction_id, const Amf &args = {});
  Result command(std::string_view name, double transaction_id, const Amf &args = {},
                 uint32_t message_stream_id = 0);
  // connect with app (and tcUrl, flashVer) and more raw properties.
  static Amf connect_body(std::string_view app, const Amf &more = {}, double transaction_id = 1);
  Result connect(std::string_view app = "live", const Amf &more = {});
  // connect, createStream: the Conn in StreamCreated with stream id 1.
  void set_up_stream();
  // set_up_stream and publish or play of name, replies dropped.
  void publishing(std::string_view name);
  void playing(std::string_view name);

  // What the Conn queued since the last call, parsed; tx is emptied. The
  // parser follows the Conn's SetChunkSize across calls.
  std::vector<ParsedMessage> replies();
  // The single reply expected, decoded as a status (onStatus, _error, _result).
  StatusInfo status_reply();

  std::shared_ptr<server::RouteRegistry> registry;
  ChunkParser parser;
};

}  // namespace kavrel::test
