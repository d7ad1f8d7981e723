// Starting kavrel-relay and nginx-rtmp for the fan-out benchmark.
#include "fanout/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "chunk/state.h"
#include "support/sockets.h"

namespace kavrel::fanout {

namespace {

// Builds the command line of the chosen server, launches it and blocks until its port accepts
// connections or the start has failed with a reason. start_server picks the port and the file
// names, writes a configuration when the server is nginx, and hands the running process to
// wait_listening. The connection limits it sets must cover the clients as player_source spreads
// them over the loopback addresses. start_server does not call nginx_available, so a caller that
// wants the install hint asks for it first.
constexpr int kStartTimeoutMs = 5000;
// Room for the probe and the late joiners beside the players and publishers.
constexpr int kSpareConnections = 64;

bool wait_listening(test::Process &process, uint16_t port, const std::string &log,
                    std::string &error) {
  if (test::wait_accepting(process, port, kStartTimeoutMs)) return true;
  if (!process.running()) {
    error = "the server ended with " + process.status() + " (see " + log + ")";
    // Already ended, so there is nothing to stop; the exit status and the log tell why.
    return false;
  }
  error = "the server did not listen on port " + std::to_string(port) + " (see " + log + ")";
  // Still running but not accepting: killed here, so a failed start leaves no server behind.
  process.stop(SIGKILL, 1000);
  return false;
}

// One worker, in the foreground, every file inside the prefix. The RTMP
// block is the stock live application with the same chunk size as kavrel,
// and kavrel's largest message (nginx's own limit is 1 MiB).
std::string nginx_config(const ServerPaths &paths, const std::string &prefix, uint16_t port,
                         int clients) {
  // For 500 clients this is 500 + 64 + 1024 = 1588, and the descriptor limit below is twice that,
  // 3176, as each connection takes at least one descriptor.
  const int connections = clients + kSpareConnections + 1024;
  return "worker_processes 1;\n"
         "daemon off;\n"
         "pid " +
         prefix +
         "/nginx.pid;\n"
         "error_log " +
         prefix +
         "/error.log warn;\n"
         "load_module " +
         paths.rtmp_module +
         ";\n"
         "worker_rlimit_nofile " +
         std::to_string(2 * connections) +
         ";\n"
         "events { worker_connections " +
         std::to_string(connections) +
         "; }\n"
         "rtmp {\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(port) +
         ";\n"
         "    chunk_size " +
         std::to_string(kServerChunkSize) +
         ";\n"
         "    max_message " +
         std::to_string(chunk::state::kMaxMessage) +
         ";\n"
         "    application live { live on; }\n"
         "  }\n"
         "}\n";
}

}  // namespace

in_addr player_source(size_t player) {
  in_addr a{};
  a.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(player % kPlayerSourceAddresses));
  return a;
}

const char *server_name(ServerKind kind) {
  return kind == ServerKind::Kavrel ? "kavrel-relay" : "nginx-rtmp";
}

bool nginx_available(const ServerPaths &paths, std::string &why) {
  std::error_code ec;
  // With ec given, a path that cannot be examined counts as absent instead of throwing.
  if (paths.nginx.empty() || !std::filesystem::exists(paths.nginx, ec)) {
    why = "nginx not found (apt-get install nginx-core libnginx-mod-rtmp)";
    return false;
  }
  if (!std::filesystem::exists(paths.rtmp_module, ec)) {
    why = "no RTMP module at " + paths.rtmp_module + " (apt-get install libnginx-mod-rtmp)";
    return false;
  }
  return true;
}

bool start_server(ServerKind kind, const ServerPaths &paths, int clients, const std::string &label,
                  const std::string &dir, test::Process &process, uint16_t &port,
                  std::string &error) {
  port = test::free_loopback_port();
  const std::string tag = std::string(server_name(kind)) + "-" + label;
  const std::string log = dir + "/" + tag + ".log";
  std::vector<std::string> argv;
  if (kind == ServerKind::Kavrel) {
    // The per-address limit is raised to what the clients' spread needs and
    // the total limit lifted.
    const int per_ip = clients / kPlayerSourceAddresses + 1 + kSpareConnections;
    // With 1000 clients per_ip is 1000 / 253 = 3, plus 1 for the remainder and 64 spare, so 68.
    argv = {paths.relay,
            "--max-connections",
            "-1",
            "--max-conns-per-ip",
            std::to_string(per_ip),
            "--chunk-size",
            std::to_string(kServerChunkSize),
            "127.0.0.1:" + std::to_string(port)};
  } else {
    const std::string prefix = dir + "/" + tag;
    std::error_code ec;
    std::filesystem::create_directories(prefix, ec);
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before nginx starts and reads it.
    std::ofstream(prefix + "/nginx.conf") << nginx_config(paths, prefix, port, clients);
    argv = {paths.nginx,          "-p", prefix + "/", "-c", prefix + "/nginx.conf", "-e",
            prefix + "/error.log"};
  }
  // Waits only if the launch worked; whichever step fails fills error.
  return process.start(argv, {.output_file = log}, error) &&
         wait_listening(process, port, log, error);
}

}  // namespace kavrel::fanout
