// Drives mounted at fixed folders: a product installed on a drive whose mount folder stays behind,
// empty, while nothing is mounted there is out of reach then, not deleted by hand; the note of
// such folders that an install keeps in the product's record; and the way on past a product that
// the Hub cannot reach, by installing it again elsewhere, as the user (an unprivileged account)
// takes it.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "install/install.h"
#include "install/manifest.h"
#include "install/uninstall.h"
#include "settings/settings.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/paths.h"
#include "support/processes.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;
using test::kPackages;
using test::kUnprivileged;

// A product as the tests install it, and what the page offers the user in its place when the
// folder it lies in cannot be reached.
struct Product {
  const char* slug;
  const char* kind;
  const char* package;
  settings::Location location;  // the folder Preferences chooses for it
  const char* placed;           // its folder, or its VST3 bundle, in that folder
  const char* instead;
};
const Product kDustTapes{"dust_tapes",           "sample_library",
                         "Dust-Tapes-1.0.0.pkg", settings::Location::content,
                         "dust_tapes",           "choose another content folder in Preferences"};
const Product kKavro{"kavro",           "instrument",
                     "Kavro-2.4.1.pkg", settings::Location::plugin,
                     "Kavro.vst3",      "choose another plug-in folder in Preferences"};

// How every refusal of a product out of reach ends: the way on by installing it again.
std::string install_again(const Product& product) {
  return std::string(product.instead) +
         " and install the product again: the Hub then records the new copy in place of this one, and uninstalling "
         "removes it.";
}

// A HOME of the unprivileged user's, whose Hub the test runs a step at a time, each in a child
// process as that user; the test looks at what the steps left as root.
struct UserHome : test::InstallHome {
  // What the user's Hub answered: "done", or its message.
  std::string as_user(const std::function<Result<void>()>& step) {
    return test::answer_as_user(kUnprivileged, [&] {
      auto done = step();
      return done ? std::string("done") : done.error().message();
    });
  }

  std::string install(const Product& product, const std::string& sha) {
    return as_user([&]() -> Result<void> {
      auto installed = install_product(lock, services(), product.slug, product.kind, sha);
      if (!installed) return fail(installed.error());
      return {};
    });
  }

  std::string uninstall(const Product& product) {
    return as_user([&] { return uninstall_product(lock, services(), product.slug); });
  }

  // Chooses `folder` in Preferences for what `product` is installed in.
  std::string choose(const Product& product, const fs::path& folder) {
    return as_user([&]() -> Result<void> {
      auto saved = settings::update(env, [&](settings::Settings& chosen) {
        (product.location == settings::Location::content ? chosen.content_dir : chosen.plugin_dir) = folder.string();
      });
      if (!saved) return fail(saved.error());
      return {};
    });
  }

  // The one record there is, or an empty one, failing the test.
  Installed record() {
    auto read = records();
    EXPECT_TRUE(read && read->size() == 1) << (read ? std::to_string(read->size()) + " records" : "unreadable");
    return read && read->size() == 1 ? read->front() : Installed{};
  }

  std::string manifest_text() const { return test::read_text(data / "installed.json"); }
};

// Runs `body` on a thread of its own in a mount namespace of its own whose mounts propagate
// nowhere: what the body mounts is seen by that thread and the processes it starts alone, never by
// the rest of this machine, and goes with the thread. Answers why it could not, or none once the
// body ran. A tmpfs is mounted at `probe` and taken away again first, to learn that mounting works.
std::optional<std::string> in_private_mounts(const fs::path& probe, const std::function<void()>& body) {
  std::optional<std::string> why;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("no mount namespace of its own could be had: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("the mounts could not be made private: ") + std::strerror(errno);
      return;
    }
    fs::create_directories(probe);
    if (::mount("probe", probe.c_str(), "tmpfs", 0, nullptr) != 0) {
      why = std::string("no tmpfs could be mounted: ") + std::strerror(errno);
      return;
    }
    ::umount2(probe.c_str(), 0);
    body();
  }).join();
  return why;
}

int status(int result) {
  return result == 0 ? 0 : errno;
}

// Whatever is mounted at these folders is taken away when the guard ends, before the folders are
// removed.
struct Unmounts {
  std::vector<fs::path> at;
  ~Unmounts() {
    for (const auto& folder : at) {
      while (::umount2(folder.c_str(), MNT_DETACH) == 0) {
      }
    }
  }
};

// A drive mounted at a fixed folder that stays when nothing is mounted there (a tmpfs, or a bind
// mount of another folder): installed on while mounted, then taken away (`unplug`) and mounted
// again (`plug_in`) with everything it held. Uninstalling is refused while it is away, naming the
// mount folder and keeping the record whole, and removes everything once it is back. A product
// deleted by hand from the drive while it is there is forgotten. And while it is away, installing
// the product again in another folder chosen in Preferences makes the record name that copy, which
// uninstalls, and leaves the drive's copy as it was.
TEST(InstallMounts, a_product_on_a_drive_at_a_fixed_mount_folder_is_out_of_reach_while_the_drive_is_away) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can mount a file system";
  test::TempDir probe;
  struct Drive {
    const char* label;
    // Each is given the mount folder, a folder of root's where the drive's file system may wait
    // while it is away, and a folder of the user's that it may show; each answers 0 or the
    // system's error number.
    std::function<int(const fs::path&, const fs::path&, const fs::path&)> mount, unplug, plug_in;
  };
  const Drive drives[] = {
      {"a tmpfs",
       [](const fs::path& at, const fs::path&, const fs::path&) {
         return status(::mount("studio", at.c_str(), "tmpfs", 0, "uid=65534,gid=65534,mode=0755"));
       },
       [](const fs::path& at, const fs::path& aside, const fs::path&) {
         return status(::mount(at.c_str(), aside.c_str(), nullptr, MS_MOVE, nullptr));
       },
       [](const fs::path& at, const fs::path& aside, const fs::path&) {
         return status(::mount(aside.c_str(), at.c_str(), nullptr, MS_MOVE, nullptr));
       }},
      {"a bind mount of a folder on the same file system",
       [](const fs::path& at, const fs::path&, const fs::path& source) {
         return status(::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr));
       },
       [](const fs::path& at, const fs::path&, const fs::path&) { return status(::umount2(at.c_str(), 0)); },
       [](const fs::path& at, const fs::path&, const fs::path& source) {
         return status(::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr));
       }},
  };
  auto row = [](const Drive& drive, const Product& product) {
    UserHome h;
    const fs::path at = h.home.path() / "Volumes/Studio";
    const fs::path source = h.home.path() / "Disks/studio";
    const fs::path aside = h.work.path() / "unplugged";
    const fs::path elsewhere = h.home.path() / "Elsewhere";
    fs::create_directories(at);
    fs::create_directories(source);
    fs::create_directories(aside);
    const std::string sha = h.stage(kPackages / product.package);
    ASSERT_TRUE(test::chown_tree(h.home.path(), kUnprivileged, kUnprivileged));
    Unmounts unmounts{{at, aside}};
    ASSERT_EQ(drive.mount(at, aside, source), 0);
    ASSERT_EQ(h.choose(product, at), "done");

    ASSERT_EQ(h.install(product, sha), "done");
    EXPECT_EQ(h.record().mount_roots, std::vector<std::string>{at.string()});
    const auto on_drive = test::files_in(at);
    const auto au = test::files_in(h.au);
    ASSERT_FALSE(on_drive.empty());

    ASSERT_EQ(drive.unplug(at, aside, source), 0);
    ASSERT_EQ(test::names_in(at), std::vector<std::string>{});
    const std::string recorded = h.manifest_text();
    EXPECT_EQ(h.uninstall(product),
              "No drive is mounted at " + at.string() + " now, as one was when the Hub installed " +
                  (at / product.placed).string() +
                  ", so the Hub could not reach it and nothing was uninstalled. To go on, connect that drive and "
                  "uninstall again; if it cannot be connected, " +
                  install_again(product));
    EXPECT_EQ(h.manifest_text(), recorded);
    EXPECT_EQ(test::files_in(h.au), au);

    ASSERT_EQ(drive.plug_in(at, aside, source), 0);
    EXPECT_EQ(test::files_in(at), on_drive);
    EXPECT_EQ(h.uninstall(product), "done");
    EXPECT_EQ(h.records(), std::vector<Installed>{});
    EXPECT_EQ(test::files_in(at), (std::map<std::string, std::string>{}));
    EXPECT_EQ(test::files_in(h.au), (std::map<std::string, std::string>{}));

    // Deleted by hand from the drive while it is there: forgotten.
    ASSERT_EQ(h.install(product, sha), "done");
    fs::remove_all(at / product.placed);
    EXPECT_EQ(h.uninstall(product), "done");
    EXPECT_EQ(h.records(), std::vector<Installed>{});

    // The way on while the drive is away.
    ASSERT_EQ(h.install(product, sha), "done");
    const auto second = test::files_in(at);
    ASSERT_EQ(drive.unplug(at, aside, source), 0);
    ASSERT_EQ(h.choose(product, elsewhere), "done");
    EXPECT_EQ(h.install(product, sha), "done");
    const Installed moved = h.record();
    EXPECT_EQ(moved.path, (elsewhere / product.placed).string());
    EXPECT_EQ(moved.mount_roots, std::vector<std::string>{});
    EXPECT_EQ(h.uninstall(product), "done");
    EXPECT_EQ(h.records(), std::vector<Installed>{});
    EXPECT_EQ(test::files_in(elsewhere), (std::map<std::string, std::string>{}));
    EXPECT_EQ(test::files_in(h.au), (std::map<std::string, std::string>{}));
    ASSERT_EQ(drive.plug_in(at, aside, source), 0);
    EXPECT_EQ(test::files_in(at), second);
  };
  const auto skipped = in_private_mounts(probe.path() / "probe", [&] {
    for (const auto& drive : drives) {
      for (const Product* product : {&kDustTapes, &kKavro}) {
        SCOPED_TRACE(std::string(drive.label) + ", " + product->slug);
        row(drive, *product);
      }
    }
  });
  if (skipped) GTEST_SKIP() << *skipped;
}

// A product the Hub cannot reach where the user cannot make its folder again: a drive's folder
// inside one of root's (as the system mounts a user's drives), or a path that an earlier Hub
// recorded with U+FFFD in place of bytes that were not text, which names no folder at all. The
// refusal leads on all the same: the user chooses another folder in Preferences and installs the
// product again; its record then names that copy, which uninstalls, and the copy out of reach is
// left as it is.
TEST(InstallMounts, a_product_out_of_reach_is_reached_again_by_installing_it_in_another_folder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the user's permissions hold only when root runs the test as the user";
  struct Case {
    const char* label;
    const Product& product;
    const char* folder;  // below the home folder: the one chosen before the install
    // Takes the folder out of reach once the product is installed in it; answers where its copy
    // is now.
    std::function<fs::path(UserHome& h, const fs::path& folder)> take_away;
    std::function<std::string(const fs::path& home)> refusal;
  };
  // The drive, as the system mounts it for the user, inside two folders of root's.
  auto unplug = [](UserHome& h, const fs::path& drive) {
    for (const fs::path& owned : {drive.parent_path().parent_path(), drive.parent_path()}) {
      EXPECT_EQ(::chown(owned.c_str(), 0, 0), 0);
      EXPECT_EQ(::chmod(owned.c_str(), 0755), 0);
    }
    fs::rename(drive, h.work.path() / "drive");
    EXPECT_NE(h.as_user([&]() -> Result<void> {
      std::error_code ec;
      if (fs::create_directory(drive, ec)) return {};
      return fail(HubError::internal(ec.message()));
    }),
              "done")
        << "the user cannot make the drive's folder again";
    return h.work.path() / "drive";
  };
  // An earlier Hub recorded the folder's name with U+FFFD for the byte in it that is not text.
  auto not_text = [](UserHome& h, const fs::path& folder) {
    const fs::path drive = folder.parent_path();
    const fs::path renamed = drive.parent_path() / "Dr\xFFve";
    fs::rename(drive, renamed);
    std::string text = h.manifest_text();
    for (size_t at; (at = text.find(drive.string())) != std::string::npos;) {
      text.replace(at, drive.string().size(), support::path_text(renamed));
    }
    test::write_text(h.data / "installed.json", text);
    return renamed / folder.filename();
  };
  auto missing = [](const char* drive, const Product& product) {
    return [=](const fs::path& home) {
      return (home / drive).string() + " cannot be found, so the Hub could not reach " +
             (home / drive / product.placed).string() +
             " and nothing was uninstalled. To go on, connect the drive that holds it and uninstall again; if it "
             "cannot be connected, " +
             install_again(product);
    };
  };
  auto recorded_not_text = [](const Product& product) {
    return [&product](const fs::path& home) {
      return (home / "Dr\uFFFDve/Folder" / product.placed).string() +
             " cannot be reached, because an earlier KAVRO Hub recorded its name with characters it could not keep "
             "(they show as \uFFFD), so nothing was uninstalled. To go on, " +
             install_again(product);
    };
  };
  const Case cases[] = {
      {"a content folder on a drive inside a folder of root's, not connected", kDustTapes, "media/user/Studio", unplug,
       missing("media/user/Studio", kDustTapes)},
      {"a plug-in folder on a drive inside a folder of root's, not connected", kKavro, "media/user/Studio", unplug,
       missing("media/user/Studio", kKavro)},
      {"a content folder recorded with U+FFFD", kDustTapes, "Drive/Folder", not_text, recorded_not_text(kDustTapes)},
      {"a plug-in folder recorded with U+FFFD", kKavro, "Drive/Folder", not_text, recorded_not_text(kKavro)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UserHome h;
    const fs::path folder = h.home.path() / c.folder;
    const fs::path elsewhere = h.home.path() / "Elsewhere";
    fs::create_directories(folder);
    const std::string sha = h.stage(kPackages / c.product.package);
    ASSERT_TRUE(test::chown_tree(h.home.path(), kUnprivileged, kUnprivileged));
    ASSERT_EQ(h.choose(c.product, folder), "done");
    ASSERT_EQ(h.install(c.product, sha), "done");
    const auto placed = test::files_in(folder);

    const fs::path copy = c.take_away(h, folder);
    const std::string recorded = h.manifest_text();
    EXPECT_EQ(h.uninstall(c.product), c.refusal(h.home.path()));
    EXPECT_EQ(h.manifest_text(), recorded);

    ASSERT_EQ(h.choose(c.product, elsewhere), "done");
    EXPECT_EQ(h.install(c.product, sha), "done");
    EXPECT_EQ(h.record().path, (elsewhere / c.product.placed).string());
    EXPECT_EQ(h.uninstall(c.product), "done");
    EXPECT_EQ(h.records(), std::vector<Installed>{});
    EXPECT_EQ(test::files_in(elsewhere), (std::map<std::string, std::string>{}));
    EXPECT_EQ(test::files_in(h.au), (std::map<std::string, std::string>{}));
    EXPECT_EQ(test::files_in(copy), placed);
  }
}

// The note is written only for a record that has one, after the record's other keys, and read back
// as written; one that is not a list of text makes the manifest unreadable, as any other key of
// the wrong shape does.
TEST(InstallMounts, the_record_notes_mount_folders_only_when_it_has_them) {
  const Installed on_drive{"dust_tapes",
                           InstallKind::content,
                           {},
                           {"/Volumes/Studio/dust_tapes/a.wav"},
                           "1.0.0",
                           "/Volumes/Studio/dust_tapes",
                           {"/Volumes/Studio"}};
  Installed at_home = on_drive;
  at_home.product_slug = "night";
  at_home.mount_roots.clear();
  const std::string text = serialise_manifest({on_drive, at_home});
  EXPECT_EQ(text, R"([
  {
    "product_slug": "dust_tapes",
    "kind": "content",
    "bundles": [],
    "files": [
      "/Volumes/Studio/dust_tapes/a.wav"
    ],
    "version": "1.0.0",
    "path": "/Volumes/Studio/dust_tapes",
    "mount_roots": [
      "/Volumes/Studio"
    ]
  },
  {
    "product_slug": "night",
    "kind": "content",
    "bundles": [],
    "files": [
      "/Volumes/Studio/dust_tapes/a.wav"
    ],
    "version": "1.0.0",
    "path": "/Volumes/Studio/dust_tapes"
  }
])");
  EXPECT_EQ(parse_manifest(text), (std::vector<Installed>{on_drive, at_home}));

  const std::string start = R"([{"product_slug": "a", "version": "1", "path": "/p", )";
  for (const char* note : {R"("mount_roots": "/Volumes/Studio")", R"("mount_roots": [3])", R"("mount_roots": null)",
                           R"("mount_roots": ["/a"], "mount_roots": ["/b"])"}) {
    EXPECT_FALSE(parse_manifest(start + note + "}]")) << note;
  }
}

}  // namespace
}  // namespace hub::install
