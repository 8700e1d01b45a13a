// Streams one package from the development backend with the Hub's own download code and reports
// the time taken and the process's peak memory, for scripts/bench-download.sh.
//
//   hub-bench-download --address 127.0.0.1:PORT --ca FILE --slug SLUG --out DIR [--print-url]
//
// It signs in with the development backend's demo account, asks for the product's ticket and
// either prints the ticket's address (for the curl runs of the script) or streams it into
// DIR/bench.partial, hashing as it writes, exactly as a download does, and leaves the file there:
// the script removes it outside the timed span, as it does the peers' files. "seconds" is the
// stream alone (connection, transfer, hash, write-through). Only for the local development
// backend.

#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "auth/auth.h"
#include "download/stream.h"
#include "download/tickets.h"
#include "staging/staging.h"

namespace {

using namespace hub;

class MemoryKeychain : public platform::Keychain {
 public:
  tl::expected<std::optional<std::string>, std::string> read(const std::string&, const std::string&) override {
    return std::optional<std::string>();
  }
  tl::expected<void, std::string> write(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  tl::expected<bool, std::string> remove(const std::string&, const std::string&) override { return false; }
};

class NoEnvironment : public platform::Environment {
 public:
  std::optional<std::string> get(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> user_database_home() const override { return std::nullopt; }
};

class CountingEvents : public platform::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override { ++count; }
  size_t count = 0;
};

int usage() {
  std::fprintf(stderr, "usage: hub-bench-download --address HOST:PORT --ca FILE --slug SLUG --out DIR [--print-url]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  bool print_url = false;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--print-url") {
      print_url = true;
    } else if (key.rfind("--", 0) == 0 && i + 1 < argc) {
      args[key.substr(2)] = argv[++i];
    } else {
      return usage();
    }
  }
  for (const char* key : {"address", "ca", "slug", "out"}) {
    if (!args.count(key)) return usage();
  }

  MemoryKeychain keychain;
  auth::Auth::Options options;
  options.backend =
      http::BackendSettings{"https://api.kavrohub.test", "dev-publishable-key", args["ca"], args["address"]};
  auto auth = auth::Auth::create(keychain, options);
  if (!auth) {
    std::fprintf(stderr, "auth: %s\n", auth.error().message().c_str());
    return 1;
  }
  if (auto signed_in = (*auth)->sign_in("demo@kavrolabs.test", "kavro-demo-2026"); !signed_in) {
    std::fprintf(stderr, "sign-in: %s\n", signed_in.error().message().c_str());
    return 1;
  }
  auto ticket = download::request_ticket(**auth, args["slug"], download::Component::plugin);
  if (!ticket) {
    std::fprintf(stderr, "ticket: %s\n", ticket.error().message().c_str());
    return 1;
  }
  if (print_url) {
    std::printf("%s\n", ticket->url.c_str());
    return 0;
  }

  NoEnvironment env;
  CountingEvents events;
  platform::ToolPaths tools;
  const download::Services services{env, events, tools, (*auth)->backend()};
  const std::filesystem::path out = args["out"];
  const staging::Folder folder{out, support::UniqueFd(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
  const auto start = std::chrono::steady_clock::now();
  auto digest =
      download::stream_to_disk(services, *ticket, folder, "bench.partial", args["slug"], download::Component::plugin);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!digest) {
    std::fprintf(stderr, "download: %s\n", digest.error().message().c_str());
    return 1;
  }
  if (ticket->sha256 && staging::hex(*digest) != *ticket->sha256) {
    std::fprintf(stderr, "download: the digest differs from the ticket's\n");
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f bytes=%llu events=%zu maxrss_kib=%ld\n", seconds,
              static_cast<unsigned long long>(ticket->byte_size), events.count, usage.ru_maxrss);
  return 0;
}
