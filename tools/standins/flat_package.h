#pragma once

// The flat installer package as the Linux stand-ins read and write it: a xar archive whose
// top-level members are "PackageInfo" (XML), "Bom" (a listing of the payload) and "Payload" (a
// gzip-compressed cpio archive in the portable odc format, paths starting with "./"). A signed
// package carries one more member, "Signature": a CMS signature (DER) whose signed content is the
// manifest of every other member (see code_signature.h). Everything is read and written with
// libarchive; large payloads are streamed, never held in memory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"

namespace standins {

inline constexpr std::string_view kSignatureMember = "Signature";

struct MemberDigest {
  std::string name;
  std::string sha256;  // lower-case hex
  uint64_t size = 0;
};

struct PackageScan {
  std::vector<MemberDigest> members;  // every member but the signature, sorted by name
  std::optional<std::string> signature;
};

// Reads every member of a package, hashing all but the signature. Fails when the file is not a
// xar archive, a member cannot be read completely (libarchive checks the archive's own
// checksums), a member is not a plain file with a plain name, or a name occurs twice.
Expected<PackageScan> scan_package(const std::filesystem::path& package);

// A payload entry written exactly as given, for packages that test how hostile members are
// handled ("../x", "/abs", a file behind a link member).
struct RawEntry {
  enum class Type { file, folder, symlink, fifo };
  Type type = Type::file;
  std::string name;     // the member path as stored, without the usual "./" prefix added
  std::string content;  // a file's bytes, or a link's target
};

// What goes into a new package.
struct PackageSpec {
  std::string identifier;
  std::string version;
  std::filesystem::path payload_root;  // its contents become the payload
  uint64_t pad_bytes = 0;              // size of an extra incompressible "padding.bin" in the payload root
  std::vector<RawEntry> raw_entries;   // written after the payload root's own entries
};

// Reads raw entries from text, one a line, fields separated by tabs:
//   file NAME TEXT | folder NAME | symlink NAME TARGET | fifo NAME
Expected<std::vector<RawEntry>> parse_raw_entries(std::string_view text);

// Called with the member digests once all other members are written; returns the signature to
// store as the last member, or none for an unsigned package.
using Signer = std::function<Expected<std::optional<std::string>>(const std::vector<MemberDigest>&)>;

// Writes a new package to `out` (through a temporary file beside it, renamed at the end).
Expected<void> build_package(const PackageSpec& spec, const std::filesystem::path& out, const Signer& signer);

// Copies a package member by member, dropping an old signature, flipping one byte in the middle
// of `flip_member` when given, and appending what `signer` returns.
Expected<void> rewrite_package(const std::filesystem::path& in, const std::filesystem::path& out, const Signer& signer,
                               std::optional<std::string> flip_member = std::nullopt);

// Expands a package into `dir`, which must not exist: PackageInfo and Bom as files, the payload
// unpacked into dir/Payload. The signature is not written out. A payload member that is not a
// file, folder or symbolic link (a FIFO, a device), a hard link, or a path that is absolute, holds
// ".." or leads through a link fails the expansion.
Expected<void> expand_package(const std::filesystem::path& package, const std::filesystem::path& dir);

}  // namespace standins
