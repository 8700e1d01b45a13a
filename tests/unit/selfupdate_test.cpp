// The Hub's own update without a network: minisign keys and signatures, the update manifest, the
// updater's configuration entry, the archive reader, the tree swap, and the two commands over a
// fake updater.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app_config.h"
#include "build_config.h"
#include "platform/rename.h"
#include "selfupdate/archive.h"
#include "selfupdate/commands.h"
#include "selfupdate/manifest.h"
#include "selfupdate/minisign.h"
#include "selfupdate/replace.h"
#include "selfupdate/updater.h"
#include "shell/dispatcher.h"
#include "support/durable.h"
#include "support/fake_platform.h"
#include "support/file_text.h"
#include "support/minisign_signer.h"
#include "support/odd_entries.h"
#include "support/processes.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

namespace hub::selfupdate {
namespace {

using test::MinisignSigner;
using test::read_text;
using test::TempDir;
using test::write_text;

// Parses the signer's public key and the signature file, then verifies the data. It gives back
// "ok" or the verifier's own error text, so each expectation compares a single string.
std::string verify_text(const MinisignSigner& key_owner, const std::string& signature_file, std::string_view data) {
  auto key = PublicKey::from_base64_file(key_owner.public_key_base64());
  EXPECT_TRUE(key) << key.error();
  auto signature = Signature::parse(signature_file);
  EXPECT_TRUE(signature) << signature.error();
  auto checked = verify(*key, *signature, data);
  return checked ? "ok" : checked.error();
}

// For both signature forms, four alterations must each be refused with their own reason: changed
// data, a signature by an unrelated key, a different key that carries the signer's key id, and an
// edited trusted comment. The key-id case reaches the signature arithmetic rather than the key-id
// check.
TEST(Minisign, accepts_both_forms_and_refuses_every_alteration) {
  MinisignSigner signer;
  MinisignSigner other;
  const std::string data = "the archive's bytes";
  for (auto form : {MinisignSigner::Form::legacy, MinisignSigner::Form::prehashed}) {
    SCOPED_TRACE(form == MinisignSigner::Form::legacy ? "legacy" : "prehashed");
    const std::string good = signer.sign(data, form);
    EXPECT_EQ(verify_text(signer, good, data), "ok");
    EXPECT_EQ(verify_text(signer, good, data + "!"), "the archive's signature does not match it");
    EXPECT_EQ(verify_text(signer, other.sign(data, form), data), "the archive was signed with another key");
    // Another key that claims the configured key id still fails the arithmetic.
    EXPECT_EQ(verify_text(signer, signer.with_key_id_of(signer).sign(data, form), data),
              "the archive's signature does not match it");
    // A trusted comment swapped after signing.
    std::string swapped = good;
    // Replaces 20 characters with 20 others, so the file still parses and only the trusted comment
    // differs from what was signed.
    swapped.replace(swapped.find("timestamp:1700000000"), 20, "timestamp:1800000000");
    EXPECT_EQ(verify_text(signer, swapped, data), "the signature's trusted comment does not match it");
  }
}

// The size bound passed to verify_file limits only the legacy form, which has to read the whole
// file. A bound equal to the data's size passes and one byte less fails, while the prehashed form
// passes under a 1024-byte bound.
TEST(Minisign, verifies_files_in_both_forms_and_bounds_the_legacy_read) {
  TempDir dir;
  MinisignSigner signer;
  // 3 << 20 is 3,145,728 bytes.
  const std::string data(3 << 20, 'x');  // several read blocks
  write_text(dir / "archive", data);
  const auto key = *PublicKey::from_base64_file(signer.public_key_base64());
  const auto prehashed = *Signature::parse(signer.sign(data, MinisignSigner::Form::prehashed));
  const auto legacy = *Signature::parse(signer.sign(data, MinisignSigner::Form::legacy));
  EXPECT_TRUE(verify_file(key, prehashed, dir / "archive", 1024));  // the bound is for the legacy form only
  EXPECT_TRUE(verify_file(key, legacy, dir / "archive", data.size()));
  EXPECT_EQ(verify_file(key, legacy, dir / "archive", data.size() - 1).error(),
            "the archive is too large for a legacy signature");
  std::filesystem::create_symlink(dir / "archive", dir / "link");
  // The same archive reached through a symbolic link is refused, even in the prehashed form under
  // the same bound that passed above.
  EXPECT_FALSE(verify_file(key, prehashed, dir / "link", 1024));  // never through a link
}

// The minisign tool itself signs with the development key that this build carries.
TEST(Minisign, checks_what_the_minisign_tool_signs_with_the_development_key) {
  // Only a development build's kUpdatePublicKey is expected to match the key file under the build
  // folder.
  if (!build::kDevelopmentBuild) GTEST_SKIP() << "release builds carry the maker's key";
  TempDir dir;
  write_text(dir / "archive", "an update archive\n");
  const std::string key_file = std::string(HUB_BINARY_DIR) + "/devkeys/update.key";
  const auto key = PublicKey::from_base64_file(build::kUpdatePublicKey);
  ASSERT_TRUE(key) << key.error();
  // With no flag the minisign tool is expected to write the prehashed form, and with "-l" the
  // legacy form. The text given with -t must come back as the trusted comment.
  for (const char* flags : {"", "-l"}) {
    const std::string command = fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t 'hub test' >/dev/null", flags,
                                            key_file, (dir / "archive").string(), (dir / "archive.minisig").string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto signature = Signature::parse(read_text(dir / "archive.minisig"));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->form, *flags ? Signature::Form::legacy : Signature::Form::prehashed);
    EXPECT_EQ(signature->trusted_comment, "hub test");
    EXPECT_TRUE(verify_file(*key, *signature, dir / "archive", 1 << 20)) << flags;
    // Altering the file after signing must fail verification. The original text is written back so
    // that the next flag signs the same content.
    write_text(dir / "archive", "an altered archive\n");
    EXPECT_FALSE(verify_file(*key, *signature, dir / "archive", 1 << 20)) << flags;
    write_text(dir / "archive", "an update archive\n");
  }
}

// A public key file is two lines: an untrusted comment that ends in the key id, then the key. Its
// Base64 form is expected to be 152 characters, the same length the build's own key is checked for
// below.
TEST(Minisign, reads_only_well_formed_keys_and_signatures) {
  MinisignSigner signer;
  const std::string file = signer.public_key_file();
  ASSERT_TRUE(PublicKey::from_file_text(file));
  EXPECT_EQ(signer.public_key_base64().size(), 152u);
  const std::string key_line = file.substr(file.find('\n') + 1);
  struct Case {
    std::string text;
    std::string error;
  };
  // Each case breaks one rule. A missing final newline and an extra trailing newline both fail, so
  // the text must end with exactly one newline. A key with its first character cut no longer reads
  // as an Ed25519 key.
  const Case keys[] = {
      {file.substr(0, file.size() - 1), "the public key is not two lines of a minisign public-key file"},
      {key_line, "the public key is not two lines of a minisign public-key file"},
      {"comment: x " + signer.key_id_hex() + "\n" + key_line,
       "the public key's first line is not an untrusted comment"},
      {"untrusted comment: x 0000000000000000\n" + key_line,
       "the public key's comment does not end in its key id " + signer.key_id_hex()},
      {"untrusted comment: " + signer.key_id_hex() + "\n" + key_line.substr(1),
       "the public key's second line is not an Ed25519 minisign key"},
      {file + "\n", "the public key is not two lines of a minisign public-key file"},
  };
  // Only the error text is compared, so each case must fail for exactly the stated reason and not
  // for an earlier one.
  for (const auto& c : keys) EXPECT_EQ(PublicKey::from_file_text(c.text).error(), c.error) << c.text;
  // The id in the comment is a number: the minisign tool leaves out its leading zeros, and either
  // letter case will do.
  std::string id = signer.key_id_hex();
  // Lowercases the id so that the accepted forms below also show that letter case does not matter.
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Three extra leading zeros, and all leading zeros removed, still name the same number as the
  // key's id.
  for (const std::string& written : {"000" + id, id.substr(id.find_first_not_of('0'))}) {
    EXPECT_TRUE(PublicKey::from_file_text("untrusted comment: minisign public key " + written + "\n" + key_line))
        << written;
  }
  // A different number (a 1 put in front) and text after the id are both refused.
  EXPECT_FALSE(PublicKey::from_file_text("untrusted comment: minisign public key 1" + id + "\n" + key_line));
  EXPECT_FALSE(PublicKey::from_file_text("untrusted comment: minisign public key " + id + "x\n" + key_line));
  // Text outside the Base64 alphabet and the empty text are refused with the same reason.
  EXPECT_EQ(PublicKey::from_base64_file("not base64!").error(), "the public key is not Base64 text");
  EXPECT_EQ(PublicKey::from_base64_file("").error(), "the public key is not Base64 text");

  // Splits the signature file into its lines: untrusted comment, signature, trusted comment and
  // the signature over the trusted comment.
  const std::string signature = signer.sign("x");
  std::vector<std::string> lines;
  std::stringstream in(signature);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Each case changes one thing: only three lines; a first line that is not a comment; a third
  // line that is not a trusted comment; a signature line with four characters removed; a replaced
  // signature over the trusted comment.
  const Case signatures[] = {
      {lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", "the signature is not a minisign signature file"},
      {"x\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n", "the signature's comment lines are missing"},
      {lines[0] + "\n" + lines[1] + "\nx\n" + lines[3] + "\n", "the signature's comment lines are missing"},
      {lines[0] + "\n" + lines[1].substr(4) + "\n" + lines[2] + "\n" + lines[3] + "\n",
       "the signature is not an Ed25519 minisign signature"},
      {lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\nAAAA\n", "the signature's trusted comment is not signed"},
  };
  for (const auto& c : signatures) EXPECT_EQ(Signature::parse(c.text).error(), c.error) << c.text;
  // from_base64_file expects the whole signature file encoded in Base64, and refuses the plain
  // file text.
  EXPECT_TRUE(Signature::from_base64_file(test::base64(signature)));
  EXPECT_EQ(Signature::from_base64_file(signature).error(), "the signature is not Base64 text");
}

// offer_for gives an offer only for a strictly newer semantic version that has an entry for
// this_platform. Build metadata is ignored, and a pre-release ranks below its release, so
// 0.1.11-rc.1 is older than the running 0.1.11 while 0.1.12-rc.1 is newer.
TEST(UpdateManifest, reads_the_manifest_and_offers_only_a_newer_version_for_this_platform) {
  EXPECT_EQ(this_platform(), "linux-x86_64");
  const auto running = *support::SemanticVersion::parse("0.1.11");
  auto manifest_with = [](std::string version, std::string platforms) {
    return fmt::format(R"({{"version":"{}","notes":"Faster start.","pub_date":"2026-01-05T10:00:00Z","platforms":{}}})",
                       version, platforms);
  };
  // The offer copies the url and signature as written; nothing here checks the signature.
  const std::string ours = R"({"linux-x86_64":{"url":"https://h/a.tar.gz","signature":"c2ln"}})";
  struct Case {
    std::string version;
    std::string platforms;
    bool offered;
  };
  // Empty platforms and an entry only for another platform give no offer, however new the version.
  const Case cases[] = {
      {"0.1.12", ours, true},
      {"0.2.0-beta.1", ours, true},
      {"0.1.11", ours, false},            // the same version
      {"0.1.11+rebuild.2", ours, false},  // the same version, other build metadata
      {"0.1.10", ours, false},            // never back
      {"0.1.12-rc.1", ours, true},
      {"0.1.11-rc.1", ours, false},  // a pre-release of the running version is older
      {"0.1.12", R"({"darwin-aarch64":{"url":"https://h/a.tar.gz","signature":"c2ln"}})", false},
      {"0.1.12", "{}", false},
  };
  for (const auto& c : cases) {
    auto manifest = Manifest::parse(manifest_with(c.version, c.platforms));
    ASSERT_TRUE(manifest) << manifest.error();
    const auto offer = offer_for(*manifest, running);
    EXPECT_EQ(offer.has_value(), c.offered) << c.version << " " << c.platforms;
    if (offer) {
      EXPECT_EQ(offer->version, c.version);
      EXPECT_EQ(offer->notes, "Faster start.");
      EXPECT_EQ(offer->release.url, "https://h/a.tar.gz");
      EXPECT_EQ(offer->release.signature, "c2ln");
    }
  }
  // notes may be null and pub_date may be absent; both read as std::nullopt.
  const auto bare = Manifest::parse(R"({"version":"0.1.12","notes":null,"platforms":)" + ours + "}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->notes, std::nullopt);
  EXPECT_EQ(bare->pub_date, std::nullopt);
}

// These are refused: text that is not JSON, text after the object, a missing or repeated field, a
// value of the wrong type, and a version with a "v" or a line ending. The JSON escape in the
// version case keeps the carriage return and newline inside the string.
TEST(UpdateManifest, refuses_manifests_it_cannot_read) {
  const std::string entry = R"("platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s"}})";
  const std::pair<std::string, std::string> cases[] = {
      {"<html>Not found</html>", "the update manifest could not be read: "},
      {"", "the update manifest could not be read: "},
      {"{\"version\":\"0.1.12\"," + entry + "} trailing", "the update manifest could not be read: "},
      {"{" + entry + "}", "the update manifest could not be read: missing field `version`"},
      {"{\"version\":12," + entry + "}", "the update manifest could not be read: invalid type"},
      {"{\"version\":\"v0.1.12\"," + entry + "}",
       "the update manifest could not be read: `v0.1.12` is not a semantic version"},
      {"{\"version\":\"0.1.12\\r\\n\"," + entry + "}",
       "the update manifest could not be read: `0.1.12\\r\\n` is not a semantic version"},
      {"{\"version\":\"0.1.12\"}", "the update manifest could not be read: missing field `platforms`"},
      {"{\"version\":\"0.1.12\",\"platforms\":[]}", "the update manifest could not be read: invalid type"},
      {"{\"version\":\"0.1.12\",\"notes\":5," + entry + "}", "the update manifest could not be read: invalid type"},
      {R"({"version":"0.1.12","platforms":{"linux-x86_64":{"url":"https://h/a"}}})",
       "the update manifest could not be read: missing field `signature`"},
      {"{\"version\":\"0.1.12\",\"version\":\"0.1.13\"," + entry + "}",
       "the update manifest could not be read: duplicate field `version`"},
  };
  for (const auto& [text, error] : cases) {
    const auto manifest = Manifest::parse(text);
    ASSERT_FALSE(manifest) << text;
    // Only the start of the error is compared, so the cases that give only the prefix accept
    // whatever reason the parser adds.
    EXPECT_EQ(manifest.error().substr(0, error.size()), error) << text;
  }
}

// A valid entry has exactly one https endpoint with no user information, a Base64 public key, and
// a "windows" object that holds only a known install_mode. Any other key is refused by name. Every
// error carries the same prefix naming the "updater" entry.
TEST(UpdaterSettings, the_configured_entry_has_the_expected_form) {
  MinisignSigner signer;
  // A lambda builds a fresh valid entry each time, so each case changes one field of an untouched
  // copy.
  auto entry = [&] {
    return nlohmann::json{
        {"endpoints", {"https://api.kavrohub.test/storage/v1/object/public/hub-releases/latest.json"}},
        {"public_key", signer.public_key_base64()},
        {"windows", {{"install_mode", "passive"}}},
    };
  };
  const auto good = Settings::from_entry(entry());
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->endpoint, "https://api.kavrohub.test/storage/v1/object/public/hub-releases/latest.json");
  EXPECT_EQ(good->install_mode, "passive");

  const std::string prefix = "the \"updater\" entry of the configuration is invalid: ";
  struct Case {
    std::function<void(nlohmann::json&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](auto& e) { e["endpoints"] = {"http://api.kavrohub.test/latest.json"}; },
       "the endpoint \"http://api.kavrohub.test/latest.json\" is not an https address"},
      {[](auto& e) { e["endpoints"] = {"https://user:pw@api.kavrohub.test/latest.json"}; },
       "the endpoint \"https://user:pw@api.kavrohub.test/latest.json\" is not an https address"},
      {[](auto& e) { e["endpoints"] = {"not an address"}; }, "the endpoint \"not an address\" is not an https address"},
      {[](auto& e) { e["endpoints"] = nlohmann::json::array(); }, "\"endpoints\" must hold exactly one address"},
      {[](auto& e) {
         e["endpoints"] = {"https://a/x", "https://b/x"};
       },
       "\"endpoints\" must hold exactly one address"},
      {[](auto& e) { e["endpoints"] = "https://a/x"; }, "\"endpoints\" must hold exactly one address"},
      {[](auto& e) { e.erase("public_key"); }, "\"public_key\" must be a text"},
      {[](auto& e) { e["public_key"] = ""; }, "the public key is not Base64 text"},
      {[](auto& e) {
         e["windows"] = {{"install_mode", "loud"}};
       },
       "unknown install mode \"loud\""},
      {[](auto& e) { e["windows"] = nlohmann::json::object(); }, "\"windows\" must hold exactly an \"install_mode\""},
      {[](auto& e) { e["dangerous_insecure_transport"] = true; }, "unknown key \"dangerous_insecure_transport\""},
  };
  for (const auto& c : cases) {
    auto changed = entry();
    c.change(changed);
    const auto settings = Settings::from_entry(changed);
    ASSERT_FALSE(settings) << changed.dump();
    EXPECT_EQ(settings.error(), prefix + c.error);
  }
  // An entry that is not a JSON object is refused before any field is read.
  EXPECT_EQ(Settings::from_entry(nlohmann::json::array()).error(), prefix + "it is not an object");
}

// The entry built into this program must parse and point under the backend's storage at
// "/hub-releases/latest.json". The built-in key has the 152-character length of a Base64 key file,
// the same length the signer's key was checked for above.
TEST(UpdaterSettings, this_build_carries_a_valid_entry) {
  const auto entry = config::updater_entry();
  const auto settings = Settings::from_entry(entry);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_TRUE(settings->endpoint.ends_with("/hub-releases/latest.json"));
  EXPECT_TRUE(settings->endpoint.starts_with(std::string(build::kBackendUrl) + "/storage/"));
  EXPECT_EQ(std::string(build::kUpdatePublicKey).size(), 152u);
  EXPECT_EQ(settings->install_mode, "passive");
}

// unpack writes the members as archive.tar.gz in the test folder, creates work/tree, unpacks into
// it, and gives back "ok" or the error text. The default limits are {bytes, members}.
class UnpackTest : public testing::Test {
 protected:
  // 1 << 20 is 1,048,576 bytes, and 100 members.
  std::string unpack(const std::vector<test::TarMember>& members, UnpackLimits limits = {1 << 20, 100}) {
    write_tar_gz(dir_ / "archive.tar.gz", members);
    std::filesystem::create_directories(tree());
    auto unpacked = unpack_tree(dir_ / "archive.tar.gz", tree(), limits);
    return unpacked ? "ok" : unpacked.error();
  }
  std::filesystem::path tree() const { return dir_ / "work" / "tree"; }
  // Everything under the test folder except the archive, the tree folder's parent and the tree.
  std::vector<std::string> outside() const {
    // Everything an escaping member could have written outside work/tree shows up here. An empty
    // list means the unpacking stayed inside the tree.
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      const auto rel = std::filesystem::relative(e.path(), dir_.path()).string();
      if (rel != "archive.tar.gz" && rel != "work" && !rel.starts_with("work/tree")) found.push_back(rel);
    }
    return found;
  }
  TempDir dir_;
};

// Set-user-id and group or other write bits are stripped: 04755 becomes 0755 and 0666 becomes
// 0644. Links that stay inside the tree are made as links. "./" and "./"-prefixed names resolve to
// the tree itself.
TEST_F(UnpackTest, unpacks_a_tree_with_its_modes_and_inner_links) {
  using test::tar_file, test::tar_folder, test::tar_symlink;
  ASSERT_EQ(unpack({tar_folder("./"), tar_file("./kavro-hub", "#!/bin/sh\n", 04755), tar_file("./.kavro-hub-tree", "m"),
                    tar_folder("./share/"), tar_file("share/readme", "r", 0666), tar_symlink("share/latest", "readme"),
                    tar_symlink("current", "share/readme")}),
            "ok");
  EXPECT_EQ(read_text(tree() / "kavro-hub"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((tree() / "kavro-hub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-user-id
  ASSERT_EQ(::stat((tree() / "share" / "readme").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // no group or other write
  EXPECT_EQ(std::filesystem::read_symlink(tree() / "share" / "latest"), "readme");
  EXPECT_EQ(read_text(tree() / "current"), "r");
  EXPECT_TRUE(outside().empty());
}

// These are refused by the member's name: climbing paths, absolute paths, links that lead outside
// (absolute, or climbing above the tree from the link's own folder), hard links and special files.
// outside() stays empty after each case, including the first, where a good member comes before the
// bad one.
TEST_F(UnpackTest, refuses_members_that_would_leave_the_tree) {
  using test::TarMember, test::tar_file, test::tar_folder, test::tar_symlink;
  struct Case {
    std::vector<TarMember> members;
    std::string error;
  };
  const Case cases[] = {
      {{tar_file("kavro-hub", "x"), tar_file("../escaped", "evil")},
       "the update archive holds an unsafe path \"../escaped\""},
      {{tar_file("a/../../escaped", "evil")}, "the update archive holds an unsafe path \"a/../../escaped\""},
      {{tar_file("a/..", "evil")}, "the update archive holds an unsafe path \"a/..\""},
      {{tar_file("/tmp/escaped", "evil")}, "the update archive holds an unsafe path \"/tmp/escaped\""},
      {{tar_symlink("out", "/etc")}, "the update archive holds a link that leaves the tree \"out\""},
      {{tar_symlink("out", "../..")}, "the update archive holds a link that leaves the tree \"out\""},
      {{tar_folder("d"), tar_symlink("d/up", "../x")}, "the update archive holds a link that leaves the tree \"d/up\""},
      {{tar_file("a", "x"), TarMember{"b", TarMember::Kind::hardlink, "a", 0644}},
       "the update archive holds a hard link \"b\""},
      {{TarMember{"pipe", TarMember::Kind::fifo, "", 0644}}, "the update archive holds a special file \"pipe\""},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty work folder, since unpack creates the tree folder but does
    // not clear it.
    std::filesystem::remove_all(dir_ / "work");
    EXPECT_EQ(unpack(c.members), c.error);
    EXPECT_TRUE(outside().empty());
  }
  // A member written through a link that an earlier member made.
  std::filesystem::remove_all(dir_ / "work");
  std::filesystem::create_directories(dir_ / "elsewhere");
  // "l" is a link inside the tree to the real folder "sub", and "l/f" would be written through it.
  // The test expects a refusal and no "f" in "sub".
  const std::string through = unpack({tar_folder("sub"), tar_symlink("l", "sub"), tar_file("l/f", "x")});
  EXPECT_NE(through, "ok");
  EXPECT_FALSE(std::filesystem::exists(tree() / "sub" / "f"));
}

// With limits {1000, 10}, two 600-byte files (1200 bytes) exceed the byte bound. With limits
// {1000, 2}, three empty files exceed the member bound.
TEST_F(UnpackTest, bounds_the_unpacked_size_and_the_number_of_members) {
  using test::tar_file;
  EXPECT_EQ(unpack({tar_file("a", std::string(600, 'a')), tar_file("b", std::string(600, 'b'))}, {1000, 10}),
            "the update archive unpacks to more than 1000 bytes");
  std::filesystem::remove_all(dir_ / "work");
  EXPECT_EQ(unpack({tar_file("a", ""), tar_file("b", ""), tar_file("c", "")}, {1000, 2}),
            "the update archive holds more than 2 members");
  // Sparse members count at their full size, holes included.
  std::filesystem::remove_all(dir_ / "work");
  // Two 600-byte files that are all hole, archived by GNU tar with --sparse. They store next to no
  // data, yet must still count as 1200 bytes against the 1000-byte bound.
  std::filesystem::create_directories(dir_ / "sparse");
  for (const char* name : {"a", "b"}) {
    write_text(dir_ / "sparse" / name, "");
    ASSERT_EQ(::truncate((dir_ / "sparse" / name).c_str(), 600), 0);
  }
  const std::string tar = "tar -C '" + (dir_ / "sparse").string() + "' --sparse --format=gnu -czf '" +
                          (dir_ / "archive.tar.gz").string() + "' a b";
  ASSERT_EQ(std::system(tar.c_str()), 0);
  std::filesystem::remove_all(dir_ / "sparse");
  std::filesystem::create_directories(tree());
  const auto holes = unpack_tree(dir_ / "archive.tar.gz", tree(), {1000, 10});
  ASSERT_FALSE(holes);
  EXPECT_EQ(holes.error(), "the update archive unpacks to more than 1000 bytes");
  std::filesystem::remove_all(dir_ / "work");
  // A file that is not gzip data fails with the read-error prefix followed by the reader's own
  // reason.
  write_text(dir_ / "archive.tar.gz", "not a tar.gz archive at all, just text");
  std::filesystem::create_directories(tree());
  const auto unreadable = unpack_tree(dir_ / "archive.tar.gz", tree(), {1000, 10});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("the update archive could not be read: ")) << unreadable.error();
}

// The fixture sets up an installed tree at lib/kavro-hub holding an executable that reads "old"
// and a marker file. beside() lists lib, so any leftover next to the tree shows up.
class TreeTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root());
    write_text(root() / "kavro-hub", "old");
    std::filesystem::permissions(root() / "kavro-hub", std::filesystem::perms(0755));
    write_text(root() / ".kavro-hub-tree", "marker");
  }
  std::filesystem::path root() const { return dir_ / "lib" / "kavro-hub"; }
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "lib")) names.push_back(e.path().filename());
    return names;
  }
  // of_executable takes the executable's path and splits it into the tree's root folder and the
  // executable's file name.
  InstalledTree tree() const { return InstalledTree::of_executable(root() / "kavro-hub"); }
  TempDir dir_;
};

// holds_application needs both the marker and an executable file of that name at the given path.
// It refuses a path reached through a symbolic link, even one that points to the real tree.
TEST_F(TreeTest, knows_an_installed_tree_by_its_marker_and_executable) {
  EXPECT_EQ(tree().root, root());
  EXPECT_EQ(tree().executable, "kavro-hub");
  EXPECT_TRUE(tree().holds_application(root()));
  std::filesystem::permissions(root() / "kavro-hub", std::filesystem::perms(0644));
  EXPECT_FALSE(tree().holds_application(root()));  // not executable
  std::filesystem::permissions(root() / "kavro-hub", std::filesystem::perms(0755));
  std::filesystem::create_directory_symlink(root(), dir_ / "linked");
  EXPECT_FALSE(tree().holds_application(dir_ / "linked"));
  std::filesystem::remove(root() / ".kavro-hub-tree");
  EXPECT_FALSE(tree().holds_application(root()));  // a build folder, say
}

// text writes a fixed line for people, then "version:" and "platform:". parse reads the two keys
// in any order and skips other lines. It refuses a missing or empty value and a key given twice.
TEST(TreeMarker, names_the_version_and_platform_of_the_tree) {
  const TreeMarker marker{"0.1.12", "linux-x86_64"};
  EXPECT_EQ(marker.text(),
            "This folder is the installed KAVRO Hub. Its updates replace the whole folder.\n"
            "version: 0.1.12\nplatform: linux-x86_64\n");
  const std::pair<std::string, std::string> cases[] = {
      {marker.text(), "0.1.12 linux-x86_64"},
      {"platform: linux-x86_64\nversion: 0.2.0-rc.1", "0.2.0-rc.1 linux-x86_64"},  // any order, a last line unended
      {"A line for people.\nversion: 0.1.12\n", "the marker names no platform"},
      {"This folder is the installed KAVRO Hub. Its updates replace the whole folder.\n",
       "the marker names no version"},
      {"version: \nplatform: linux-x86_64\n", "the marker names no version"},
      {"version: 0.1.12\nversion: 0.1.13\nplatform: linux-x86_64\n", "the marker names its version twice"},
      {"", "the marker names no version"},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = TreeMarker::parse(text);
    EXPECT_EQ(parsed ? parsed->version + " " + parsed->platform : parsed.error(), expected) << text;
  }
}

// The install step writes the marker that the updater reads, for this build and for the next
// build that the update tests install.
TEST(TreeMarker, the_build_writes_the_marker_of_its_version_and_platform) {
  // The build writes kavro-hub-tree into HUB_BINARY_DIR/src for this build's version and platform.
  // Development builds also write the marker of the next version there.
  const std::filesystem::path built = std::string(HUB_BINARY_DIR) + "/src";
  EXPECT_EQ(read_text(built / "kavro-hub-tree"),
            (TreeMarker{std::string(config::version()), std::string(this_platform())}.text()));
  if (!build::kDevelopmentBuild) return;
  const auto next = TreeMarker::parse(read_text(built / "kavro-hub-next-tree"));
  ASSERT_TRUE(next) << next.error();
  const auto running = *support::SemanticVersion::parse(config::version());
  // The next version is the running one with its patch number raised by one: 0.1.11 gives 0.1.12.
  EXPECT_EQ(next->version, fmt::format("{}.{}.{}", running.major, running.minor, running.patch + 1));
  EXPECT_EQ(next->platform, this_platform());
}

// read_tree_marker reads a regular file of at most 4096 bytes named .kavro-hub-tree in the given
// folder, and refuses anything else with a reason.
TEST(TreeMarker, is_read_only_from_a_small_regular_file) {
  TempDir dir;
  write_text(dir / ".kavro-hub-tree", "version: 0.1.12\nplatform: linux-x86_64\n");
  EXPECT_EQ(read_tree_marker(dir.path())->version, "0.1.12");
  std::filesystem::rename(dir / ".kavro-hub-tree", dir / "real");
  std::filesystem::create_symlink("real", dir / ".kavro-hub-tree");
  // A link at the marker's name is not followed, even one to a valid marker beside it; the reason
  // is the system's own error text.
  EXPECT_EQ(read_tree_marker(dir.path()).error(), "could not read the marker: Too many levels of symbolic links");
  std::filesystem::remove(dir / ".kavro-hub-tree");
  ASSERT_EQ(::mkfifo((dir / ".kavro-hub-tree").c_str(), 0600), 0);
  EXPECT_EQ(read_tree_marker(dir.path()).error(), "the marker is not a file");  // never waits for a writer
  std::filesystem::remove(dir / ".kavro-hub-tree");
  // 40 bytes of valid marker plus 4096 more bytes go past the 4096-byte bound, so valid content at
  // the start does not help.
  write_text(dir / ".kavro-hub-tree", "version: 0.1.12\nplatform: linux-x86_64\n" + std::string(4096, '#'));
  EXPECT_EQ(read_tree_marker(dir.path()).error(), "the marker is larger than 4096 bytes");
}

// create makes an owner-only folder named ".kavro-hub.update-…" beside the tree, and make_new_tree
// prepares new_tree in it. swap_in exchanges the two trees. Leaving the block removes the
// workspace: only kavro-hub is left in lib, still with mode 0755.
TEST_F(TreeTest, swaps_a_new_tree_in_and_leaves_nothing_beside_it) {
  {
    auto workspace = Workspace::create(tree());
    ASSERT_TRUE(workspace) << workspace.error();
    EXPECT_TRUE(std::filesystem::path(workspace->path()).filename().string().starts_with(".kavro-hub.update-"));
    EXPECT_EQ(std::filesystem::status(workspace->path()).permissions(), std::filesystem::perms::owner_all);
    ASSERT_TRUE(workspace->make_new_tree(tree()));
    write_text(workspace->new_tree() / "kavro-hub", "new");
    ASSERT_TRUE(swap_in(tree(), *workspace));
    EXPECT_EQ(read_text(root() / "kavro-hub"), "new");
    EXPECT_EQ(read_text(workspace->new_tree() / "kavro-hub"), "old");  // the old tree, about to go
  }
  // The workspace, now holding the old tree, is gone once it leaves scope.
  EXPECT_EQ(beside(), std::vector<std::string>{"kavro-hub"});
  EXPECT_EQ(std::filesystem::status(root()).permissions(), std::filesystem::perms(0755));
}

// Without a one-step exchange the installed path would be empty between two renames, and a
// process killed there would leave nothing to start; such a file system is refused instead.
TEST_F(TreeTest, an_exchange_that_fails_keeps_the_old_tree_whole) {
  // The exchange is replaced by a function that returns an error number. EINVAL and ENOSYS are
  // reported as a file system without a one-step exchange; any other error uses the system's own
  // text.
  const struct {
    int error;
    std::string message;
  } cases[] = {
      {EINVAL, "could not replace the installed application: its file system cannot exchange two folders in one step"},
      {ENOSYS, "could not replace the installed application: its file system cannot exchange two folders in one step"},
      {EIO, "could not replace the installed application: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    {
      auto workspace = Workspace::create(tree());
      ASSERT_TRUE(workspace) << workspace.error();
      ASSERT_TRUE(workspace->make_new_tree(tree()));
      write_text(workspace->new_tree() / "kavro-hub", "new");
      // The exchange passed in returns c.error and touches neither folder.
      const auto swapped = swap_in_ForTesting(tree(), *workspace, [&](const auto&, const auto&) { return c.error; });
      ASSERT_FALSE(swapped);
      EXPECT_EQ(swapped.error(), c.message);
    }
    // After each failure the installed file and marker are unchanged, and the workspace has been
    // removed.
    EXPECT_EQ(read_text(root() / "kavro-hub"), "old");
    EXPECT_EQ(read_text(root() / ".kavro-hub-tree"), "marker");
    EXPECT_EQ(beside(), std::vector<std::string>{"kavro-hub"});
  }
}

// The new tree reaches the disk before it takes the installed one's place, and the exchange of
// the two names once it is made: a computer switched off at any moment starts a whole tree.
TEST_F(TreeTest, the_new_tree_is_on_the_disk_before_the_exchange_and_the_exchange_after_it) {
  // on_durable_ForTesting reports each flush with its kind and an open descriptor. The test tells
  // them apart by device and inode. The expected order is: the workspace's file system, then the
  // exchange, then the folder that holds the tree.
  auto workspace = Workspace::create(tree());
  ASSERT_TRUE(workspace) << workspace.error();
  ASSERT_TRUE(workspace->make_new_tree(tree()));
  write_text(workspace->new_tree() / "kavro-hub", "new");
  struct stat in_workspace {};
  struct stat holder {};
  ASSERT_EQ(::stat(workspace->path().c_str(), &in_workspace), 0);
  ASSERT_EQ(::stat((dir_ / "lib").c_str(), &holder), 0);

  std::vector<std::string> seen;
  // The destructor clears the hook even when a failed ASSERT returns early, so later tests run
  // unobserved.
  struct Observing {
    ~Observing() { support::on_durable_ForTesting({}); }
  } observing;
  support::on_durable_ForTesting([&](support::Durable what, int fd) {
    struct stat open {};
    ASSERT_EQ(::fstat(fd, &open), 0);
    // Only the device is compared for the file-system flush, since any descriptor on that file
    // system serves.
    if (what == support::Durable::file_system && open.st_dev == in_workspace.st_dev) {
      seen.push_back("the workspace's file system");
    } else if (what == support::Durable::folder && open.st_dev == holder.st_dev && open.st_ino == holder.st_ino) {
      seen.push_back("the folder that holds the installed tree");
    } else {
      seen.push_back("something else");
    }
  });
  const auto swapped = swap_in_ForTesting(tree(), *workspace, [&](const auto& from, const auto& to) {
    seen.push_back("the exchange");
    // The real one-step exchange, so that the swap completes and its effect can be checked after.
    return platform::rename_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), platform::RenameMode::exchange);
  });
  ASSERT_TRUE(swapped) << swapped.error();
  // Exactly three events in this order; an extra flush or a different order shows up as "something
  // else" or as a mismatch.
  EXPECT_EQ(seen, (std::vector<std::string>{"the workspace's file system", "the exchange",
                                            "the folder that holds the installed tree"}));
  EXPECT_EQ(read_text(root() / "kavro-hub"), "new");
}

// Workspace names end in "-N". The test plants a link to a folder at the name with N+1, expects
// create to pass over it, and expects the link left untouched.
TEST_F(TreeTest, a_workspace_never_reuses_a_planted_name) {
  // A link planted at the next name is skipped, never followed.
  const auto first = Workspace::create(tree());
  ASSERT_TRUE(first);
  std::filesystem::path planted = first->path();
  const std::string name = planted.filename();
  // Reads the counter after the last hyphen: a name ending "-5" gives 5, and the planted name ends
  // "-6".
  const uint64_t n = std::stoull(name.substr(name.rfind('-') + 1));
  planted.replace_filename(name.substr(0, name.rfind('-') + 1) + std::to_string(n + 1));
  std::filesystem::create_directories(dir_ / "target");
  std::filesystem::create_directory_symlink(dir_ / "target", planted);
  const auto second = Workspace::create(tree());
  ASSERT_TRUE(second);
  EXPECT_NE(second->path(), planted);
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
}

using test::as_unprivileged_user;
using test::ended_process;

// This fixture adds a "victim" folder outside lib, holding a file that every reclaim must leave
// intact.
class ReclaimTest : public TreeTest {
 protected:
  // A workspace as a killed update leaves it: the archive, and an unpacked tree with a folder
  // without write permission and a link that leads out of it.
  std::string leftover(pid_t pid, int n, mode_t mode = 0700) {
    // The name carries the process id and a counter. The default mode is 0700; a 0755 folder of
    // the same name is expected to be kept as not a workspace. The 0500 inner folder and the link
    // to the victim check that removal clears folders without write permission and does not follow
    // links out.
    const std::string name = fmt::format(".kavro-hub.update-{}-{}", pid, n);
    const auto path = dir_ / "lib" / name;
    std::filesystem::create_directories(path / "tree" / "locked");
    write_text(path / "archive.tar.gz", "partial");
    write_text(path / "tree" / "locked" / "file", "f");
    std::filesystem::create_directory_symlink(dir_ / "victim", path / "tree" / "out");
    ::chmod((path / "tree" / "locked").c_str(), 0500);
    ::chmod(path.c_str(), mode);
    return name;
  }
  void SetUp() override {
    TreeTest::SetUp();
    std::filesystem::create_directories(dir_ / "victim");
    write_text(dir_ / "victim" / "precious", "kept");
  }
};

// These must be kept: a leftover of a live process (the parent), one whose lock is held, one with
// mode 0755, one with another prefix, one whose id is not a number, a link with a workspace name,
// and the live workspace. Only the dead process's 0700 leftover goes, while the victim's file and
// the installed tree stay.
TEST_F(ReclaimTest, removes_what_dead_processes_left_and_nothing_else) {
  const pid_t dead = ended_process();
  const std::string dead_one = leftover(dead, 0);
  const std::string alive = leftover(::getppid(), 0);
  const std::string locked = leftover(ended_process(), 0);  // a live process of another namespace
  // Same dead process as dead_one but counter 1 and mode 0755, so only the mode sets it apart.
  const std::string not_a_workspace = leftover(dead, 1, 0755);
  const std::string other_tree = ".other.update-" + std::to_string(dead) + "-0";
  std::filesystem::create_directory(dir_ / "lib" / other_tree);
  std::filesystem::permissions(dir_ / "lib" / other_tree, std::filesystem::perms(0700));
  const std::string odd_name = ".kavro-hub.update-x-0";
  std::filesystem::create_directory(dir_ / "lib" / odd_name);
  std::filesystem::permissions(dir_ / "lib" / odd_name, std::filesystem::perms(0700));
  const std::string link = ".kavro-hub.update-" + std::to_string(dead) + "-2";
  std::filesystem::create_directory_symlink(dir_ / "victim", dir_ / "lib" / link);
  auto live = Workspace::create(tree());
  ASSERT_TRUE(live);
  // Held as a live update holds its workspace: its lock file, opened for writing, locked.
  const support::UniqueFd lock(::open((dir_ / "lib" / locked / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // LOCK_EX is held for the rest of the test through the open descriptor, as a running update
  // holds its own.
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

  // As the user who owns them, so that the folder without write permission counts. The process
  // that reclaims finds one of its own id too, left before a restart into the same process.
  ASSERT_TRUE(test::chown_tree(dir_.path(), 65534, 65534));
  // The reclaim runs as account 65534, which now owns everything, so the 0500 folder really blocks
  // writes inside it.
  EXPECT_EQ(as_unprivileged_user([&] {
              // A leftover named with the reclaiming process's own id but holding no lock; it is
              // absent from kept, so it must be removed.
              leftover(::getpid(), 7);
              // reclaim_workspaces gives back a list of texts, expected empty here; its size is
              // what the other process passes back.
              return static_cast<int>(reclaim_workspaces(tree()).size());
            }),
            0);

  auto names = beside();
  std::sort(names.begin(), names.end());
  // Every entry in lib except dead_one and the one made with the reclaimer's own id; both lists
  // are sorted so order does not matter.
  auto kept = std::vector<std::string>{"kavro-hub", alive,    locked, not_a_workspace,
                                       other_tree,  odd_name, link,   live->path().filename()};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names, kept);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "lib" / dead_one));
  EXPECT_EQ(read_text(dir_ / "victim" / "precious"), "kept");
  EXPECT_EQ(read_text(root() / "kavro-hub"), "old");
}

// The process that reclaims may itself be preparing an update: its own id in a name does not make
// a workspace a leftover, its lock keeps it. What it left unlocked, before a restart into the same
// process id, goes.
TEST_F(ReclaimTest, a_workspace_of_the_reclaiming_process_stays_while_it_lives) {
  // The reclaimer's own live workspace holds its lock, so it stays with its archive and new tree.
  // The unlocked leftover with the same process id goes.
  auto live = Workspace::create(tree());
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->make_new_tree(tree()));
  write_text(live->archive(), "downloading");
  const std::string left_before = leftover(::getpid(), 7);

  // An empty list is expected: keeping a live workspace and removing a leftover both go without a
  // reported text.
  EXPECT_EQ(reclaim_workspaces(tree()), std::vector<std::string>{});

  EXPECT_EQ(read_text(live->archive()), "downloading");
  EXPECT_TRUE(std::filesystem::is_directory(live->new_tree()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "lib" / left_before));
  EXPECT_EQ(read_text(dir_ / "victim" / "precious"), "kept");
}

// Whatever sits at a leftover's lock file name that the Hub never makes there (a link, a folder, a
// pipe, another account's file, a second name of another lock file) would keep the leftover
// for good; one made again in the next leftover of that name as well. Each is set aside beside the
// leftover and kept, none in the place of another, and the leftover goes.
TEST_F(ReclaimTest, nothing_at_a_leftovers_lock_file_name_keeps_it) {
  // Each kind of odd entry is planted at the lock file's name of a dead process's leftover, twice
  // under the same name. Each time the leftover must go and the odd entry be moved beside it, so
  // the two set-aside entries must have distinct names and keep their original type.
  auto live = Workspace::create(tree());
  ASSERT_TRUE(live);
  for (const auto& c : test::odd_entries(dir_ / "victim" / "precious", dir_ / "nothing", dir_ / "other.lock")) {
    SCOPED_TRACE(c.what);
    const pid_t dead = ended_process();
    std::string name;
    // The second round reuses the name the first round freed, so a set-aside name already in use
    // must not be taken again.
    for (int round = 0; round < 2; ++round) {
      name = leftover(dead, 0);
      ASSERT_TRUE(c.plant(dir_ / "lib" / name / ".lock"));
      EXPECT_EQ(reclaim_workspaces(tree()), std::vector<std::string>{});
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "lib" / name))) << round;
    }
    std::vector<std::string> aside;
    for (const auto& entry : beside()) {
      // Set-aside entries are found by the prefix "<leftover name>.lock.unusable"; exactly two
      // must exist.
      if (entry.starts_with(name + ".lock.unusable")) aside.push_back(entry);
    }
    // Two, one for each round: neither replaced the other.
    EXPECT_EQ(aside.size(), 2u);
    for (const auto& entry : aside) {
      EXPECT_EQ(std::filesystem::symlink_status(dir_ / "lib" / entry).type(), c.type) << entry;
      std::filesystem::remove_all(dir_ / "lib" / entry);
    }
  }
  EXPECT_EQ(read_text(dir_ / "victim" / "precious"), "kept");
  // The live workspace's lock file is still a regular file, so the odd entries planted elsewhere
  // never reached it.
  EXPECT_TRUE(std::filesystem::is_regular_file(live->path() / ".lock"));
}

// Even where this user could remove it, as root can: another user's workspace is not the Hub's.
TEST_F(ReclaimTest, leaves_another_users_workspaces_alone) {
  // Giving a folder to account 65534 needs root, so without root there is nothing to test.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const std::string theirs = leftover(ended_process(), 0);
  ASSERT_TRUE(test::chown_tree(dir_ / "lib" / theirs, 65534, 65534));
  // No text is reported and the archive stays, though root could have removed it.
  EXPECT_TRUE(reclaim_workspaces(tree()).empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "lib" / theirs / "archive.tar.gz"));
}

// The workspace leaves scope inside the unprivileged process after its "a" folder was made 0500.
// Its removal must still succeed there, leaving only kavro-hub in lib.
TEST_F(TreeTest, a_workspace_is_removed_even_with_folders_its_owner_cannot_write) {
  ASSERT_TRUE(test::chown_tree(dir_.path(), 65534, 65534));
  EXPECT_EQ(as_unprivileged_user([&] {
              auto workspace = Workspace::create(tree());
              if (!workspace || !workspace->make_new_tree(tree())) return 1;
              std::filesystem::create_directories(workspace->new_tree() / "a" / "b");
              write_text(workspace->new_tree() / "a" / "b" / "f", "x");
              ::chmod((workspace->new_tree() / "a").c_str(), 0500);
              return 0;
            }),
            0);
  EXPECT_EQ(beside(), std::vector<std::string>{"kavro-hub"});
}

// A fake updater: what check finds and how an install ends.
struct FakeUpdater : platform::Updater {
  // By default claiming succeeds, check finds no update and the install succeeds; each case
  // overrides what it needs.
  tl::expected<void, std::string> claimed;
  tl::expected<std::optional<Update>, std::string> found = std::optional<Update>();
  tl::expected<void, std::string> installed;
  // Point at FakeService's counters, because the service hands out a fresh copy of next each time
  // and a count kept in the copy would be lost.
  int* installs = nullptr;
  int* checks = nullptr;
  tl::expected<void, std::string> claim_install() override { return claimed; }
  tl::expected<std::optional<Update>, std::string> check() override {
    ++*checks;
    return found;
  }
  tl::expected<void, std::string> download_and_install(const Update&, const ProgressFn&,
                                                       const std::function<void()>& done) override {
    ++*installs;
    // done is called only on a successful install; the test expects one restart after a success
    // and none after a failure.
    if (installed) done();
    return installed;
  }
};

// updater() fails with the unavailable text when that is set. Otherwise it copies next and wires
// the copy's counters to this service.
struct FakeService : platform::UpdaterService {
  std::optional<std::string> unavailable;
  FakeUpdater next;
  int installs = 0;
  int checks = 0;
  tl::expected<std::unique_ptr<platform::Updater>, std::string> updater() override {
    if (unavailable) return tl::unexpected(*unavailable);
    auto made = std::make_unique<FakeUpdater>(next);
    made->installs = &installs;
    made->checks = &checks;
    return made;
  }
};

// Each case runs check_hub_update and then install_hub_update on a fresh fake platform, and
// compares the JSON each gives back. Errors carry a kind and a fixed message with the updater's
// reason in parentheses. A successful install answers null.
TEST(HubUpdateCommands, answer_with_the_fixed_messages) {
  const platform::Updater::Update offered{"0.1.12", std::nullopt, "https://h/a.tar.gz", "sig"};
  struct Case {
    std::string name;
    std::function<void(FakeService&)> arrange;
    std::string check;    // the answer or the rejection of check_hub_update
    std::string install;  // the same of install_hub_update
    int installs;
    int restarts;
    // install_hub_update checks again itself, so two checks in all, unless the claim fails before
    // its check.
    int checks = 2;  // one of each command
  };
  // The failing check reads "offline" with a different sentence for each command. An unavailable
  // updater and a failed install read "server".
  const Case cases[] = {
      {"no updater", [](FakeService& s) { s.unavailable = "no endpoint"; },
       R"({"kind":"server","message":"Update checking is unavailable: no endpoint"})",
       R"({"kind":"server","message":"Update checking is unavailable: no endpoint"})", 0, 0},
      {"check fails",
       [](FakeService& s) { s.next.found = tl::unexpected(std::string("the update service could not be reached")); },
       R"({"kind":"offline","message":"Could not check for a newer Hub (the update service could not be reached)."})",
       R"({"kind":"offline","message":"Could not reach the update service (the update service could not be reached)."})",
       0, 0},
      {"nothing newer", [](FakeService&) {},
       R"({"available":false,"current_version":"0.1.11","new_version":null,"notes":null})", "null", 0, 0},
      {"newer without notes", [&](FakeService& s) { s.next.found = std::optional(offered); },
       R"({"available":true,"current_version":"0.1.11","new_version":"0.1.12","notes":null})", "null", 1, 1},
      {"newer with notes",
       [&](FakeService& s) {
         auto with_notes = offered;
         with_notes.notes = "Faster start.";
         s.next.found = std::optional(with_notes);
       },
       R"({"available":true,"current_version":"0.1.11","new_version":"0.1.12","notes":"Faster start."})", "null", 1, 1},
      {"install fails",
       [&](FakeService& s) {
         s.next.found = std::optional(offered);
         s.next.installed = tl::unexpected(std::string("the archive's signature does not match it"));
       },
       R"({"available":true,"current_version":"0.1.11","new_version":"0.1.12","notes":null})",
       R"({"kind":"server","message":"The update could not be installed (the archive's signature does not match it)."})",
       1, 0},
      // Another install holds the claim: refused before anything is checked or fetched.
      {"install claimed",
       [&](FakeService& s) {
         s.next.found = std::optional(offered);
         s.next.claimed = tl::unexpected(std::string("another update is being installed"));
       },
       R"({"available":true,"current_version":"0.1.11","new_version":"0.1.12","notes":null})",
       R"({"kind":"server","message":"The update could not be installed (another update is being installed)."})", 0, 0,
       1},
  };
  // The table is built once and shared by all cases, since it holds only the registered commands.
  const auto table = [] {
    shell::CommandTable t;
    register_commands(t);
    return t;
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    test::FakePlatform fake(home.path());
    FakeService service;
    c.arrange(service);
    auto platform = fake.platform();
    platform.updates = &service;
    shell::AppContext context(platform);
    auto answer = [&](const char* command) {
      const auto outcome = table.at(command)(shell::Args(command, shell::Json::object()), context);
      return shell::answer_of(outcome).json;
    };
    EXPECT_EQ(answer("check_hub_update"), c.check);
    EXPECT_EQ(answer("install_hub_update"), c.install);
    EXPECT_EQ(service.installs, c.installs);
    EXPECT_EQ(fake.app.restarts, c.restarts);
    // With no updater no copy is made to count through, so the count of checks is not compared.
    if (!c.name.starts_with("no updater")) {
      EXPECT_EQ(service.checks, c.checks);
    }
  }
}

// With a null service, checking names a missing updater, installing fails as a server error, and
// nothing restarts.
TEST(HubUpdateCommands, without_an_updater_service_checking_is_unavailable) {
  test::FakeAppControl app;
  EXPECT_EQ(check_hub_update(nullptr, "0.1.11").error().message(),
            "Update checking is unavailable: this copy of the Hub has no updater");
  EXPECT_EQ(install_hub_update(nullptr, app).error().kind(), ErrorKind::server);
  EXPECT_EQ(app.restarts, 0);
}

}  // namespace
}  // namespace hub::selfupdate
