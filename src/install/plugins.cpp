#include "install/plugins.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "build_config.h"
#include "install/files.h"
#include "install/journal.h"
#include "install/mounts.h"
#include "install/names.h"
#include "platform/open_files.h"
#include "settings/settings.h"
#include "support/file_tree.h"
#include "support/paths.h"
#include "support/text.h"
#include "trust/folders.h"
#include "verify/verify.h"

namespace hub::install {

namespace fs = std::filesystem;

namespace {

using detail::path_text;
using detail::untrusted;

// An Info.plist is a few kilobytes; anything beyond this is not one.
constexpr uint64_t kMaxPlistBytes = 16 << 20;
constexpr std::chrono::milliseconds kPlistTimeLimit{60'000};
std::atomic<int64_t> plist_time_limit_ms{kPlistTimeLimit.count()};
std::atomic<int64_t> codesign_time_limit_ms{verify::kDefaultTimeLimit.count()};

constexpr std::string_view kNotSigned =
    "That plug-in is not signed by KAVRO Labs, or has been altered since it was. Nothing was installed.";

std::optional<Format> format_of(std::string_view name) {
  const auto ext = support::name_extension(name);
  if (ext == "component") return Format::au;
  if (ext == "vst3") return Format::vst3;
  return std::nullopt;
}

// Following links, as the user's own folders may be reached through one.
bool something_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What else the user can do when the way to a format's folder is refused: the VST3 folder is the
// one Preferences chooses; the AU folder is fixed.
std::string_view instead_of(Format format) {
  return format == Format::vst3 ? trust::kChoosePluginFolder : std::string_view();
}

std::string os_error(int err) {
  return std::strerror(err);
}

// What the copy tool said, with the paths it was handed as the user knows them: the package's,
// which it reached through this process's descriptors (those in `handed`), and the copy's, `name`
// in the private folder `incoming` of the plug-in folder `dir_path` it worked in.
std::string as_the_user_knows(std::string_view said, const fs::path& dir_path, const std::string& incoming,
                              const std::string& name, const std::vector<int>& handed) {
  const std::string text = platform::known_paths_in(support::trim_unicode(said), handed);
  const std::string whole = path_text(dir_path / incoming / name);
  std::string out;
  for (size_t at = 0;;) {
    const size_t found = text.find(name, at);
    if (found == std::string::npos) return out + text.substr(at);
    out += text.substr(at, found - at);
    out += found > 0 && text[found - 1] == '/' ? name : whole;
    at = found + name.size();
  }
}

// The plan's bundle copied beside its target, not yet in place: `name` in the folder `holder`.
struct Copy {
  support::UniqueFd holder;  // the private folder the copy was made in, open
};

// Copies the plan's bundle into the plug-in folder `dir`, as `plan.name` inside a folder made
// here, `incoming`: exclusively, for this user alone (0700), under a name no one could know before
// this work began. The copy tool starts in that private folder and is handed only the bundle's
// name, so what it writes lands in nothing that someone else made, and no other account reaches
// the copy while it is made, whatever bits the package gives its folders; once it is made, it gets
// the bits the user's own files get.
Result<Copy> copy_beside(const platform::ToolPaths& tools, const Plan& plan, int dir, const std::string& incoming,
                         const std::vector<int>& held) {
  auto copy_failed = [&](const std::string& why) {
    return fail(HubError::internal(fmt::format("could not copy the plug-in into place: {}", why)));
  };
  if (::mkdirat(dir, incoming.c_str(), 0700) != 0) {
    if (errno == EEXIST) {
      return fail(detail::name_taken(dir, incoming, plan.dir / incoming,
                                     fmt::format("the new copy of {} could not be made there", plan.name),
                                     instead_of(plan.format)));
    }
    return copy_failed(os_error(errno));
  }
  auto opened = trust::open_below(dir, incoming, trust::MissingFolders::fail);
  if (!opened) return copy_failed(trust::fault_text(opened.error()));
  Copy copy{std::move(*opened)};
  auto copied = verify::run_program(
      {tools.cp, {"-Rp", plan.source.string(), plan.name}, verify::kDefaultTimeLimit, held, copy.holder.get()});
  if (!copied) return fail(HubError::internal(fmt::format("could not copy: {}", copied.error())));
  if (!copied->success) return copy_failed(as_the_user_knows(copied->err, plan.dir, incoming, plan.name, held));
  struct stat st {};
  if (::fstatat(copy.holder.get(), plan.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return copy_failed(
        fmt::format("{} is not the folder the copy was to make", path_text(plan.dir / incoming / plan.name)));
  }
  // The copy keeps the package's bits; what lands in the user's folder gets the bits the user's
  // own files get, so no other account can change code that audio software loads.
  if (const int err = support::apply_umask_below_at(copy.holder.get(), plan.name.c_str()); err != 0) {
    return copy_failed(os_error(err));
  }
  return copy;
}

// Places the `index`-th plan into its folder, which the journal holds open: the copy is made
// beside the target, the earlier copy of the plug-in (checked again right before anything moves)
// goes aside, and the new one takes the target's name. Renames never go over anything: a name
// that was free a moment ago and is taken now is someone else's; and another account's entry at
// the target is never moved.
Result<void> place_one(const platform::ToolPaths& tools, const Plan& plan, size_t index, const std::vector<int>& held,
                       Journal& journal) {
  const int dir = journal.work().folders[index].get();
  const std::string incoming = names::bundle_incoming(plan.name, journal.tag());
  const Copy copy = HUB_TRY(copy_beside(tools, plan, dir, incoming, held));
  struct stat st {};
  if (::fstatat(dir, plan.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (trust::another_accounts(dir, plan.name)) {
      return fail(detail::held_by_another_account(plan.target, instead_of(plan.format)));
    }
    if (plist_value_at(tools, dir, plan.name, "CFBundleIdentifier") != plan.id) {
      return fail(
          untrusted(fmt::format("A different plug-in called {} appeared in your {} folder while this was "
                                "installing. Nothing was changed \u2014 please move it aside first.",
                                plan.name, format_label(plan.format))));
    }
    const std::string outgoing = names::bundle_outgoing(plan.name, journal.tag());
    if (const int err = trust::rename_no_replace(dir, plan.name, dir, outgoing); err != 0) {
      if (err == EEXIST) {
        return fail(detail::name_taken(dir, outgoing, plan.dir / outgoing,
                                       fmt::format("the earlier copy of {} could not be set aside", plan.name),
                                       instead_of(plan.format)));
      }
      return fail(HubError::internal(fmt::format("could not replace the old version: {}", os_error(err))));
    }
  }
  // The copy's identity is read last, with the bits it keeps, just before it takes its name.
  const auto id = identity_at(copy.holder.get(), plan.name);
  if (!id) {
    return fail(HubError::internal(fmt::format("could not copy the plug-in into place: {}", os_error(id.error()))));
  }
  HUB_TRY_VOID(journal.reaching(index, *id));
  if (const int err = trust::rename_no_replace(copy.holder.get(), plan.name, dir, plan.name); err != 0) {
    if (err == EEXIST) {
      return fail(detail::name_taken(dir, plan.name, plan.target,
                                     fmt::format("the new copy of {} could not take its place", plan.name),
                                     instead_of(plan.format), detail::Taken::target));
    }
    return fail(HubError::internal(fmt::format("could not install: {}", os_error(err))));
  }
  // The private folder is empty now; a finish would take it away, but its name is free at once.
  (void)::unlinkat(dir, incoming.c_str(), AT_REMOVEDIR);
  return {};
}

// Runs `step(folder, bundle, index)` for each bundle of the work, last first.
template <typename Step>
Completion for_each_bundle(const Work& work, Step&& step) {
  Completion outcome;
  for (size_t i = work.entry.bundles.size(); i-- > 0;) {
    if (i >= work.folders.size()) continue;
    outcome.add(step(work.folders[i].get(), work.entry.bundles[i], i));
  }
  return outcome;
}

// The property-list tool's answer for the open Info.plist `file`, when it is a regular file of a
// sensible size: a pipe or a device there would keep the tool reading forever. The time limit
// covers what changes after this look.
std::optional<std::string> plist_of(const platform::ToolPaths& tools, const support::UniqueFd& file,
                                    const std::string& key) {
  struct stat st {};
  if (!file.is_open() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxPlistBytes) {
    return std::nullopt;
  }
  auto printed = verify::run({tools.plistbuddy,
                              {"-c", "Print :" + key, platform::path_of_open(file.get()).string()},
                              std::chrono::milliseconds(plist_time_limit_ms.load()),
                              {file.get()}});
  if (!printed || !printed->success) return std::nullopt;
  std::string_view value = support::trim_unicode(printed->out);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

constexpr int kPlistFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

void set_plist_time_limit_ForTesting(std::chrono::milliseconds limit) {
  plist_time_limit_ms.store(limit.count() > 0 ? limit.count() : kPlistTimeLimit.count());
}

void set_codesign_time_limit_ForTesting(std::chrono::milliseconds limit) {
  codesign_time_limit_ms.store(limit.count() > 0 ? limit.count() : verify::kDefaultTimeLimit.count());
}

std::optional<std::string> plist_value(const platform::ToolPaths& tools, const fs::path& bundle,
                                       const std::string& key) {
  const fs::path plist = bundle / "Contents" / "Info.plist";
  return plist_of(tools, support::UniqueFd(::open(plist.c_str(), kPlistFlags)), key);
}

std::optional<std::string> plist_value_at(const platform::ToolPaths& tools, int dir, const std::string& name,
                                          const std::string& key) {
  // Only read, and read as the tool would read the bundle by its path: its own name and the names
  // inside it may be links; the folder it lies in is the one that was opened.
  return plist_of(
      tools, support::UniqueFd(::openat(dir, (fs::path(name) / "Contents" / "Info.plist").c_str(), kPlistFlags)), key);
}

Result<std::vector<Plan>> plan_bundles(const platform::ToolPaths& tools, const std::vector<fs::path>& bundles,
                                       const fs::path& vst3_dir, const fs::path& au_dir) {
  std::vector<Plan> plans;
  for (const auto& source : bundles) {
    auto name = support::file_name(source);
    if (!name || !support::is_valid_utf8(*name)) return fail(HubError::internal("unreadable bundle name"));
    if (!acceptable_bundle_name(*name)) return fail(untrusted("That package has an unexpected shape."));
    const Format format = *format_of(*name);
    auto id = plist_value(tools, source, "CFBundleIdentifier");
    if (!id) return fail(untrusted("That plug-in has no identifier."));
    Plan plan{source, *name, *id, format == Format::au ? au_dir : vst3_dir, {}, format};
    plan.target = plan.dir / plan.name;
    for (const auto& earlier : plans) {
      if (earlier.format == format) {
        return fail(
            untrusted(fmt::format("That download contains two {} plug-ins ({} and {}), which is not a "
                                  "shape we publish.",
                                  format_label(format), earlier.name, plan.name)));
      }
    }
    for (const auto& earlier : plans) {
      if (support::same_path(earlier.target, plan.target)) {
        return fail(untrusted("That download would install two plug-ins to the same place."));
      }
    }
    plans.push_back(std::move(plan));
  }
  std::stable_sort(plans.begin(), plans.end(), [](const Plan& a, const Plan& b) { return a.format < b.format; });
  // What is at the targets now is looked at in placement order, so that of two targets that are
  // taken, the refusal always names the same one, whatever order the package lists its bundles in.
  for (const auto& plan : plans) {
    if (trust::another_accounts(plan.target)) {
      return fail(detail::held_by_another_account(plan.target, instead_of(plan.format)));
    }
    if (something_at(plan.target) && plist_value(tools, plan.target, "CFBundleIdentifier") != plan.id) {
      return fail(
          untrusted(fmt::format("There is already a different plug-in called {} in your {} folder. Nothing "
                                "was changed \u2014 please move it aside first.",
                                plan.name, format_label(plan.format))));
    }
  }
  return plans;
}

Result<Placed> place_all(const platform::ToolPaths& tools, const std::vector<Plan>& plans, const std::vector<int>& held,
                         Journal& journal) {
  // The user's plug-in folders may be links of theirs; a folder or link on the way that another
  // account owns or can change refuses the install before anything is written.
  WorkFolders folders;
  for (const auto& plan : plans) {
    auto opened = trust::open_folder(plan.dir, trust::MissingFolders::create);
    if (!opened) {
      if (auto refused = detail::untrusted_way(opened.error(), instead_of(plan.format))) {
        return fail(std::move(*refused));
      }
      return fail(HubError::internal(
          fmt::format("could not create {}: {}", path_text(plan.dir), trust::fault_text(opened.error().err))));
    }
    folders.push_back(std::move(*opened));
  }
  std::vector<JournalBundle> noted;
  for (const auto& plan : plans) noted.push_back({plan.name, plan.id, path_text(plan.target)});
  HUB_TRY_VOID(journal.begin_plugin(std::move(noted), std::move(folders)));

  Placed placed;
  for (size_t i = 0; i < plans.size(); ++i) HUB_TRY_VOID(place_one(tools, plans[i], i, held, journal));
  for (const auto& plan : plans) placed.bundles.push_back({plan.name, plan.id, path_text(plan.target), plan.format});
  return placed;
}

namespace {

// The bundle that the work set aside for `bundle`, in its open plug-in folder `folder`.
detail::Touched earlier_bundle(const Work& work, int folder, const JournalBundle& bundle) {
  return {folder, bundle.name, names::bundle_outgoing(bundle.name, work.entry.tag),
          names::bundle_removing(bundle.name, work.entry.tag), bundle.target};
}

// Settles the plug-in work, the product's record having changed `since` it began (to `now`): the
// work's own copies go, and each bundle it set aside goes where the one table says (see
// detail::fate_of). The tools tell a bundle's identifier; only an undo, which never asks it, goes
// without them.
Completion settle_plugin(const Work& work, detail::Since since, const std::optional<Installed>& now,
                         const platform::ToolPaths* tools) {
  // The record's bundle at `target`, of `record` when it is a plug-in's.
  auto bundle_at = [](const std::optional<Installed>& record, const std::string& target) -> const Bundle* {
    if (!record || record->kind != InstallKind::plugin) return nullptr;
    for (const auto& bundle : record->bundles) {
      if (support::same_path(bundle.path, target)) return &bundle;
    }
    return nullptr;
  };
  auto carries = [&](int folder, const std::string& name, const Bundle* recorded) {
    return recorded != nullptr && tools != nullptr &&
           plist_value_at(*tools, folder, name, "CFBundleIdentifier") == recorded->id;
  };
  return for_each_bundle(work, [&](int folder, const JournalBundle& bundle, size_t i) {
    const fs::path at = fs::path(bundle.target).parent_path();
    const std::string incoming = names::bundle_incoming(bundle.name, work.entry.tag);
    // The copy the work was still making goes first: the placed copy leaves its name through it.
    Completion outcome = detail::take_away(folder, incoming, at / incoming);
    if (!outcome.done()) return outcome;
    // Out of the way in one step, so the earlier copy can go back at once.
    const Completion moved = detail::move_noted_copy(folder, bundle.name, work.reached, i, incoming, bundle.target);
    if (!moved.done()) return moved;
    const detail::Holder holder = detail::holder_at(folder, bundle.name, since, [&](const struct stat& st) {
      return S_ISDIR(st.st_mode) && carries(folder, bundle.name, bundle_at(now, bundle.target));
    });
    // The earlier bundle is the product's when it carries the identifier the earlier record names
    // at its place: an uninstall removes it whole. Its Info.plist is read here only, while the
    // bundle is whole; once judged, it leaves its name before anything in it goes.
    auto uninstall = [&](const detail::Touched& touched, bool& remains) {
      remains = !carries(touched.dir, touched.aside, bundle_at(work.entry.before, bundle.target));
      return remains ? Completion{} : detail::let_go(touched);
    };
    // A bundle is one plug-in, whatever the user put in it: where the later install holds its name,
    // it goes whole.
    return moved.and_then([&] {
      return detail::settle_aside(earlier_bundle(work, folder, bundle), since, holder, detail::AsideHolds::the_record,
                                  uninstall)
          .and_then([&] { return detail::take_away(folder, incoming, at / incoming); });
    });
  });
}

}  // namespace

Completion undo_plugin(const Work& work) {
  return settle_plugin(work, detail::Since::unchanged, work.entry.before, nullptr);
}

Completion supersede_plugin(const Work& work, const std::optional<Installed>& now, const platform::ToolPaths& tools) {
  return settle_plugin(work, detail::since_work(work.entry, now), now, &tools);
}

Completion finish_plugin(const Work& work) {
  return for_each_bundle(work, [&](int folder, const JournalBundle& bundle, size_t) {
    const fs::path at = fs::path(bundle.target).parent_path();
    const std::string incoming = names::bundle_incoming(bundle.name, work.entry.tag);
    const detail::Touched outgoing = earlier_bundle(work, folder, bundle);
    Completion outcome = detail::take_away(folder, incoming, at / incoming);
    outcome.add(detail::finish_going(outgoing).and_then([&] { return detail::let_go(outgoing); }));
    return outcome;
  });
}

Result<Installed> install_plugin(const Services& services, const settings::Settings& chosen,
                                 const std::vector<fs::path>& bundles, const std::vector<int>& held,
                                 const std::string& slug, const std::string& package_version, Journal& journal) {
  const std::string requirement =
      fmt::format("=anchor apple generic and certificate leaf[subject.OU] = \"{}\"", build::kExpectedTeamId);
  const std::chrono::milliseconds codesign_limit(codesign_time_limit_ms.load());
  for (const auto& bundle : bundles) {
    auto checked = HUB_TRY(verify::run({services.tools.codesign,
                                        {"--verify", "--strict", "--deep", "-R", requirement, bundle.string()},
                                        codesign_limit,
                                        held}));
    // A check stopped at its time limit has judged nothing: no refusal of the plug-in.
    if (checked.timed_out) {
      return fail(HubError::make(
          ErrorKind::internal,
          fmt::format("The check of this plug-in did not finish within {}, so it was stopped. Nothing was installed; "
                      "try again.",
                      verify::time_limit_text(codesign_limit))));
    }
    if (!checked.success) return fail(untrusted(std::string(kNotSigned)));
  }
  const fs::path vst3_dir = HUB_TRY(settings::plugin_dir(services.env, chosen));
  const auto home = services.env.get("HOME");
  if (!home || home->empty()) return fail(HubError::internal("no home directory"));
  const fs::path au_dir = fs::path(*home) / "Library" / "Audio" / "Plug-Ins" / "Components";
  // The record names each bundle by its path as text: a path that is not text would name some
  // other place. The fixed AU folder is looked at first: when the home folder's name is the
  // cause, no plug-in folder chosen in Preferences helps, and the answer says so.
  if (!support::is_valid_utf8(au_dir.native())) {
    return fail(detail::home_not_text(*home, au_dir, "plug-in", "the AU plug-in folder"));
  }
  if (!support::is_valid_utf8(vst3_dir.native())) {
    return fail(detail::not_text(vst3_dir, instead_of(Format::vst3)));
  }

  // A way that is not trusted is refused before planning reads anything through it; a folder
  // that is not there yet is made only once the plan holds. The fixed AU folder comes first here
  // too, so the answer never suggests choosing another VST3 folder while the AU one is refused.
  for (const auto& [dir, format] : {std::pair{au_dir, Format::au}, std::pair{vst3_dir, Format::vst3}}) {
    if (auto walked = trust::open_folder(dir, trust::MissingFolders::fail); !walked) {
      if (auto refused = detail::untrusted_way(walked.error(), instead_of(format))) return fail(std::move(*refused));
    }
  }
  const auto plans = HUB_TRY(plan_bundles(services.tools, bundles, vst3_dir, au_dir));
  const Placed placed = HUB_TRY(place_all(services.tools, plans, held, journal));
  const std::string version = plist_value_at(services.tools, journal.work().folders.front().get(), plans.front().name,
                                             "CFBundleShortVersionString")
                                  .value_or(package_version);
  Installed record{slug, InstallKind::plugin, placed.bundles, {}, version, placed.bundles.front().path};
  note_mount_roots(record);
  return settle(journal, placed, std::move(record));
}

}  // namespace hub::install
