// Places an expanded content package with the Hub's own placement and reports the time taken and
// the peak memory, for scripts/bench-content.sh.
//
//   hub-bench-content --payload DIR --destination DIR --home DIR [--kind KIND]
//
// The payload is the Payload folder of an expanded package; the destination must not hold any of
// its files (nothing is claimed). The kind is "expansion" unless told. The placement keeps its
// journal in the data folder of HOME = the --home folder, as an install does, and the timed span
// ends when the journal is gone again.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "home_only.h"
#include "install/content.h"
#include "install/recovery.h"
#include "install/journal.h"
#include "install/placement.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"kind", "expansion"}};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key.rfind("--", 0) != 0) return 2;
    args[key.substr(2)] = argv[i + 1];
  }
  if (!args.count("payload") || !args.count("destination") || !args.count("home")) {
    std::fprintf(stderr, "usage: hub-bench-content --payload DIR --destination DIR --home DIR [--kind KIND]\n");
    return 2;
  }
  const hub::bench::HomeOnly env(args["home"]);
  const auto start = std::chrono::steady_clock::now();
  // The data folder is opened and judged once, as an install opens it.
  auto data = hub::settings::open_data_dir(env, hub::trust::MissingFolders::create);
  if (!data) {
    std::fprintf(stderr, "data folder: %s\n", data.error().message().c_str());
    return 1;
  }
  hub::install::Journal journal(*data, "bench");
  auto placed = hub::install::place_content(args["payload"], args["destination"], args["kind"], {}, journal);
  size_t files = 0;
  if (placed) {
    files = placed->files.size();
    auto settled =
        hub::install::settle(journal, std::move(*placed),
                             {"bench", hub::install::InstallKind::content, {}, {}, "1.0.0", args["destination"]});
    if (!settled) {
      std::fprintf(stderr, "settle: %s\n", settled.error().message().c_str());
      return 1;
    }
    journal.end(hub::install::finish(journal.work()).journal_end());
  }
  journal.end(hub::install::JournalEnd::goes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!placed) {
    std::fprintf(stderr, "place_content: %s\n", placed.error().message().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f files=%zu maxrss_kib=%ld\n", seconds, files, usage.ru_maxrss);
  return 0;
}
