// Drives mounted at fixed folders: the note of such folders that an install keeps in the
// product's record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/manifest.h"

namespace hub::install {
namespace {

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
