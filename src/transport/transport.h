// Transport: one connection's byte stream, a non-blocking TCP socket used
// directly (Plain) or through a TLS session (Tls). Every operation returns
// at once and says through IoWant what a would-block waits for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "clock.h"
#include "result.h"
#include "transport/ssl_handles.h"

namespace kavrel::transport {

// What a would-block result waits for. Callers set None before a byte
// operation; the operation writes it only when it reports a would-block.
enum class IoWant : uint32_t { None = 0, Readable = 1, Writable = 2 };

// One piece of a gathered write.
using ByteSlice = std::span<const uint8_t>;

// Most iovec entries one vectored send hands the kernel.
inline constexpr size_t kMaxVectoredSlices = 512;

// Most clear text one TLS send takes: one record.
inline constexpr size_t kTlsRecordBytes = 16'384;

// Sets SIGPIPE to be ignored once per process when it still has the default
// disposition; a handler (or ignore) the application installed stays as it
// is. Runs when the first TLS transport is wrapped.
void ignore_sigpipe_once();

class Transport {
 public:
  enum class Kind : uint8_t { Gone, Plain, Tls };

  // Gone: no transport.
  Transport() = default;
  Transport(Transport &&other) noexcept;
  Transport &operator=(Transport &&other) noexcept;
  Transport(const Transport &) = delete;
  Transport &operator=(const Transport &) = delete;
  ~Transport() { close(); }

  // Takes ownership of a connected TCP socket and puts it in non-blocking
  // mode. A negative fd, or one whose mode cannot be set (it is closed
  // then), gives Plain with fd -1, on which every read and write fails.
  static Transport create_plain(int32_t fd);

  // Wraps a TLS session whose handshake has finished and whose socket was
  // attached with attach_socket. Io when the socket cannot be made
  // non-blocking; the session and its socket are freed then.
  static Result from_tls(SslPtr ssl, Transport &out);

  // Client side of a TLS handshake on a connected TCP socket, bounded by
  // now + timeout on clock. The call owns fd from the start; every failure
  // closes it. host is the name or IP literal the server's certificate
  // must carry (an IP literal sends no SNI). ca_file, when given, holds the
  // only trust anchors (PEM); without it the system's default paths serve.
  // skip_verify accepts any certificate (SNI is still sent).
  //   Timeout: timeout <= 0, or the deadline passed before the handshake
  //            finished.
  //   Invalid: deadline overflow, or a context/session set-up step failed
  //            (cipher list, CA file unreadable/empty path/damaged PEM,
  //            store, default paths, host or IP parameter, SNI, a text
  //            with a NUL byte).
  //   Io:      the socket cannot be made non-blocking; poll failed.
  //   Handshake: the handshake failed, or the certificate or its name did
  //            not verify.
  static Result connect_tls(int32_t fd, std::string_view host,
                            std::optional<std::string_view> ca_file, bool skip_verify,
                            Duration timeout, const Clock &clock, Transport &out);

  Kind kind() const { return kind_; }
  bool is_gone() const { return kind_ == Kind::Gone; }
  bool is_plain() const { return kind_ == Kind::Plain; }
  bool is_tls() const { return kind_ == Kind::Tls; }
  // The socket, for waits and bookkeeping only (a Tls transport's socket
  // belongs to its session); -1 when Gone.
  int32_t fd() const { return fd_; }
  // The session of a Tls transport for inspection (negotiated protocol,
  // peer certificate); null otherwise. Stays owned by the transport.
  SSL *ssl() const { return ssl_.get(); }

  // The byte operations below require Plain or Tls; Gone aborts.

  // Reads at most len bytes: n > 0 read; 0 the peer closed (close_notify
  // on TLS), and also for a TLS read of len 0; -1 would-block (want set)
  // or failure (want untouched).
  int64_t recv(void *buf, size_t len, IoWant &want);

  // Writes at most len bytes and returns how many were taken: 0 for len 0
  // or would-block (want set); -1 on failure. A TLS session takes at most
  // one record's worth (kTlsRecordBytes) a call, and what it reports taken
  // has reached the socket whole. The caller offers the unwritten bytes
  // again next time, from their start; they may have moved in memory, and
  // more may follow them.
  int64_t send(const void *bytes, size_t len, IoWant &want);

  // One gathered write of slices on a Plain transport, the first skip
  // bytes of the first slice left out (already sent). Empty slices are
  // skipped and at most kMaxVectoredSlices non-empty ones go out per call.
  // Returns the bytes written (maybe partial), 0 for nothing to send or
  // would-block (want Writable), -1 on failure. A Tls transport returns 0
  // with want untouched: its caller copies the slices into a send buffer.
  int64_t send_vectored(std::span<const ByteSlice> slices, size_t skip, IoWant &want);

  // Ends the write side in order: a TLS session first sends its
  // close_notify, then the socket is shut down for writing (TCP FIN after
  // every byte it holds). Reading goes on until the peer's end, which reads
  // as 0 also when a TLS peer closes its socket without close_notify.
  // 1 done; 0 would-block (want set: call again once ready); -1 failure.
  int shutdown_write(IoWant &want);

  // Bytes the kernel still holds for the peer: not sent yet, or sent and
  // not acknowledged by the peer's TCP. 0 when Gone or unknown.
  uint64_t unacknowledged() const;

  // After a TLS send that would block: the bytes of its record that have
  // already reached the socket. The caller still holds their clear text
  // and unacknowledged() counts them as well. 0 otherwise.
  uint64_t partly_sent() const;

  // Closes the socket (a TLS session is freed without close_notify) and
  // becomes Gone. Unsent bytes of the owner are its own business.
  void close();

 private:
  Transport(Kind kind, int32_t fd, SslPtr ssl) : kind_(kind), fd_(fd), ssl_(std::move(ssl)) {}

  Kind kind_ = Kind::Gone;
  // A TLS send would block with its record partly written.
  bool write_pending_ = false;
  // Owned in Plain; a copy of the session's socket in Tls.
  int32_t fd_ = -1;
  SslPtr ssl_;
  // Bytes the session had written to its socket when the pending send
  // began.
  uint64_t written_before_pending_ = 0;
};

}  // namespace kavrel::transport
