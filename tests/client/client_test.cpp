// The client object: the defaults and what the configuration record sets,
// and the reset that starts every connection.
#include "client/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kavrel::client {
namespace {

using namespace std::chrono_literals;

// Shared by the create test and the reset test, so it covers only what both must agree on. The
// fields ca_file, insecure, app and stream are left out because reset keeps them; callers check
// those themselves.
void expect_defaults(const Client &c) {
  EXPECT_EQ(c.state, ClientState::Idle);
  EXPECT_TRUE(c.transport.is_gone());
  EXPECT_EQ(c.fd, -1);
  EXPECT_EQ(c.stream_id, 0u);
  EXPECT_EQ(c.peer_window, 0u);
  EXPECT_EQ(c.out_chunk_size, 128u);
  EXPECT_EQ(c.publish_chunk_size, 4096u);
  EXPECT_TRUE(c.header_compression);
  EXPECT_EQ(c.pending_close, 1);
  EXPECT_EQ(c.on_frame, nullptr);
  EXPECT_EQ(c.on_reconnect_request, nullptr);
  EXPECT_FALSE(c.connect_timeout.has_value());
  EXPECT_FALSE(c.ping_window_start.has_value());
  EXPECT_FALSE(c.ack_in_flight.has_value());
  EXPECT_EQ(c.ping_count, 0u);
  EXPECT_EQ(c.bytes_received, 0u);
  EXPECT_EQ(c.bytes_at_last_ack, 0u);
  EXPECT_EQ(c.last_headers, chunk::writer::LastChunkHeaders{});
  EXPECT_EQ(c.peer_caps, ertmp::ErtmpCaps{});
  EXPECT_EQ(c.chunks.chunk_size(), 128u);
  EXPECT_EQ(c.chunks.max_partial(), 256u);
  EXPECT_EQ(c.chunks.max_buffered(), 32u * 1024 * 1024);
  EXPECT_EQ(c.chunks.max_message(), 4u * 1024 * 1024);
  EXPECT_EQ(c.tx.size(), 4096u);
  EXPECT_EQ(c.rx.size(), 4096u);
  EXPECT_FALSE(c.draining);
}

TEST(ClientObject, ConfigurationTable) {
  std::string path = "/etc/ssl/ca.pem";
  struct Case {
    const char *name;
    bool null_config;
    const char *ca_file;
    int32_t insecure;
    Result expected;
    // Only the exact value 1 is expected to turn verification off. With 2 or -1 the client must
    // still verify, so those rows keep the default false here.
    bool want_insecure = false;
  };
  const Case cases[] = {
      {"null configuration", true, nullptr, 0, Result::Ok},
      {"zero record", false, nullptr, 0, Result::Ok},
      {"insecure 1", false, nullptr, 1, Result::Ok, true},
      {"insecure 2 verifies", false, nullptr, 2, Result::Ok},
      {"insecure -1 verifies", false, nullptr, -1, Result::Ok},
      {"a CA path", false, path.c_str(), 0, Result::Ok},
      {"an empty CA path", false, "", 0, Result::Ok},
      {"a CA path that is not UTF-8", false, "/tmp/\xff.pem", 1, Result::Invalid},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config = {};
    // Junk in the reserved bytes must make no difference: every row still expects its own result
    // with 0x5A in them.
    std::memset(config.reserved0, 0x5A, sizeof config.reserved0);
    config.ca_file = c.ca_file;
    config.insecure = c.insecure;
    std::unique_ptr<Client> client;
    ASSERT_EQ(Client::create(c.null_config ? nullptr : &config, steady_clock(), client),
              c.expected);
    // A refused configuration must leave the pointer null, and the checks below dereference it, so
    // the row ends here.
    if (!ok(c.expected)) {
      EXPECT_EQ(client, nullptr);
      continue;
    }
    expect_defaults(*client);
    EXPECT_EQ(client->insecure, c.want_insecure);
    // Null and "" are different settings: null leaves ca_file without a value, while "" is stored
    // as an empty string that is present.
    if (c.ca_file == nullptr) {
      EXPECT_FALSE(client->ca_file.has_value());
    } else {
      EXPECT_EQ(client->ca_file, std::optional<std::string>(c.ca_file));
    }
  }
  // The path is copied: the caller's text may go.
  ClientConfig config = {};
  config.ca_file = path.c_str();
  std::unique_ptr<Client> client;
  ASSERT_EQ(Client::create(&config, steady_clock(), client), Result::Ok);
  // Overwrites the text with the same number of characters, so a client that had kept the pointer
  // would now see a row of x instead of the path.
  path.assign(path.size(), 'x');
  EXPECT_EQ(client->ca_file, std::optional<std::string>("/etc/ssl/ca.pem"));
}

// Every field below is first moved off its default, since a field left alone would pass the later
// checks even if reset ignored it.
TEST(ClientObject, ResetStartsOverButKeepsTheConfiguration) {
  std::unique_ptr<Client> client = Client::create();
  client->ca_file = "/ca.pem";
  client->insecure = true;
  client->header_compression = false;
  client->app = "app";
  client->stream = "s";
  client->state = ClientState::Playing;
  client->stream_id = 3;
  client->peer_window = 5000;
  client->out_chunk_size = 4096;
  client->pending_close = -1;
  client->ack_in_flight = 10;
  client->bytes_received = 99;
  client->bytes_at_last_ack = 50;
  client->ping_count = 4;
  client->ping_window_start = steady_clock().now();
  client->peer_caps.caps_ex = 7;
  client->last_headers[0].valid = true;
  client->chunks.set_chunk_size(4096);
  // 100,000 bytes are far above the 4096 that expect_defaults wants from size(), so the check
  // after reset covers the buffer's size as well as its unread bytes.
  ASSERT_EQ(client->rx.append(std::vector<uint8_t>(100'000, 1)), Result::Ok);
  ASSERT_EQ(client->tx.append(std::vector<uint8_t>(100'000, 2)), Result::Ok);
  client->handshake.step = handshake::kDone;

  client->reset();
  // Header compression is a setting, so false has to survive the reset. It is then put back to
  // true by hand, because expect_defaults looks for the default.
  EXPECT_FALSE(client->header_compression);
  client->header_compression = true;
  expect_defaults(*client);
  EXPECT_EQ(client->rx.unread(), 0u);
  EXPECT_EQ(client->tx.unread(), 0u);
  // The step must go back from kDone, or the next connection would start with its handshake
  // already marked as finished.
  EXPECT_EQ(client->handshake.step, handshake::kClientSentC0C1);
  EXPECT_EQ(client->ca_file, std::optional<std::string>("/ca.pem"));
  EXPECT_TRUE(client->insecure);
  EXPECT_EQ(client->app, "app");
  EXPECT_EQ(client->stream, "s");
}

}  // namespace
}  // namespace kavrel::client
