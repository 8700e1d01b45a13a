// kavro-devbackend: runs the development backend until SIGINT or SIGTERM.

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devbackend/server.h"
#include "util.h"

namespace {

// Printed for --help and after every argument error.
constexpr const char* kUsage = R"(usage: kavro-devbackend --certs DIR [options]
  --port N                   port on 127.0.0.1 (0, the default, picks a free one)
  --port-file FILE           write the port to FILE once listening
  --certs DIR                folder with server.pem and server.key (scripts/dev-certs.sh)
  --data FILE                demo data (default: the demo.json of the source tree)
  --packages DIR             folder with the package files the data names
  --public DIR               folder served under /storage/v1/object/public/
  --sessions FILE            keep the sessions in FILE across restarts (default: in memory only)
  --access-token-seconds N   lifetime of issued access tokens (default 3600)
  --ticket-seconds N         validity of pre-signed package addresses (default 600)
  --quiet                    no line per request on standard error
)";

// Accepts only a non-negative whole decimal filling the whole text: "12" gives 12; "", "12x" and
// "-1" give nothing.
std::optional<std::int64_t> number(const std::string& text) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  devbackend::Options options;
#ifdef DEVBACKEND_DEFAULT_DATA
  options.data_file = DEVBACKEND_DEFAULT_DATA;
#endif
  options.log_requests = true;
  std::string port_file;

  // Every argument except --quiet and --help takes the next argument as its value.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quiet") {
      options.log_requests = false;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Checked before the name is looked at, so an unknown option given last is reported as needing
    // a value.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "kavro-devbackend: %s needs a value\n%s", arg.c_str(), kUsage);
      return 2;
    }
    const std::string value = argv[++i];
    std::optional<std::int64_t> n;
    // A port that is not a number or is above 65535 falls through to the bad option error.
    if (arg == "--port" && (n = number(value)) && *n <= 65535) {
      options.port = static_cast<int>(*n);
    } else if (arg == "--port-file") {
      port_file = value;
    } else if (arg == "--certs") {
      options.certs_dir = value;
    } else if (arg == "--data") {
      options.data_file = value;
    } else if (arg == "--packages") {
      options.packages_dir = value;
    } else if (arg == "--public") {
      options.public_dir = value;
    } else if (arg == "--sessions") {
      options.sessions_file = value;
    } else if (arg == "--access-token-seconds" && (n = number(value))) {
      options.access_token_seconds = *n;
    } else if (arg == "--ticket-seconds" && (n = number(value))) {
      options.ticket_seconds = *n;
    } else {
      // Unknown options and unusable values are reported the same way.
      std::fprintf(stderr, "kavro-devbackend: bad option %s %s\n%s", arg.c_str(), value.c_str(), kUsage);
      return 2;
    }
  }
  // data_file may already hold the built-in default, so only a missing certs folder or an empty
  // --data fails here.
  if (options.certs_dir.empty() || options.data_file.empty()) {
    std::fprintf(stderr, "kavro-devbackend: --certs and --data are required\n%s", kUsage);
    return 2;
  }

  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Ignored so that a client closing mid-download makes the write fail instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  auto server = devbackend::Server::start(options);
  if (!server) {
    std::fprintf(stderr, "kavro-devbackend: %s\n", server.error().c_str());
    return 1;
  }
  // Missing packages only warn; the backend still starts.
  for (const auto& missing : (*server)->missing_packages()) {
    std::fprintf(stderr, "[devbackend] package %s is missing; its product answers no_artifact\n", missing.c_str());
  }
  if (!port_file.empty()) {
    // Written only once the server listens, and atomically, so a reader of the file never sees a
    // partial port.
    if (auto written = devbackend::write_file_atomically(port_file, fmt::format("{}\n", (*server)->port())); !written) {
      std::fprintf(stderr, "kavro-devbackend: %s\n", written.error().c_str());
      return 1;
    }
  }
  std::printf("devbackend listening on 127.0.0.1:%d\n", (*server)->port());
  // Flushed so a parent reading standard output through a pipe sees the line at once.
  std::fflush(stdout);

  int received = 0;
  // Blocks until SIGINT or SIGTERM arrives; the server is then stopped and the process exits 0.
  sigwait(&stop_signals, &received);
  (*server)->stop();
  return 0;
}
