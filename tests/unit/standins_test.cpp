// The Linux stand-ins of spctl, pkgutil, codesign and PlistBuddy, end to end: packages and
// bundles made and signed with kavro-pkgtool and the development certificates, judged by the
// built tools through verify::run and, on packages held open as the Hub holds them,
// verify::verify_installer.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "build_config.h"
#include "support/held_file.h"
#include "support/temp_dir.h"
#include "verify/verify.h"

namespace hub::verify {
namespace {

namespace fs = std::filesystem;

// The build tree's root, fixed when the tests are built. The packaging tool and the signing
// certificates are found under it.
const fs::path kBinary = HUB_BINARY_DIR;
const fs::path kPkgtool = kBinary / "tools" / "kavro-pkgtool";
const fs::path kCerts = kBinary / "devsigning";
// The team the Hub expects. Packages signed for it pass, and its ID appears in the installer
// identity the tools report.
const std::string kTeam = build::kExpectedTeamId;
const std::string kOurInstaller = "Developer ID Installer: KAVRO Labs (" + kTeam + ")";
// Ends every refusal that comes from the system's checks. A signature by another team gets its own
// wording without this suffix.
const std::string kRefusedSuffix = ". It was deleted. This is not something to retry \u2014 please contact support.";

// Parent folders are made first, and binary mode keeps the bytes exact, including the zero bytes
// in the property list cases.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the packaging tool and fails the test, showing the output, if the tool cannot start or
// exits unsuccessfully. The ASSERTs end only this helper, so the calling test goes on.
void tool(std::vector<std::string> args) {
  auto result = run({kPkgtool, std::move(args)});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(result->success) << result->text;
}

class Standins : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Paths to the tools this build made, used by every check below.
  platform::ToolPaths tools = platform::ToolPaths::for_this_build();

  // Each call rewrites the same two files. Any other file a test adds to this folder stays for
  // later builds.
  fs::path payload() {
    auto root = dir / "payload";
    write(root / "Presets/Warm Pad.json", "{\"name\": \"Warm Pad\"}\n");
    write(root / "Samples/Kick.wav", std::string(5000, 'k'));
    return root;
  }

  // A package from the sample payload, signed by the identity named (unsigned for "").
  fs::path package(const std::string& name, const std::string& identity) {
    auto out = dir / name;
    std::vector<std::string> args{"build", "--identifier", "com.kavrolabs.test.pkg", "--version",
                                  "2.1.0", "--root",       payload().string()};
    // The identity is a certificate file under the build's signing folder.
    if (!identity.empty()) args.insert(args.end(), {"--identity", (kCerts / identity).string()});
    args.push_back(out.string());
    tool(args);
    return out;
  }

  // A minimal bundle: an Info.plist with identifier and version, and an executable with the
  // owner's read, write and execute bits. It is sealed by sign-bundle only when an identity is
  // given.
  fs::path bundle(const std::string& name, const std::string& identity) {
    auto root = dir / name;
    write(root / "Contents/Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "<key>CFBundleIdentifier</key><string>com.kavrolabs.kavro</string>\n"
          "<key>CFBundleShortVersionString</key><string>2.4.1</string>\n</dict>\n</plist>\n");
    write(root / "Contents/MacOS/Kavro", "binary");
    fs::permissions(root / "Contents/MacOS/Kavro", fs::perms::owner_all);
    if (!identity.empty()) tool({"sign-bundle", "--identity", (kCerts / identity).string(), root.string()});
    return root;
  }

  // verify_installer on the package at `pkg`, held open as the Hub holds it.
  Result<Verified> verify_held(const fs::path& pkg) {
    // The file stays open until held is destroyed after the call. A failed open is reported, but
    // verification still runs.
    test::HeldPackage held(pkg);
    EXPECT_TRUE(held.is_open()) << pkg;
    return verify_installer(tools, held.file, kTeam);
  }

  // Checks the bundle against a requirement naming the team. If the tool cannot run at all, an
  // empty RunOutput is returned, so the caller's checks fail without reading an error as a result.
  RunOutput codesign(const fs::path& bundle, const std::string& team) {
    auto result = run({tools.codesign,
                       {"--verify", "--strict", "--deep", "-R",
                        "=anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"", bundle.string()}});
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : RunOutput{};
  }
};

TEST_F(Standins, a_package_signed_for_our_team_passes) {
  auto pkg = package("good.pkg", "installer");
  auto verified = verify_held(pkg);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->team_id, kTeam);
  EXPECT_EQ(verified->origin, kOurInstaller);
  EXPECT_TRUE(fs::exists(pkg));  // verification never removes the file

  // pkgutil's signature listing must name the same leaf identity that verify_installer reports as
  // the origin.
  auto signature = run({tools.pkgutil, {"--check-signature", pkg.string()}});
  ASSERT_TRUE(signature);
  EXPECT_EQ(leaf_identity(signature->text), kOurInstaller);
}

TEST_F(Standins, refused_packages_fail_with_the_users_messages) {
  auto good = package("good.pkg", "installer");

  // Changed after signing, three ways: a payload byte rewritten inside a well-formed archive, the
  // signature of another package moved in, and a byte of the file itself flipped.
  tool({"tamper", good.string(), (dir / "payload-changed.pkg").string()});
  // --member aims the tampering at the PackageInfo member rather than the payload.
  tool({"tamper", "--member", "PackageInfo", good.string(), (dir / "info-changed.pkg").string()});
  // This file stays in the payload folder, so every package this test builds afterwards through
  // payload() contains it as well.
  write(dir / "payload/Presets/Extra.json", "{}");
  auto other_content = dir / "other-content.pkg";
  tool({"build", "--identifier", "x", "--version", "1", "--root", (dir / "payload").string(), other_content.string()});
  std::string flipped = read(good);
  // XOR with 0x20 flips one bit of the middle byte. Which check catches it depends on where that
  // byte falls, so this case expects only the common prefix of a refusal.
  flipped[flipped.size() / 2] ^= 0x20;
  write(dir / "flipped.pkg", flipped);
  write(dir / "not-a-package.pkg", "just text\n");

  // Both tampered packages must get exactly this message.
  const std::string modified =
      "macOS refused this file: invalid signature (the package was modified after it was signed)" + kRefusedSuffix;
  struct Case {
    fs::path pkg;
    std::optional<std::string> message;  // none: any refusal by macOS
  };
  // The signed and unsigned packages are built as the array is initialised, each from the
  // certificate file named.
  const Case cases[] = {
      {package("unsigned.pkg", ""), "macOS refused this file: no usable signature" + kRefusedSuffix},
      {package("other-team.pkg", "other-installer"),
       "This file is signed by someone else (OTHRTEAM99). It was deleted and has not been installed."},
      {package("untrusted.pkg", "rogue-installer"),
       "macOS refused this file: the signing certificate is not trusted" + kRefusedSuffix},
      {package("application-cert.pkg", "application"),
       "macOS refused this file: the signing certificate is not for installer packages" + kRefusedSuffix},
      {dir / "payload-changed.pkg", modified},
      {dir / "info-changed.pkg", modified},
      {dir / "flipped.pkg", std::nullopt},
      {dir / "not-a-package.pkg",
       "macOS refused this file: the file is damaged or is not an installer package" + kRefusedSuffix},
  };
  for (const auto& c : cases) {
    auto result = verify_held(c.pkg);
    // Every case is refused with the untrusted kind. A given message must match exactly; otherwise
    // only the prefix is checked.
    ASSERT_FALSE(result) << c.pkg;
    EXPECT_EQ(result.error().kind(), ErrorKind::untrusted) << c.pkg;
    if (c.message) {
      EXPECT_EQ(result.error().message(), *c.message) << c.pkg;
    } else {
      EXPECT_TRUE(result.error().message().starts_with("macOS refused this file: ")) << result.error().message();
    }
    // The messages speak of deletion, but verify_installer itself leaves the file in place.
    EXPECT_TRUE(fs::exists(c.pkg)) << c.pkg;
  }
}

// A tampered package signed again with the team's installer certificate passes, so the check is on
// the signature over the current contents, not on whether the package was ever changed.
TEST_F(Standins, a_package_signed_again_by_us_after_a_change_passes) {
  tool({"tamper", package("good.pkg", "installer").string(), (dir / "changed.pkg").string()});
  tool({"sign", "--identity", (kCerts / "installer").string(), (dir / "changed.pkg").string(),
        (dir / "resigned.pkg").string()});
  EXPECT_TRUE(verify_held(dir / "resigned.pkg"));
}

TEST_F(Standins, expand_full_lays_out_the_package_for_installing) {
  auto pkg = package("good.pkg", "installer");
  auto workspace = dir / "workspace";
  // The destination does not exist yet; expand-full creates it.
  auto expanded = run({tools.pkgutil, {"--expand-full", pkg.string(), workspace.string()}});
  ASSERT_TRUE(expanded && expanded->success) << (expanded ? expanded->text : expanded.error().message());
  // PackageInfo carries the identifier and version given to the build, the payload files come out
  // byte for byte, and no Signature file is laid out.
  EXPECT_NE(read(workspace / "PackageInfo")
                .find("<pkg-info format-version=\"2\" identifier=\"com.kavrolabs.test.pkg\" version=\"2.1.0\""),
            std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(workspace / "Bom"));
  EXPECT_EQ(read(workspace / "Payload/Presets/Warm Pad.json"), "{\"name\": \"Warm Pad\"}\n");
  EXPECT_EQ(read(workspace / "Payload/Samples/Kick.wav"), std::string(5000, 'k'));
  EXPECT_FALSE(fs::exists(workspace / "Signature"));

  // An existing destination is refused, as by the real tool.
  auto again = run({tools.pkgutil, {"--expand-full", pkg.string(), workspace.string()}});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->success);
}

// Exit code 0 passes, 3 means the seal holds but the team requirement does not, and 1 covers the
// other failures below.
TEST_F(Standins, codesign_checks_the_seal_the_chain_and_the_team) {
  auto ours = bundle("Ours.vst3", "application");
  EXPECT_EQ(codesign(ours, kTeam).exit_code, 0);
  EXPECT_EQ(codesign(ours, "OTHRTEAM99").exit_code, 3);

  // A copy made the way installs copy bundles keeps its seal.
  auto copied = run({tools.cp, {"-Rp", ours.string(), (dir / "Copied.vst3").string()}});
  ASSERT_TRUE(copied && copied->success);
  EXPECT_EQ(codesign(dir / "Copied.vst3", kTeam).exit_code, 0);

  // Each of these changes is made after sealing: changed content, an added file, a lost executable
  // bit and a FIFO. Each must break the seal.
  auto changed = bundle("Changed.vst3", "application");
  write(changed / "Contents/MacOS/Kavro", "patched");
  auto added = bundle("Added.vst3", "application");
  write(added / "Contents/Resources/extra.txt", "x");
  auto exec_bit = bundle("ExecBit.vst3", "application");
  fs::permissions(exec_bit / "Contents/MacOS/Kavro", fs::perms::owner_read | fs::perms::owner_write);
  auto fifo = bundle("Fifo.vst3", "application");
  ASSERT_EQ(::mkfifo((fifo / "Contents/MacOS/pipe").c_str(), 0600), 0);

  struct Case {
    fs::path bundle;
    int exit_code;
  };
  // An unsigned bundle, an untrusted chain, an installer certificate on a bundle and a missing
  // path all give 1. Only a trusted signature by another team gives 3.
  const Case cases[] = {
      {bundle("Unsigned.vst3", ""), 1},
      {bundle("Foreign.vst3", "other-application"), 3},
      {bundle("Rogue.vst3", "rogue-application"), 1},
      {bundle("InstallerCert.vst3", "installer"), 1},
      {changed, 1},
      {added, 1},
      {exec_bit, 1},
      {fifo, 1},
      {dir / "missing.vst3", 1},
  };
  for (const auto& c : cases) {
    auto result = codesign(c.bundle, kTeam);
    EXPECT_FALSE(result.success) << c.bundle;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.bundle << ": " << result.text;
  }
}

// out is standard output only. A present key prints its value with a newline, a missing key prints
// nothing and fails, and a missing file fails.
TEST_F(Standins, plistbuddy_prints_one_value) {
  auto b = bundle("Plist.vst3", "");
  auto plist = (b / "Contents/Info.plist").string();
  auto id = run({tools.plistbuddy, {"-c", "Print :CFBundleIdentifier", plist}});
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->success);
  EXPECT_EQ(id->out, "com.kavrolabs.kavro\n");
  auto missing_key = run({tools.plistbuddy, {"-c", "Print :CFBundleName", plist}});
  auto missing_file = run({tools.plistbuddy, {"-c", "Print :CFBundleIdentifier", (dir / "none.plist").string()}});
  ASSERT_TRUE(missing_key && missing_file);
  EXPECT_FALSE(missing_key->success);
  EXPECT_EQ(missing_key->out, "");
  EXPECT_FALSE(missing_file->success);
}

// Binary property lists (bplist00) built object by object: object 0 is the top, references and
// offsets are four bytes wide, so lists of many objects can be written.
std::string bplist(const std::vector<std::string>& objects) {
  // Writes value big-endian in the given number of bytes: 0x0102 in two bytes gives the bytes 01
  // 02.
  auto be = [](uint64_t value, int bytes) {
    std::string out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
  };
  std::string out = "bplist00";
  std::string table;
  for (const auto& object : objects) {
    // Each object's offset is recorded before the object is appended, so the first object sits at
    // offset 8, just past the header.
    table += be(out.size(), 4);
    out += object;
  }
  const size_t table_offset = out.size();
  out += table;
  // The trailer is six unused zero bytes, the offset and reference sizes, then the object count,
  // the top object's index (0) and the table's offset, eight bytes each: 32 bytes in all.
  out += std::string(6, '\0');
  out += static_cast<char>(4);  // offset size
  out += static_cast<char>(4);  // object reference size
  return out + be(objects.size(), 8) + be(0, 8) + be(table_offset, 8);
}

// An object's marker with its count: in the low four bits, or after them as an integer object.
std::string marker(int type, size_t count) {
  // Counts up to 14 fit the low four bits. Larger ones set those bits to 0x0F and follow with a
  // four-byte integer object (marker 0x12). An 18-character ASCII string gets 0x5F 0x12 00 00 00
  // 12 before its text.
  if (count < 15) return std::string(1, static_cast<char>(type | count));
  return std::string{static_cast<char>(type | 0x0F), static_cast<char>(0x12),       static_cast<char>(count >> 24),
                     static_cast<char>(count >> 16), static_cast<char>(count >> 8), static_cast<char>(count)};
}

// Four big-endian bytes per index, matching the reference size the trailer declares.
std::string refs(const std::vector<uint32_t>& indexes) {
  std::string out;
  for (uint32_t i : indexes)
    out += std::string{static_cast<char>(i >> 24), static_cast<char>(i >> 16), static_cast<char>(i >> 8),
                       static_cast<char>(i)};
  return out;
}

std::string ascii_object(const std::string& text) {
  return marker(0x50, text.size()) + text;
}

// The count is in UTF-16 code units, and each unit is written high byte first, two bytes apiece.
std::string utf16_object(const std::u16string& text) {
  std::string out = marker(0x60, text.size());
  for (char16_t c : text) out += std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
  return out;
}

std::string array_object(const std::vector<uint32_t>& items) {
  return marker(0xA0, items.size()) + refs(items);
}

// One dictionary of ASCII strings.
std::string binary_plist(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Object 0 is held for the dictionary, so with two entries the keys become objects 1 and 2 and
  // the values 3 and 4.
  std::vector<std::string> objects(1);
  std::vector<uint32_t> keys, values;
  for (const auto& entry : entries) {
    keys.push_back(static_cast<uint32_t>(objects.size()));
    objects.push_back(ascii_object(entry.first));
  }
  for (const auto& entry : entries) {
    values.push_back(static_cast<uint32_t>(objects.size()));
    objects.push_back(ascii_object(entry.second));
  }
  // All key references come first, then the value references in the same order, so key i pairs
  // with value i.
  objects[0] = marker(0xD0, entries.size()) + refs(keys) + refs(values);
  return bplist(objects);
}

// Both keys of the binary list are read. A missing key fails with exit code 1 and prints nothing,
// and so does each file below that is not a property list.
TEST_F(Standins, plistbuddy_reads_binary_property_lists_and_refuses_other_files) {
  const auto plist = dir / "Binary.vst3/Contents/Info.plist";
  write(plist, binary_plist({{"CFBundleIdentifier", "com.kavrolabs.kavro"}, {"CFBundleShortVersionString", "2.4.1"}}));
  auto id = run({tools.plistbuddy, {"-c", "Print :CFBundleIdentifier", plist.string()}});
  auto version = run({tools.plistbuddy, {"-c", "Print :CFBundleShortVersionString", plist.string()}});
  ASSERT_TRUE(id && version);
  EXPECT_EQ(id->exit_code, 0);
  EXPECT_EQ(id->out, "com.kavrolabs.kavro\n");
  EXPECT_EQ(version->out, "2.4.1\n");
  auto missing = run({tools.plistbuddy, {"-c", "Print :CFBundleName", plist.string()}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->exit_code, 1);
  EXPECT_EQ(missing->out, "");

  for (const std::string text : {"", "not a property list", "{\"CFBundleIdentifier\": \"x\"}", "bplist00garbage"}) {
    write(plist, text);
    auto refused = run({tools.plistbuddy, {"-c", "Print :CFBundleIdentifier", plist.string()}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->exit_code, 1) << text;
    EXPECT_EQ(refused->out, "") << text;
  }
}

// Built with AddressSanitizer or ThreadSanitizer, every program of this build reserves terabytes of
// address space for the sanitizer's shadow memory as it starts, which a limit on the address space
// refuses; the sanitizer's own limit on the memory the process holds bounds it instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HUB_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HUB_SHADOW_MEMORY 1
#endif
#endif

// Runs a tool with at most 20 seconds and 1 GiB of memory, so a tool that waits on a FIFO or reads
// without end fails the test instead of hanging it or exhausting the machine.
RunOutput bounded(const fs::path& program, std::vector<std::string> args) {
  // The program goes first, so the wrapper chosen below runs it with the rest as its arguments.
  args.insert(args.begin(), program.string());
#ifdef HUB_SHADOW_MEMORY
  // The options already in the environment are kept, and the memory cap is appended after a colon.
  // Both names are set so the cap holds whichever sanitizer is built in.
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS"}) {
    const char* options = std::getenv(name);
    args.insert(args.begin(),
                std::string(name) + "=" + (options ? std::string(options) + ":" : "") + "hard_rss_limit_mb=1024");
  }
  // env sets the options for the child alone and then runs it, killed after 20 seconds.
  auto result = run({"/usr/bin/env", std::move(args), std::chrono::seconds(20)});
#else
  // prlimit caps the address space at 1,073,741,824 bytes (1 GiB) and runs what follows the "--".
  args.insert(args.begin(), {"--as=1073741824", "--"});
  auto result = run({"/usr/bin/prlimit", std::move(args), std::chrono::seconds(20)});
#endif
  // A tool that cannot start fails the test, and the empty RunOutput makes the caller's checks
  // fail too.
  EXPECT_TRUE(result) << result.error().message();
  return result ? *result : RunOutput{};
}

TEST_F(Standins, plistbuddy_fails_on_property_lists_it_cannot_read_safely) {
  // Object i references object i + 1 for 99,999 arrays, and the last array is empty, so reading
  // from object 0 descends 100,000 levels.
  std::vector<std::string> deep;  // 100,000 arrays, each holding the next
  for (uint32_t i = 1; i < 100000; ++i) deep.push_back(array_object({i}));
  deep.push_back(array_object({}));
  // Only 40 small objects, but each array references the next one twice. A reader that follows
  // every reference instead of sharing the objects faces work that doubles at each level.
  std::vector<std::string> doubling;  // each array holds the next one twice: 2^40 values unfolded
  for (uint32_t i = 1; i < 40; ++i) doubling.push_back(array_object({i, i}));
  doubling.push_back(array_object({}));
  const std::string xml_head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  const std::string xml_tail = "</dict>\n</plist>\n";
  struct Case {
    std::string what;
    std::string bytes;
  };
  const Case cases[] = {
      {"a zero byte in a string", binary_plist({{"CFBundleIdentifier", std::string("com.kavrolabs\0kavro", 19)}})},
      {"a zero byte in a key", binary_plist({{std::string("CFBundleIdentifier\0x", 20), "com.kavrolabs.kavro"}})},
      {"a zero character in a UTF-16 string",
       bplist({marker(0xD0, 1) + refs({1}) + refs({2}), ascii_object("CFBundleIdentifier"),
               utf16_object(std::u16string(u"com\0x", 5))})},
      {"a zero byte in an XML key", xml_head + "<key>CFBundleIdentifier" + std::string(1, '\0') +
                                        "x</key><string>com.kavrolabs.kavro</string>\n" + xml_tail},
      {"100,000 nested arrays", bplist(deep)},
      {"arrays that unfold to 2^40 values", bplist(doubling)},
      {"more than a megabyte", xml_head + "<key>CFBundleIdentifier</key><string>com.kavrolabs.kavro</string>\n" +
                                   "<key>Padding</key><string>" + std::string(2 << 20, 'x') + "</string>\n" + xml_tail},
  };
  const auto plist = dir / "Odd.vst3/Contents/Info.plist";
  // Each case runs under bounded, so a reader that recurses, expands or allocates without end
  // fails instead of hanging. Each must exit with 1, print nothing and report a read error.
  for (const auto& c : cases) {
    write(plist, c.bytes);
    auto result = bounded(tools.plistbuddy, {"-c", "Print :CFBundleIdentifier", plist.string()});
    EXPECT_EQ(result.exit_code, 1) << c.what << ": " << result.text;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_TRUE(result.err.starts_with("Error Reading File: ")) << c.what << ": " << result.err;
  }
}

// A FIFO, a link to a device and a folder are given in turn to every tool where a file is
// expected.
TEST_F(Standins, tools_refuse_fifos_and_devices_without_waiting_on_them) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directories(dir / "folder");
  for (const std::string name : {"fifo", "zero", "folder"}) {
    const std::string path = (dir / name).string();
    const auto expanded = dir / ("expanded-" + name);
    struct Case {
      fs::path program;
      std::vector<std::string> args;
      int exit_code;
    };
    // spctl refuses with 3, the code it uses for refusals, and the other tools with 1.
    const Case cases[] = {
        {tools.spctl, {"--assess", "--type", "install", "--verbose=4", path}, 3},
        {tools.pkgutil, {"--check-signature", path}, 1},
        {tools.pkgutil, {"--expand-full", path, expanded.string()}, 1},
        {tools.plistbuddy, {"-c", "Print :CFBundleIdentifier", path}, 1},
        {tools.codesign, {"--verify", "--strict", "--deep", path}, 1},
    };
    for (const auto& c : cases) {
      auto result = bounded(c.program, c.args);
      // The 20-second limit of bounded turns a tool blocked on the FIFO, or reading /dev/zero,
      // into timed_out, which must stay false.
      EXPECT_FALSE(result.timed_out) << name << ": " << c.program;
      EXPECT_EQ(result.exit_code, c.exit_code) << name << ": " << c.program << " " << result.text;
    }
    // A refused expansion must not leave its destination folder behind.
    EXPECT_FALSE(fs::exists(expanded)) << name;
  }
}

// --deep verifies nested code as well (bundles in the folders where code lives) and --strict holds
// the bundle to the stricter layout rules. Each row runs with its flag and without it, the other
// flag always given, so each flag is seen to matter on its own.
TEST_F(Standins, codesign_deep_verifies_nested_code_and_strict_the_layout) {
  // Makes a bundle inside outer/Contents, signed on its own before the outer bundle is built and
  // sealed around it.
  auto nested = [&](const std::string& outer, const std::string& inner, const std::string& identity) {
    return bundle(outer + "/Contents/" + inner, identity);
  };
  auto link = [&](const std::string& outer, const std::string& at, const std::string& target) {
    fs::create_directories((dir / outer / at).parent_path());
    fs::create_symlink(target, dir / outer / at);
  };
  // Signs the tree as it stands. DevZero needs this because bundle() would write Info.plist again,
  // through the link to /dev/zero.
  auto sign = [&](const std::string& name) {
    tool({"sign-bundle", "--identity", (kCerts / "application").string(), (dir / name).string()});
    return dir / name;
  };

  nested("NestedSigned.vst3", "PlugIns/Inner.bundle", "application");
  nested("NestedUnsigned.vst3", "PlugIns/Inner.bundle", "");
  // The inner framework is changed after its own signing but before the outer seal, so only the
  // check of nested signatures finds it.
  write(nested("NestedAltered.vst3", "Frameworks/Core.framework", "application") / "Contents/MacOS/Kavro", "x");
  nested("NestedUntrusted.vst3", "Helpers/Tool.app", "rogue-application");
  // Deeper is made unsigned first, then Inner is built and signed around it, so the fault lies two
  // levels down.
  nested("NestedTwice.vst3", "PlugIns/Inner.bundle/Contents/PlugIns/Deeper.bundle", "");
  nested("NestedTwice.vst3", "PlugIns/Inner.bundle", "application");
  // An unsigned bundle among resources is not nested code, so it passes even with --deep.
  nested("ResourceBundle.vst3", "Resources/Skin.bundle", "");
  // A file at the bundle's root, outside Contents, breaks the layout that --strict requires.
  write(dir / "RootFile.vst3/ReadMe.txt", "read me");
  link("LinkOut.vst3", "Contents/Resources/escape", "/etc");
  link("LinkClimbs.vst3", "Contents/Resources/up", "../../../outside");
  // Both links resolve inside the bundle, so this bundle passes --strict.
  link("LinkInside.vst3", "Contents/MacOS/resources", "../Resources");
  link("LinkInside.vst3", "Contents/Resources/about", "../Info.plist");
  // "hop" leads to Contents, so "hop/../../.." climbs out, though its text climbs less than the
  // link lies deep.
  link("LinkThroughLink.vst3", "Contents/Resources/a/b/hop", "../../../../Contents");
  // From a/b, hop resolves to Contents, so out becomes Contents/../../.., which leaves the bundle.
  // Read as text from b, the same path reaches only Resources.
  link("LinkThroughLink.vst3", "Contents/Resources/a/b/out", "hop/../../..");
  auto dev_zero = bundle("DevZero.vst3", "");
  // Info.plist is replaced by a link to /dev/zero before signing.
  fs::remove(dev_zero / "Contents/Info.plist");
  link("DevZero.vst3", "Contents/Info.plist", "/dev/zero");

  struct Case {
    fs::path bundle;
    std::string flag;
    int with_flag;
    int without_flag;
  };
  // Each row names the flag under test and the exit codes with it and without it. Every row that
  // fails with its flag passes without it.
  const Case cases[] = {
      {bundle("NestedSigned.vst3", "application"), "--deep", 0, 0},
      {bundle("NestedUnsigned.vst3", "application"), "--deep", 1, 0},
      {bundle("NestedAltered.vst3", "application"), "--deep", 1, 0},
      {bundle("NestedUntrusted.vst3", "application"), "--deep", 1, 0},
      {bundle("NestedTwice.vst3", "application"), "--deep", 1, 0},
      {bundle("ResourceBundle.vst3", "application"), "--deep", 0, 0},
      {bundle("RootFile.vst3", "application"), "--strict", 1, 0},
      {bundle("LinkOut.vst3", "application"), "--strict", 1, 0},
      {bundle("LinkClimbs.vst3", "application"), "--strict", 1, 0},
      {bundle("LinkInside.vst3", "application"), "--strict", 0, 0},
      {bundle("LinkThroughLink.vst3", "application"), "--strict", 1, 0},
      {sign("DevZero.vst3"), "--strict", 1, 0},
  };
  const std::string requirement = "=anchor apple generic and certificate leaf[subject.OU] = \"" + kTeam + "\"";
  for (const auto& c : cases) {
    // The flag not under test is always passed, so the two runs differ in one flag only.
    const std::string other = c.flag == "--deep" ? "--strict" : "--deep";
    auto with_flag = run({tools.codesign, {"--verify", other, c.flag, "-R", requirement, c.bundle.string()}});
    auto without_flag = run({tools.codesign, {"--verify", other, "-R", requirement, c.bundle.string()}});
    ASSERT_TRUE(with_flag && without_flag);
    EXPECT_EQ(with_flag->exit_code, c.with_flag) << c.bundle.filename() << " " << c.flag << ": " << with_flag->text;
    EXPECT_EQ(without_flag->exit_code, c.without_flag) << c.bundle.filename() << ": " << without_flag->text;
  }
}

// Each row lists members, one per line, as kind, path and, where there is one, contents or target,
// separated by tabs. Each is built into an otherwise empty package and expanded into a fresh
// folder.
TEST_F(Standins, expand_full_writes_nothing_outside_its_folder) {
  const auto outside = dir / "outside";
  write(outside / "victim.txt", "keep");
  const auto empty_root = dir / "empty-root";
  fs::create_directories(empty_root);
  struct Case {
    std::string entries;
    bool expands;
  };
  // Escapes through "..", through an absolute path, through an earlier absolute or relative link,
  // and through a folder reached by a link are all refused, as is a FIFO member.
  const Case cases[] = {
      {"file\t./../escaped.txt\tx\n", false},
      {"file\t./a/../../escaped.txt\tx\n", false},
      {"file\t" + (outside / "victim.txt").string() + "\tx\n", false},
      {"symlink\t./lnk\t" + outside.string() + "\nfile\t./lnk/victim.txt\tx\n", false},
      {"symlink\t./rel\t../../outside\nfile\t./rel/victim.txt\tx\n", false},
      {"folder\t./d\nsymlink\t./d/lnk\t" + outside.string() + "\nfolder\t./d/lnk/sub\n", false},
      {"folder\t./d\nfifo\t./d/pipe\n", false},
      // A file member over an earlier link member replaces the link instead of writing through it.
      {"symlink\t./over\t" + (outside / "victim.txt").string() + "\nfile\t./over\tx\n", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    write(dir / "entries.txt", c.entries);
    const auto pkg = dir / "hostile.pkg";
    tool({"build", "--identifier", "x", "--version", "1", "--root", empty_root.string(), "--entries",
          (dir / "entries.txt").string(), pkg.string()});
    // A new folder for each case, since expand-full refuses a destination that already exists.
    const auto workspace = dir / ("workspace-" + std::to_string(n++));
    auto expanded = run({tools.pkgutil, {"--expand-full", pkg.string(), workspace.string()}});
    ASSERT_TRUE(expanded);
    EXPECT_EQ(expanded->success, c.expands) << c.entries << expanded->text;
    if (!c.expands) {
      EXPECT_EQ(expanded->exit_code, 1) << c.entries;
    }
    // Whichever case ran, the file outside is unchanged, nothing new appears beside it, and
    // nothing reaches the test folder through "..".
    EXPECT_EQ(read(outside / "victim.txt"), "keep") << c.entries;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"victim.txt"}) << c.entries;
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
  }
}

TEST_F(Standins, spctl_and_pkgutil_outputs_read_as_the_real_ones) {
  auto pkg = package("good.pkg", "installer");
  auto assessment = run(
      {tools.spctl, {"--assess", "--type", "install", "--verbose=4", "--ignore-cache", "--no-cache", pkg.string()}});
  ASSERT_TRUE(assessment);
  // The verbose assessment starts with an empty line, then gives the path and verdict, the source
  // and the origin identity.
  EXPECT_EQ(assessment->text, "\n" + pkg.string() + ": accepted\nsource=Developer ID\norigin=" + kOurInstaller + "\n");
  auto refused = run({tools.spctl, {"--assess", "--type", "install", "--verbose=4", package("u.pkg", "").string()}});
  ASSERT_TRUE(refused);
  // A refused assessment exits with 3 and gives the reason as its source line, which value_after
  // extracts.
  EXPECT_EQ(refused->exit_code, 3);
  EXPECT_EQ(value_after(refused->text, "source="), "no usable signature");
}

}  // namespace
}  // namespace hub::verify
