// Exported client functions: argument checks at the C boundary around the
// Client.
#include "boundary.h"
#include "client/client.h"
#include "kavrel.h"

namespace {

// kavrel_client is never defined: the handle is the Client itself.
kavrel::client::Client *unwrap(kavrel_client *client) {
  return reinterpret_cast<kavrel::client::Client *>(client);
}

}  // namespace

extern "C" {

kavrel_client *kavrel_client_create(const kavrel_client_config *config) noexcept {
  std::unique_ptr<kavrel::client::Client> client;
  if (kavrel::client::Client::create(config, kavrel::steady_clock(), client) !=
      kavrel::Result::Ok) {
    return nullptr;
  }
  return reinterpret_cast<kavrel_client *>(client.release());
}

int kavrel_client_connect(kavrel_client *client, const char *url) noexcept {
  if (!kavrel::boundary::present(client, url)) return kavrel::boundary::kInvalid;
  // A URL that is not UTF-8 still closes the open connection, as any
  // malformed one does.
  const char *text = kavrel::boundary::valid_text(url) ? url : "";
  return kavrel::boundary::to_c(unwrap(client)->connect(text));
}

int kavrel_client_publish(kavrel_client *client) noexcept {
  if (client == nullptr) return kavrel::boundary::kInvalid;
  return kavrel::boundary::to_c(unwrap(client)->publish());
}

int kavrel_client_play(kavrel_client *client) noexcept {
  if (client == nullptr) return kavrel::boundary::kInvalid;
  return kavrel::boundary::to_c(unwrap(client)->play());
}

int kavrel_client_send_frame(kavrel_client *client, const kavrel_frame_info *frame) noexcept {
  if (!kavrel::boundary::present(client, frame)) return kavrel::boundary::kInvalid;
  return kavrel::boundary::to_c(unwrap(client)->send_frame(frame));
}

int kavrel_client_poll(kavrel_client *client, int timeout_ms) noexcept {
  if (client == nullptr) return kavrel::boundary::kInvalid;
  return kavrel::boundary::to_c(unwrap(client)->poll(timeout_ms));
}

int kavrel_client_finish(kavrel_client *client, int timeout_ms, uint64_t *unsent) noexcept {
  uint64_t left = 0;
  const int rc = client == nullptr
                     ? kavrel::boundary::kInvalid
                     : kavrel::boundary::to_c(unwrap(client)->finish(timeout_ms, left));
  if (unsent != nullptr) *unsent = left;
  return rc;
}

void kavrel_client_destroy(kavrel_client *client) noexcept {
  // The destructor runs release() before the memory goes.
  delete unwrap(client);
}

}  // extern "C"
