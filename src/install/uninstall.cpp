#include "install/uninstall.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>

#include "install/files.h"
#include "install/journal.h"
#include "install/mounts.h"
#include "install/names.h"
#include "install/plugins.h"
#include "install/recovery.h"
#include "settings/settings.h"
#include "support/file_tree.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"
#include "trust/folders.h"

namespace hub::install {

namespace fs = std::filesystem;

namespace {

using detail::kOwnerCanRemove;

// A recorded file as the folder it lies in below the product's folder and its name; none when it
// does not lie below that folder under plain names.
struct Below {
  fs::path folder;  // relative to the product's folder; empty for the folder itself
  std::string name;
};

std::optional<Below> below(const std::vector<std::string>& own, const std::string& file) {
  const auto parts = support::plain_below(own, file);
  if (!parts) return std::nullopt;
  Below out;
  for (size_t i = 0; i + 1 < parts->size(); ++i) out.folder /= (*parts)[i];
  out.name = parts->back();
  return out;
}

// The refusal to remove anything through `folder`, which other accounts can change: the record
// stays, so the uninstall can be done again once the folder is the user's alone.
HubError changeable(const fs::path& folder) {
  return HubError::make(
      ErrorKind::untrusted,
      fmt::format("{} can be changed by other accounts on this computer, so the Hub does not uninstall through it, and "
                  "the product stays installed. {}",
                  detail::path_text(folder), trust::way_out(trust::kOthersCanChange, folder)));
}

// The first recorded file, for a failure that stops the uninstall before any file was reached.
std::string first_file(const Installed& entry) {
  return entry.files.empty() ? entry.path : entry.files.front();
}

Result<void> could_not_remove(const std::string& file, int err) {
  return fail(HubError::internal(fmt::format("could not remove {}: {}", file, trust::fault_text(err))));
}

// The way on past a product the Hub cannot reach, as the end of a sentence: installing it again,
// in another folder where `instead` names one (see trust::Way), makes the product's record name
// the new copy, which an uninstall can reach. It works where the folder that is missing cannot be
// made again (a drive's folder inside one of the system's) and for a path that names no folder
// any more, alike.
std::string install_again(std::string_view instead) {
  return fmt::format(
      "{}install the product again: the Hub then records the new copy in place of this one, and uninstalling "
      "removes it",
      instead.empty() ? std::string() : fmt::format("{} and ", instead));
}

// The refusal of an uninstall that cannot reach `path`, the product's folder or one of its
// bundles, because the folder that holds it, `parent`, is not there either: a drive that is not
// connected, a share that is not mounted. Forgetting the product then would leave its files
// unrecorded once the drive is back, so nothing is changed and the record stays whole. A path
// that an earlier Hub recorded with U+FFFD in place of bytes that were not text names no folder
// at all, so connecting a drive is no way on there.
HubError out_of_reach(const fs::path& parent, const fs::path& path, std::string_view instead) {
  const std::string shown = detail::path_text(path);
  if (shown.find("\uFFFD") != std::string::npos) {
    return HubError::make(ErrorKind::internal,
                          fmt::format("{} cannot be reached, because an earlier KAVRO Hub recorded its name with "
                                      "characters it could not keep (they show as \uFFFD), so nothing was "
                                      "uninstalled. To go on, {}.",
                                      shown, install_again(instead)));
  }
  return HubError::make(ErrorKind::internal,
                        fmt::format("{} cannot be found, so the Hub could not reach {} and nothing was uninstalled. "
                                    "To go on, connect the drive that holds it and uninstall again; if it cannot be "
                                    "connected, {}.",
                                    detail::path_text(parent), shown, install_again(instead)));
}

// The same refusal when `parent` is there, but is the empty folder that a drive was mounted on
// when the product was installed, and nothing is mounted there now.
HubError not_mounted(const fs::path& parent, const fs::path& path, std::string_view instead) {
  return HubError::make(ErrorKind::internal,
                        fmt::format("No drive is mounted at {} now, as one was when the Hub installed {}, so the Hub "
                                    "could not reach it and nothing was uninstalled. To go on, connect that drive and "
                                    "uninstall again; if it cannot be connected, {}.",
                                    detail::path_text(parent), detail::path_text(path), install_again(instead)));
}

// The refusal above for the product's folder `entry.path`, which is not there, when the folder
// that holds it is missing as well, or is a drive's mount folder with nothing mounted on it now;
// none otherwise: what was deleted by hand from a folder that is there is forgotten.
std::optional<HubError> unreachable(const Installed& entry, std::string_view instead) {
  const fs::path normal = support::normal_form(entry.path);
  const fs::path parent = normal.parent_path();
  auto opened = trust::open_folder(parent, trust::MissingFolders::fail);
  if (!opened) {
    if (opened.error().err != ENOENT) return std::nullopt;
    return out_of_reach(parent, normal, instead);
  }
  if (unmounted_since(entry, parent, opened->get())) return not_mounted(parent, normal, instead);
  return std::nullopt;
}

// What else the user can do about a content product, or a bundle of format `format`, that is out
// of reach: choose another of the folders that Preferences chooses; none for the fixed folders
// (the presets folder, the AU folder), which an install makes again where they are missing.
std::string_view instead_for(const Services& services, const Installed& entry) {
  const auto home = services.env.get("HOME");
  if (home && !home->empty() && support::same_path(entry.path, names::presets_folder(*home))) return {};
  return trust::kChooseContentFolder;
}

std::string_view instead_for(Format format) {
  return format == Format::vst3 ? trust::kChoosePluginFolder : std::string_view();
}

// Removes the recorded files below the open product folder `product`, counting them in `removed`.
// A folder that is not there held nothing more; a link, or another account's folder, leads
// nowhere: the files behind it are left alone, with a sentence in `problems`, and the folder goes
// into `left`. A folder that other accounts can change, and any other failure, stop everything.
Result<void> remove_files(const Installed& entry, int product, std::vector<std::string>& problems,
                          std::set<fs::path>& left, size_t& removed) {
  const auto own = support::path_components(entry.path);
  for (const auto& file : entry.files) {
    const auto where = below(own, file);
    if (!where) {
      problems.push_back(fmt::format("{} is not in {}, so it was left alone.", file, entry.path));
      continue;
    }
    if (left.contains(where->folder)) continue;
    auto folder = trust::open_below(product, where->folder, trust::MissingFolders::fail);
    if (!folder) {
      const int err = folder.error();
      if (err == ENOENT || err == ENOTDIR) continue;  // the folder is gone, and the file with it
      const std::string shown = detail::path_text(fs::path(entry.path) / where->folder);
      if (err == ELOOP) {
        problems.push_back(
            fmt::format("{} now leads through a link, so the files the Hub put there were left alone.", shown));
      } else if (err == trust::kOtherAccount) {
        problems.push_back(
            fmt::format("{} belongs to another account, so the files the Hub put there were left alone. To go on, {}.",
                        shown, kOwnerCanRemove));
      } else if (err == trust::kOthersCanChange) {
        return fail(changeable(fs::path(entry.path) / where->folder));
      } else {
        return could_not_remove(file, err);
      }
      left.insert(where->folder);
      continue;
    }
    // Another account's file at a recorded name is not the one the Hub put there.
    if (trust::another_accounts(folder->get(), where->name)) {
      problems.push_back(
          fmt::format("{} belongs to another account, so it is no longer the file the Hub installed and "
                      "was left alone. To go on, {}.",
                      file, kOwnerCanRemove));
      continue;
    }
    if (::unlinkat(folder->get(), where->name.c_str(), 0) == 0) {
      ++removed;
      continue;
    }
    if (errno == ENOENT) continue;
    return could_not_remove(file, errno);
  }
  return {};
}

// Removes the folders that directly held recorded files, deepest first, where they are empty
// now; the product's own folder stays, and so does what was left alone and everything below it.
void remove_emptied_folders(const Installed& entry, int product, const std::set<fs::path>& left) {
  const auto own = support::path_components(entry.path);
  std::vector<fs::path> folders;
  for (const auto& file : entry.files) {
    const auto where = below(own, file);
    if (where && !where->folder.empty()) folders.push_back(where->folder);
  }
  std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return support::path_components(a).size() > support::path_components(b).size();
  });
  auto left_alone = [&](const fs::path& folder) {
    for (fs::path part = folder; !part.empty(); part = part.parent_path()) {
      if (left.contains(part)) return true;
    }
    return false;
  };
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i > 0 && support::same_path(folders[i], folders[i - 1])) continue;
    if (left_alone(folders[i])) continue;
    // Only an empty folder goes; one that still holds something, or any other failure, stays.
    auto parent = trust::open_below(product, folders[i].parent_path(), trust::MissingFolders::fail);
    if (parent) (void)::unlinkat(parent->get(), folders[i].filename().c_str(), AT_REMOVEDIR);
  }
}

// Removes the recorded files, then the emptied folders that held them directly. The way to the
// product's folder may pass the user's own links; everything below it is reached through folder
// handles that never follow a link. Another account's folder or link on the way leaves the files
// alone, with a sentence in `problems`; a folder on the way that other accounts can change stops
// everything, and the record stays, so the uninstall can be repeated once the folder is the
// user's alone. Only a product folder that is not there, in a folder that is, counts as gone; one
// whose folder is missing too, or is a drive's mount folder with nothing mounted on it now, is out
// of reach, and one that cannot be opened otherwise stops everything. `removed` counts the files
// removed.
Result<void> remove_content(const Services& services, const Installed& entry, std::vector<std::string>& problems,
                            size_t& removed) {
  auto product = trust::open_folder(entry.path, trust::MissingFolders::fail);
  if (!product) {
    const auto& fault = product.error();
    if (fault.err == ENOENT) {
      if (auto refused = unreachable(entry, instead_for(services, entry))) return fail(std::move(*refused));
      return {};  // deleted by hand
    }
    if (fault.err == ENOTDIR) return {};  // nothing of the product is there
    if (fault.err == trust::kOtherAccount) {
      problems.push_back(
          fmt::format("{} belongs to another account, so the files the Hub put in {} were left alone. "
                      "To go on, {}.",
                      detail::path_text(fault.at), entry.path, kOwnerCanRemove));
      return {};
    }
    if (fault.err == ELOOP) {
      problems.push_back(
          fmt::format("{} leads through a loop of links, so the files the Hub put there were left alone.", entry.path));
      return {};
    }
    if (fault.err == trust::kOthersCanChange) {
      return fail(changeable(fault.at));
    }
    return could_not_remove(first_file(entry), fault.err);
  }
  std::set<fs::path> left;
  HUB_TRY_VOID(remove_files(entry, product->get(), problems, left, removed));
  remove_emptied_folders(entry, product->get(), left);
  return {};
}

// Removes the bundle folder `name` in `folder` with everything in it, its Info.plist last: a
// bundle that could only be partly removed still names itself, so a later uninstall recognises
// it and tries again. A link at the name is removed itself, never what it points to.
int remove_bundle_tree(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(folder, name.c_str(), 0) == 0 ? 0 : errno;
  auto bundle = trust::open_below(folder, name, trust::MissingFolders::fail);
  if (bundle) {
    int err = support::remove_tree_except(bundle->get(), "Contents");
    auto contents = trust::open_below(bundle->get(), "Contents", trust::MissingFolders::fail);
    if (contents) {
      if (const int failed = support::remove_tree_except(contents->get(), "Info.plist"); err == 0) err = failed;
    }
    if (err != 0) return err;
  }
  return support::remove_tree_at(folder, name.c_str());
}

// Takes the bundle `name` out of its place in the open folder `folder` in one step, under the
// private name `outgoing` that the journal names, and removes it there; a bundle that cannot be
// removed whole goes back to its place. 0 or the error; `stranded` is set when it could not go
// back either, so that recovery finishes it.
int take_out(int folder, const std::string& name, const std::string& outgoing, bool& stranded) {
  if (const int err = trust::rename_no_replace(folder, name, folder, outgoing); err != 0) return err;
  const int err = remove_bundle_tree(folder, outgoing);
  if (err != 0 && trust::rename_no_replace(folder, outgoing, folder, name) != 0) stranded = true;
  return err;
}

// The recorded bundles that are still the plug-in the Hub installed, with their folders open. The
// others are left alone: `problems` gets a sentence for each that stays on disk, and `kept` the
// ones that stay recorded. A bundle whose folder is missing, or missing from a drive's mount
// folder with nothing mounted on it now, is out of reach, and refuses the whole uninstall before
// anything is removed.
struct Removals {
  std::vector<const Bundle*> bundles;
  WorkFolders folders;  // one per bundle
};

Result<Removals> still_installed(const Services& services, const Installed& entry, std::vector<std::string>& problems,
                                 std::vector<Bundle>& kept) {
  Removals out;
  for (const auto& bundle : entry.bundles) {
    const fs::path path = support::normal_form(bundle.path);
    auto folder = trust::open_folder(path.parent_path(), trust::MissingFolders::fail);
    if (!folder) {
      const auto& fault = folder.error();
      if (fault.err == ENOENT) return fail(out_of_reach(path.parent_path(), path, instead_for(bundle.format)));
      if (fault.err == ENOTDIR) continue;  // nothing of the plug-in there
      if (fault.err == trust::kOtherAccount) {
        problems.push_back(fmt::format("{} belongs to another account, so {} was left alone. To go on, {}.",
                                       detail::path_text(fault.at), bundle.path, kOwnerCanRemove));
        continue;
      }
      if (fault.err == trust::kOthersCanChange) {
        problems.push_back(
            fmt::format("{} could not be removed: {} can be changed by other accounts on this computer. {}",
                        bundle.path, detail::path_text(fault.at), trust::way_out(fault.err, fault.at)));
      } else {
        problems.push_back(fmt::format("{} could not be removed: {}.", bundle.path, trust::fault_text(fault.err)));
      }
      kept.push_back(bundle);
      continue;
    }
    // Deleted by hand, or nothing there that can be looked at: nothing of the plug-in to remove;
    // unless the folder is a drive's mount folder with nothing mounted on it now.
    struct stat st {};
    const std::string name = path.filename();
    if (::fstatat(folder->get(), name.c_str(), &st, 0) != 0) {
      if (errno == ENOENT && unmounted_since(entry, path.parent_path(), folder->get())) {
        return fail(not_mounted(path.parent_path(), path, instead_for(bundle.format)));
      }
      continue;
    }
    // Another account's bundle at the recorded name is never the plug-in the Hub installed, whatever
    // it says of itself.
    if (trust::another_accounts(folder->get(), name)) {
      problems.push_back(
          fmt::format("{} belongs to another account, so it is no longer the plug-in the Hub installed "
                      "and was left alone. To go on, {}.",
                      bundle.path, kOwnerCanRemove));
      continue;
    }
    if (plist_value_at(services.tools, folder->get(), name, "CFBundleIdentifier") != bundle.id) {
      problems.push_back(
          fmt::format("{} is no longer the plug-in the Hub installed, so it was left alone.", bundle.path));
      continue;
    }
    out.bundles.push_back(&bundle);
    out.folders.push_back(std::move(*folder));
  }
  return out;
}

// Removes each bundle that is still the plug-in the Hub installed. Returns the bundles whose
// removal failed, in the order of the record; `problems` gets one sentence per bundle left on
// disk, and `removed` the path of each bundle removed.
Result<std::vector<Bundle>> remove_bundles(const Services& services, const settings::DataFolder& data,
                                           const Installed& entry, std::vector<std::string>& problems,
                                           std::vector<std::string>& removed) {
  std::vector<Bundle> kept;
  Removals removals = HUB_TRY(still_installed(services, entry, problems, kept));
  if (!removals.bundles.empty()) {
    // Noted before the first bundle moves: a removal cut short is finished by the next Hub.
    Journal journal(data, entry.product_slug);
    journal.starts_from(entry);
    std::vector<JournalBundle> noted;
    for (const Bundle* bundle : removals.bundles) noted.push_back({bundle->name, bundle->id, bundle->path});
    HUB_TRY_VOID(journal.begin_removal(std::move(noted), std::move(removals.folders)));
    bool stranded = false;
    for (size_t i = 0; i < removals.bundles.size(); ++i) {
      const int folder = journal.work().folders[i].get();
      const std::string name = fs::path(removals.bundles[i]->path).filename();
      // Nothing moves without its note; the manifest is left as it is. A bundle whose identity
      // cannot be read is noted by none, which nothing matches.
      HUB_TRY_VOID(journal.reaching(i, identity_at(folder, name).value_or(FileId{})));
      if (const int failed = take_out(folder, name, names::bundle_outgoing(name, journal.tag()), stranded);
          failed != 0) {
        problems.push_back(
            fmt::format("{} could not be removed: {}.", removals.bundles[i]->path, std::strerror(failed)));
        kept.push_back(*removals.bundles[i]);
      } else {
        removed.push_back(removals.bundles[i]->path);
      }
    }
    // A bundle that could not be put back at its name waits for recovery to finish removing it.
    journal.end(stranded ? JournalEnd::waits : JournalEnd::goes);
  }
  std::vector<Bundle> ordered;
  for (const auto& bundle : entry.bundles) {
    if (std::find(kept.begin(), kept.end(), bundle) != kept.end()) ordered.push_back(bundle);
  }
  return ordered;
}

// What earlier work on the product set aside and its journals still name (a copy whose name was
// taken) is settled as this uninstall removes the product: the product's copies go, into `taken`,
// and what of the user's stays aside gets a sentence in `problems` that says where it is. Runs once
// the record is gone, under the product's lock.
void settle_set_aside(const Services& services, const settings::DataFolder& data, const std::string& slug,
                      std::vector<std::string>& problems, std::vector<TakenAway>& taken) {
  Completion settled = recover_product(services, data, slug);
  for (const auto& kept : settled.kept) problems.push_back(kept.said);
  taken = std::move(settled.taken);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// What an uninstall took away: the number of recorded files, or the recorded bundles by path, and
// the copies of the product that earlier work had set aside.
struct Removed {
  size_t files = 0;
  std::vector<std::string> bundles;
  std::vector<TakenAway> set_aside;

  bool any() const { return files > 0 || !bundles.empty() || !set_aside.empty(); }
};

std::string files_text(size_t n) {
  return fmt::format("{} {}", n, n == 1 ? "file" : "files");
}

// The sentence that says what an uninstall that failed, or left things alone, did remove: the
// page shows the product as it is now, and the answer says how it came to be so.
std::string removed_text(const Installed& entry, const Removed& removed) {
  std::vector<std::string> parts = removed.bundles;
  if (removed.files > 0) parts.push_back(fmt::format("{} it had put in {}", files_text(removed.files), entry.path));
  for (const auto& copy : removed.set_aside) {
    if (copy.files == 0) {
      parts.push_back(fmt::format("the earlier copy of {} that was kept at {}", detail::path_text(copy.shown),
                                  detail::path_text(copy.copy)));
    } else {
      parts.push_back(fmt::format("{} of the earlier copy of {} that is kept at {}", files_text(copy.files),
                                  detail::path_text(copy.shown), detail::path_text(copy.copy)));
    }
  }
  if (parts.empty()) return "Nothing was removed.";
  return fmt::format("The Hub removed {}.", support::listed(parts));
}

// `error` with the sentence `also` after it.
HubError with_sentence(const HubError& error, const std::string& also) {
  std::string message = error.message();
  if (!message.empty() && message.back() != '.') message += '.';
  return HubError::make(error.kind(), message + " " + also);
}

}  // namespace

Result<void> uninstall_product(InstallLock& lock, const Services& services, const std::string& slug) {
  try {
    auto guard = HUB_TRY(lock.acquire());
    // The records and journals are trusted only in a data folder no one else can change.
    const settings::DataFolder data = HUB_TRY(settings::open_data_dir(services.env, trust::MissingFolders::create));
    recover_interrupted(services, data);
    const ProductLock product = HUB_TRY(ProductLock::take(data, slug));
    return uninstall(services, data, slug);
  } catch (const std::exception& e) {
    return fail(HubError::internal(e.what()));
  } catch (...) {
    return fail(HubError::internal("the uninstall task failed"));
  }
}

Result<void> uninstall(const Services& services, const settings::DataFolder& data, const std::string& slug) {
  const std::vector<Installed> records = HUB_TRY(manifest(data));
  const auto found =
      std::find_if(records.begin(), records.end(), [&](const Installed& r) { return r.product_slug == slug; });
  if (found == records.end()) return {};
  const Installed entry = *found;
  // An uninstall that could not change the record must not have removed anything.
  HUB_TRY_VOID(manifest_can_change(data));

  std::vector<std::string> problems;
  Removed removed;
  // A failure once anything was removed says what was.
  auto failed = [&](const HubError& error) {
    return fail(removed.any() ? with_sentence(error, removed_text(entry, removed)) : error);
  };
  std::optional<Installed> rest;
  if (entry.kind == InstallKind::content) {
    if (auto done = remove_content(services, entry, problems, removed.files); !done) return failed(done.error());
  } else {
    auto kept = remove_bundles(services, data, entry, problems, removed.bundles);
    if (!kept) return failed(kept.error());
    if (!kept->empty()) {
      rest = entry;
      rest->path = kept->front().path;
      rest->bundles = std::move(*kept);
    }
  }
  // The record is changed as it stands now, so that what another Hub of the user's recorded for
  // other products meanwhile stays.
  auto written = update_manifest(data, [&](std::vector<Installed>& now) {
    const auto at = std::find_if(now.begin(), now.end(), [&](const Installed& r) { return r.product_slug == slug; });
    if (at == now.end()) return;
    const auto position = now.erase(at);
    if (rest) now.insert(position, std::move(*rest));
  });
  if (!written) return failed(written.error());
  settle_set_aside(services, data, slug, problems, removed.set_aside);
  if (!problems.empty()) return fail(HubError::internal(joined(problems) + " " + removed_text(entry, removed)));
  return {};
}

}  // namespace hub::install
