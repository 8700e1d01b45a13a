// The install journal and its progress file as recovery reads them after a crash: never a crash,
// what it reads of a journal or of a progress file it writes back and reads again to the same
// entry or notes, and the check of the names in it answers for every entry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "install/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const hub::install::Reached notes = hub::install::parse_progress(text);
  std::string lines;
  for (const auto& [index, copy] : notes) lines += hub::install::progress_line(index, copy);
  if (hub::install::parse_progress(lines) != notes) std::abort();
  auto entry = hub::install::parse_journal(text);
  if (!entry) return 0;
  volatile bool usable = !hub::install::unusable_names(*entry);
  (void)usable;
  const std::string written = hub::install::serialise_journal(*entry);
  auto again = hub::install::parse_journal(written);
  if (!again || *again != *entry) std::abort();
  return 0;
}
