/*
 * Builds, copies, checks and unpacks flat packages with libarchive. build_package first writes the
 * payload to a temporary cpio file, then writes PackageInfo, Bom, Payload and an optional
 * signature into a xar archive under a second temporary name, and renames that into place.
 * rewrite_package streams each member of an existing package into a new archive, drops the old
 * signature and can flip one byte; scan_package only hashes the members and collects the
 * signature. Both writers pass name-sorted SHA-256 digests to the Signer through finish, which is
 * the same order scan_package returns. expand_package writes the plain members with exclusive
 * creation and unpacks Payload through a nested reader fed from the outer one.
 */
#include "flat_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include "regular_file.h"
#include "sha256_stream.h"

namespace standins {
namespace fs = std::filesystem;
namespace {

// Payload entries carry this time, so that packages built from the same files differ only in the
// xar header's own creation time.
constexpr time_t kEntryTime = 1700000000;
// Block size for fd reads and the buffer size for every copy, 64 KiB; a 3 MiB padding file is
// therefore written in 48 chunks.
constexpr size_t kChunk = 1 << 16;
// Cap on the Signature member, 1 MiB, so scan_package never holds an unbounded member in memory.
constexpr uint64_t kMaxSignatureSize = 1 << 20;

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;
using Entry = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

tl::unexpected<std::string> error(std::string text) {
  return tl::unexpected(std::move(text));
}

// libarchive may have no message set; the fallback keeps the string from being built from a null
// pointer.
std::string archive_problem(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// A top-level member name must be one non-empty component with no newline: "Bom" passes, while
// "a/b", ".", ".." and "" fail. All three readers apply this before they use a name as a file name
// or a manifest line.
bool plain_member_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\n') == std::string_view::npos;
}

// Streams the current member's data to `sink` in order. The blocks are taken as they come:
// libarchive 3.6's xar reader reports their offsets wrongly after the first member, which makes
// archive_read_data pad later members with zeros.
template <typename Sink>
Expected<void> read_member(archive* a, std::string_view name, Sink&& sink) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int rc = 0;
  while ((rc = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
    // A sink failure stops the copy at once and is returned unchanged, before any later block is
    // read.
    if (auto ok = sink(static_cast<const char*>(block), size); !ok) return ok;
  }
  // Leaving the loop with anything but ARCHIVE_EOF counts as failure, a warning included, and the
  // member name is prefixed.
  if (rc != ARCHIVE_EOF) return error(fmt::format("{}: {}", name, archive_problem(a)));
  return {};
}

// A package opened for reading. The reader is declared after the file, so it is freed before the
// file is closed.
struct OpenPackage {
  RegularFile file;
  Reader reader;
  archive* get() const { return reader.get(); }
};

// Only the xar format is enabled, so archives of any other type are refused rather than read.
Expected<OpenPackage> open_xar(const fs::path& package) {
  auto file = RegularFile::open(package, Links::follow);
  if (!file) return tl::unexpected(std::move(file).error());
  OpenPackage open{std::move(*file), Reader(archive_read_new(), archive_read_free)};
  archive_read_support_format_xar(open.get());
  if (archive_read_open_fd(open.get(), open.file.fd(), kChunk) != ARCHIVE_OK) {
    return error(fmt::format("{}: {}", package.string(), archive_problem(open.get())));
  }
  return open;
}

// Writes straight to `out`; callers pass a TemporaryOutput path, so a failed write never replaces
// the real package.
Expected<Writer> create_xar(const fs::path& out) {
  Writer writer(archive_write_new(), archive_write_free);
  archive_write_set_format_xar(writer.get());
  // The payload is compressed already; the small members gain nothing worth a second codec.
  archive_write_set_format_option(writer.get(), "xar", "compression", "none");
  if (archive_write_open_filename(writer.get(), out.c_str()) != ARCHIVE_OK) {
    return error(fmt::format("{}: {}", out.string(), archive_problem(writer.get())));
  }
  return writer;
}

// Callers must write exactly `size` bytes after this header: add_member uses data.size(), and
// build_package uses the payload file's size.
Entry file_entry(std::string_view name, uint64_t size, mode_t perm = 0644) {
  Entry entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), std::string(name).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), perm);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry.get(), kEntryTime, 0);
  return entry;
}

// Loops because archive_write_data may take fewer bytes than offered; a zero return counts as
// failure, since it would otherwise spin forever.
Expected<void> write_all(archive* w, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    la_ssize_t n = archive_write_data(w, p, size);
    if (n <= 0) return error(archive_problem(w));
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Writes one member from memory and records its digest.
Expected<void> add_member(archive* w, std::string_view name, std::string_view data,
                          std::vector<MemberDigest>* digests) {
  auto entry = file_entry(name, data.size());
  if (archive_write_header(w, entry.get()) != ARCHIVE_OK) return error(archive_problem(w));
  if (auto ok = write_all(w, data.data(), data.size()); !ok) return ok;
  // The signature is added with null digests, so it never appears in the manifest it signs.
  if (digests != nullptr) digests->push_back({std::string(name), sha256_hex(data), data.size()});
  return {};
}

// Appends the signer's answer, if any, and closes the archive.
Expected<void> finish(archive* w, std::vector<MemberDigest> digests, const Signer& signer) {
  // Sorting by name gives the signer the order scan_package returns. Example: members written as
  // PackageInfo, Bom, Payload are handed over as Bom, Payload, PackageInfo.
  std::sort(digests.begin(), digests.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // An empty Signer behaves like one that answers none, and the package stays unsigned.
  auto signature = signer ? signer(digests) : Expected<std::optional<std::string>>(std::nullopt);
  if (!signature) return tl::unexpected(signature.error());
  if (*signature) {
    if (auto ok = add_member(w, kSignatureMember, **signature, nullptr); !ok) return ok;
  }
  // Until the close succeeds the output is incomplete, so a close failure fails the whole build or
  // rewrite.
  if (archive_write_close(w) != ARCHIVE_OK) return error(archive_problem(w));
  return {};
}

// Writes `out` through a temporary file beside it.
class TemporaryOutput {
 public:
  // The temporary name adds the process id; for example out.pkg becomes out.pkg.4242.tmp, so
  // concurrent runs with the same output do not share a file.
  explicit TemporaryOutput(const fs::path& out)
      : out_(out), tmp_(fs::path(out.string() + fmt::format(".{}.tmp", ::getpid()))) {}
  // Every early return leaves committed_ false, so the partial file is removed; errors from the
  // removal are ignored.
  ~TemporaryOutput() {
    if (!committed_) {
      std::error_code ec;
      fs::remove(tmp_, ec);
    }
  }
  const fs::path& path() const { return tmp_; }
  // Renames over `out`. On failure the temporary stays uncommitted, so the destructor deletes it.
  Expected<void> commit() {
    std::error_code ec;
    fs::rename(tmp_, out_, ec);
    if (ec) return error(fmt::format("{}: {}", out_.string(), ec.message()));
    committed_ = true;
    return {};
  }

 private:
  fs::path out_, tmp_;
  bool committed_ = false;
};

// Fills a buffer with bytes no compressor can shrink (xorshift64*), cheaply and reproducibly.
class Noise {
 public:
  // Each step yields 8 bytes, and the last step copies only what is left: n = 10 takes two steps,
  // copying 8 bytes and then 2. Every new Noise starts from the same state_, so equal pad sizes
  // give equal bytes.
  void fill(char* p, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      state_ ^= state_ >> 12;
      state_ ^= state_ << 25;
      state_ ^= state_ >> 27;
      uint64_t v = state_ * 2685821657736338717ULL;
      std::memcpy(p + i, &v, std::min<size_t>(8, n - i));
    }
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// bom becomes the Bom member's text. files and bytes count regular files only and feed
// PackageInfo's numberOfFiles and installKBytes.
struct PayloadStats {
  std::string bom;
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Writes the payload root as a gzip-compressed odc cpio archive to `out`.
Expected<PayloadStats> write_payload(const PackageSpec& spec, const fs::path& out) {
  std::vector<fs::path> paths;
  std::error_code ec;
  // Errors end the walk through `ec` instead of throwing. The list is sorted afterwards, so the
  // cpio order and the Bom do not depend on directory order.
  for (fs::recursive_directory_iterator it(spec.payload_root, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path().lexically_relative(spec.payload_root));
  }
  if (ec) return error(fmt::format("{}: {}", spec.payload_root.string(), ec.message()));
  std::sort(paths.begin(), paths.end());

  Writer w(archive_write_new(), archive_write_free);
  archive_write_set_format_cpio_odc(w.get());
  archive_write_add_filter_gzip(w.get());
  // A benchmark-sized padding file would take minutes at the default level and gain nothing.
  archive_write_set_filter_option(w.get(), "gzip", "compression-level", spec.pad_bytes > 0 ? "1" : "6");
  if (archive_write_open_filename(w.get(), out.c_str()) != ARCHIVE_OK) return error(archive_problem(w.get()));

  PayloadStats stats;
  // Writes one cpio header and its Bom line; any data must follow before the next header. Example:
  // a 12-byte 0644 file gives "100644\t12\t./a.txt", since AE_IFREG | 0644 prints as 100644 in
  // octal.
  auto header = [&](const std::string& name, mode_t type, mode_t perm, uint64_t size,
                    const char* link) -> Expected<void> {
    Entry entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), type);
    archive_entry_set_perm(entry.get(), perm);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry.get(), kEntryTime, 0);
    if (link != nullptr) archive_entry_set_symlink(entry.get(), link);
    if (archive_write_header(w.get(), entry.get()) != ARCHIVE_OK) return error(archive_problem(w.get()));
    stats.bom += fmt::format("{:o}\t{}\t{}\n", type | perm, size, name);
    if (type == AE_IFREG) {
      stats.files += 1;
      stats.bytes += size;
    }
    return {};
  };

  // The root comes first as "."; every walked name gets the "./" prefix.
  if (auto ok = header(".", AE_IFDIR, 0755, 0, nullptr); !ok) return tl::unexpected(ok.error());
  std::vector<char> buffer(kChunk);
  for (const auto& rel : paths) {
    const auto source = spec.payload_root / rel;
    const std::string name = "./" + rel.generic_string();
    struct stat st {};
    // lstat rather than stat, so a link is stored as a link and not as the file it points to.
    if (::lstat(source.c_str(), &st) != 0) return error(fmt::format("{}: {}", source.string(), std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) {
      // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky.
      if (auto ok = header(name, AE_IFDIR, st.st_mode & 07777, 0, nullptr); !ok) return tl::unexpected(ok.error());
    } else if (S_ISLNK(st.st_mode)) {
      auto target = fs::read_symlink(source, ec);
      if (ec) return error(fmt::format("{}: {}", source.string(), ec.message()));
      // Links get a fixed 0755 instead of their own mode.
      if (auto ok = header(name, AE_IFLNK, 0755, 0, target.c_str()); !ok) return tl::unexpected(ok.error());
    } else if (S_ISREG(st.st_mode)) {
      // The header size comes from lstat. The loop below copies in kChunk pieces and also writes
      // the short last read that gcount reports.
      if (auto ok = header(name, AE_IFREG, st.st_mode & 07777, static_cast<uint64_t>(st.st_size), nullptr); !ok) {
        return tl::unexpected(ok.error());
      }
      std::ifstream in(source, std::ios::binary);
      while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) {
          if (auto ok = write_all(w.get(), buffer.data(), static_cast<size_t>(in.gcount())); !ok)
            return tl::unexpected(ok.error());
        }
      }
      // bad() tells a read error apart from normal end of file, which sets only eof and fail.
      if (in.bad()) return error(fmt::format("{}: read failed", source.string()));
    } else {
      // Sockets, FIFOs and devices under the root end the build.
      return error(fmt::format("{}: not a file, folder or link", source.string()));
    }
  }
  // Raw entries keep their names exactly, with no "./" and no checks, and follow the root's
  // entries. Each adds a "raw" Bom line; for a link its size field is the length of the target.
  for (const auto& raw : spec.raw_entries) {
    Entry entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), raw.name.c_str());
    archive_entry_set_mtime(entry.get(), kEntryTime, 0);
    // Size 0 suits folders, FIFOs and links, whose target sits in the header; the file case
    // overrides it.
    archive_entry_set_size(entry.get(), 0);
    switch (raw.type) {
      case RawEntry::Type::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(raw.content.size()));
        break;
      case RawEntry::Type::folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        break;
      case RawEntry::Type::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0755);
        archive_entry_set_symlink(entry.get(), raw.content.c_str());
        break;
      case RawEntry::Type::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        archive_entry_set_perm(entry.get(), 0644);
        break;
    }
    if (archive_write_header(w.get(), entry.get()) != ARCHIVE_OK) return error(archive_problem(w.get()));
    if (raw.type == RawEntry::Type::file) {
      if (auto ok = write_all(w.get(), raw.content.data(), raw.content.size()); !ok) return tl::unexpected(ok.error());
    }
    stats.bom += fmt::format("raw\t{}\t{}\n", raw.content.size(), raw.name);
  }
  // Padding comes last as ./padding.bin and counts toward files and bytes like any regular file.
  if (spec.pad_bytes > 0) {
    if (auto ok = header("./padding.bin", AE_IFREG, 0644, spec.pad_bytes, nullptr); !ok)
      return tl::unexpected(ok.error());
    Noise noise;
    // A size that is not a multiple of 64 KiB ends with one shorter chunk.
    for (uint64_t left = spec.pad_bytes; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      noise.fill(buffer.data(), n);
      if (auto ok = write_all(w.get(), buffer.data(), n); !ok) return tl::unexpected(ok.error());
      left -= n;
    }
  }
  // The close flushes the gzip stream, so stats are returned only for a complete file.
  if (archive_write_close(w.get()) != ARCHIVE_OK) return error(archive_problem(w.get()));
  return stats;
}

// Escapes the characters that would break PackageInfo's double-quoted attributes; for example
// "a&b" becomes "a&amp;b".
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Feeds a member of an open xar archive to a nested libarchive reader.
struct NestedSource {
  archive* outer;
};

// Read callback for the inner reader. It hands over the outer reader's next block of the current
// member and ignores offsets, as read_member does. End of member becomes 0, meaning end of input.
// A failure copies the outer message into the inner reader and returns -1.
la_ssize_t read_nested(archive* inner, void* data, const void** block) {
  auto* source = static_cast<NestedSource*>(data);
  size_t size = 0;
  la_int64_t offset = 0;
  int rc = archive_read_data_block(source->outer, block, &size, &offset);
  if (rc == ARCHIVE_EOF) return 0;
  if (rc != ARCHIVE_OK) {
    archive_set_error(inner, EIO, "%s", archive_problem(source->outer).c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(size);
}

// Rejects absolute paths and any ".." component: "./a/../b" fails, "./a/./b" passes.
bool safe_relative(std::string_view name) {
  fs::path path(name);
  if (path.is_absolute()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

// Unpacks the member the outer reader is positioned on, so it must run before the outer reader
// moves to the next header. `dest` must not exist yet.
Expected<void> expand_payload(archive* outer, const fs::path& dest) {
  NestedSource source{outer};
  Reader inner(archive_read_new(), archive_read_free);
  // The payload is gzip-compressed by definition; no other decoder (some run external programs)
  // gets to read it.
  archive_read_support_filter_gzip(inner.get());
  archive_read_support_format_cpio(inner.get());
  if (archive_read_open(inner.get(), &source, nullptr, read_nested, nullptr) != ARCHIVE_OK) {
    return error(fmt::format("Payload: {}", archive_problem(inner.get())));
  }
  // Extracting relative to the destination keeps the link check to the payload's own folders, so
  // a destination reached through a linked folder still works. This tool is single-threaded.
  if (::mkdir(dest.c_str(), 0755) != 0) return error(fmt::format("{}: {}", dest.string(), std::strerror(errno)));
  // The old working directory is kept as a descriptor, so Back can return to it with fchdir on
  // every exit path.
  int previous = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previous < 0 || ::chdir(dest.c_str()) != 0) {
    if (previous >= 0) ::close(previous);
    return error(fmt::format("{}: {}", dest.string(), std::strerror(errno)));
  }
  // Back is declared before disk, so disk is freed first, while the working directory is still
  // dest.
  struct Back {
    int fd;
    ~Back() {
      (void)::fchdir(fd);
      ::close(fd);
    }
  } back{previous};
  Writer disk(archive_write_disk_new(), archive_write_free);
  // PERM and TIME apply the stored modes and the fixed mtime. The SECURE flags make libarchive
  // itself refuse writes through links, through ".." and to absolute paths, on top of the checks
  // below.
  archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                 ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  archive_entry* entry = nullptr;
  int rc = 0;
  while ((rc = archive_read_next_header(inner.get(), &entry)) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(entry);
    // Only what an install can use is made: devices and FIFOs have no place in a payload, and
    // writing one (as root, a device node) would hand whoever made the package a way in.
    const auto type = archive_entry_filetype(entry);
    // Hard links are refused whatever type they report.
    if (!safe_relative(name) || archive_entry_hardlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      return error(fmt::format("Payload: refusing the member {}", name));
    }
    if (archive_write_header(disk.get(), entry) != ARCHIVE_OK) return error(archive_problem(disk.get()));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = 0;
    // Unlike read_member, this passes the offsets on, so the disk writer places each block where
    // the cpio reader puts it.
    while ((r = archive_read_data_block(inner.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(disk.get(), block, size, offset) != ARCHIVE_OK)
        return error(archive_problem(disk.get()));
    }
    if (r != ARCHIVE_EOF) return error(fmt::format("Payload: {}", archive_problem(inner.get())));
    if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK) return error(archive_problem(disk.get()));
  }
  if (rc != ARCHIVE_EOF) return error(fmt::format("Payload: {}", archive_problem(inner.get())));
  if (archive_write_close(disk.get()) != ARCHIVE_OK) return error(archive_problem(disk.get()));
  return {};
}

}  // namespace

// Splits on newlines and skips empty lines, then splits on tabs; the field count must match the
// kind exactly. Example: "symlink\tlink\t/etc" gives a link named link with target /etc, while
// "file\tx" fails with two fields. Text and targets therefore cannot contain tabs or newlines. A
// last line without a newline is still read.
Expected<std::vector<RawEntry>> parse_raw_entries(std::string_view text) {
  std::vector<RawEntry> entries;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    std::vector<std::string> fields;
    for (size_t from = 0;;) {
      size_t tab = line.find('\t', from);
      fields.emplace_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    // fields always has at least one element, because the split loop adds a field before it checks
    // for a tab.
    const std::string& kind = fields[0];
    RawEntry entry;
    if (kind == "file" && fields.size() == 3) {
      entry.type = RawEntry::Type::file;
    } else if (kind == "folder" && fields.size() == 2) {
      entry.type = RawEntry::Type::folder;
    } else if (kind == "symlink" && fields.size() == 3) {
      entry.type = RawEntry::Type::symlink;
    } else if (kind == "fifo" && fields.size() == 2) {
      entry.type = RawEntry::Type::fifo;
    } else {
      return error(fmt::format("unreadable entry line \"{}\"", line));
    }
    entry.name = fields[1];
    if (fields.size() == 3) entry.content = fields[2];
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Every member is read to its end so that libarchive checks its data. Only the signature is kept;
// the other members are hashed as they stream.
Expected<PackageScan> scan_package(const fs::path& package) {
  auto reader = open_xar(package);
  if (!reader) return tl::unexpected(reader.error());
  archive* a = reader->get();
  PackageScan scan;
  std::set<std::string> seen;
  archive_entry* entry = nullptr;
  int rc = 0;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    if (archive_entry_filetype(entry) != AE_IFREG || !plain_member_name(name)) {
      return error(fmt::format("unexpected member \"{}\"", name));
    }
    // Refusing repeats ensures each name has exactly one digest.
    if (!seen.insert(name).second) return error(fmt::format("the member \"{}\" occurs twice", name));
    const bool is_signature = name == kSignatureMember;
    Sha256Stream hash;
    std::string signature;
    uint64_t size = 0;
    auto read = read_member(a, name, [&](const char* data, size_t n) -> Expected<void> {
      size += n;
      if (is_signature) {
        // The check runs after the addition, so the member fails as soon as the running total
        // passes 1 MiB, before that block is appended.
        if (size > kMaxSignatureSize) return error("the signature is too large");
        signature.append(data, n);
      } else {
        hash.update(data, n);
      }
      return {};
    });
    if (!read) return tl::unexpected(read.error());
    if (is_signature) {
      scan.signature = std::move(signature);
    } else {
      scan.members.push_back({name, hash.finish_hex(), size});
    }
  }
  if (rc != ARCHIVE_EOF) return error(archive_problem(a));
  // A package holding only a Signature also fails here, because the signature is not counted among
  // members.
  if (scan.members.empty()) return error("the archive holds no members");
  std::sort(scan.members.begin(), scan.members.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  return scan;
}

// The payload is written first, to out.pkg.payload.<pid>.tmp, because its size must be known for
// the xar header. That TemporaryOutput is never committed, so it is deleted on return.
Expected<void> build_package(const PackageSpec& spec, const fs::path& out, const Signer& signer) {
  TemporaryOutput payload(fs::path(out.string() + ".payload"));
  auto stats = write_payload(spec, payload.path());
  if (!stats) return tl::unexpected(stats.error());

  // installKBytes rounds up: 1 byte gives 1, 1024 gives 1, 1025 gives 2.
  const std::string info = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<pkg-info format-version=\"2\" identifier=\"{}\" version=\"{}\" install-location=\"/\" auth=\"root\">\n"
      "    <payload numberOfFiles=\"{}\" installKBytes=\"{}\"/>\n"
      "</pkg-info>\n",
      xml_escape(spec.identifier), xml_escape(spec.version), stats->files, (stats->bytes + 1023) / 1024);

  TemporaryOutput target(out);
  auto w = create_xar(target.path());
  if (!w) return tl::unexpected(w.error());
  std::vector<MemberDigest> digests;
  if (auto ok = add_member(w->get(), "PackageInfo", info, &digests); !ok) return ok;
  if (auto ok = add_member(w->get(), "Bom", stats->bom, &digests); !ok) return ok;

  std::error_code ec;
  // The header needs the exact size of the finished payload file.
  const uint64_t payload_size = fs::file_size(payload.path(), ec);
  if (ec) return error(ec.message());
  auto entry = file_entry("Payload", payload_size);
  if (archive_write_header(w->get(), entry.get()) != ARCHIVE_OK) return error(archive_problem(w->get()));
  std::ifstream in(payload.path(), std::ios::binary);
  std::vector<char> buffer(kChunk);
  Sha256Stream hash;
  // The payload is hashed while it is copied, so the digest covers the stored bytes without a
  // second read.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    hash.update(buffer.data(), n);
    if (auto ok = write_all(w->get(), buffer.data(), n); !ok) return ok;
  }
  digests.push_back({"Payload", hash.finish_hex(), payload_size});
  if (auto ok = finish(w->get(), std::move(digests), signer); !ok) return ok;
  // The temporary is renamed onto `out` only after signing and the close have succeeded.
  return target.commit();
}

// Every member is re-headed with file_entry, so copies get 0644 and the fixed mtime whatever the
// input had.
Expected<void> rewrite_package(const fs::path& in, const fs::path& out, const Signer& signer,
                               std::optional<std::string> flip_member) {
  auto reader = open_xar(in);
  if (!reader) return tl::unexpected(reader.error());
  TemporaryOutput target(out);
  auto w = create_xar(target.path());
  if (!w) return tl::unexpected(w.error());
  std::vector<MemberDigest> digests;
  std::vector<char> buffer(kChunk);
  archive_entry* entry = nullptr;
  int rc = 0;
  while ((rc = archive_read_next_header(reader->get(), &entry)) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    if (archive_entry_filetype(entry) != AE_IFREG || !plain_member_name(name)) {
      return error(fmt::format("unexpected member \"{}\"", name));
    }
    // The old signature is dropped; finish appends whatever the signer returns instead.
    if (name == kSignatureMember) continue;
    const auto size = static_cast<uint64_t>(archive_entry_size(entry));
    auto copy = file_entry(name, size);
    if (archive_write_header(w->get(), copy.get()) != ARCHIVE_OK) return error(archive_problem(w->get()));
    const bool flip = flip_member && *flip_member == name;
    // The byte at size / 2 is XORed with 0x5A. Example: size 10 gives flip_at 5, and a 4-byte
    // block at offset 4 holds it at buffer[1]. An empty member delivers no block, so nothing
    // flips.
    const uint64_t flip_at = size / 2;
    Sha256Stream hash;
    uint64_t offset = 0;
    auto copied = read_member(reader->get(), name, [&](const char* data, size_t n) -> Expected<void> {
      buffer.assign(data, data + n);
      if (flip && flip_at >= offset && flip_at < offset + n) buffer[flip_at - offset] ^= 0x5A;
      // The digest covers the bytes as written, flipped byte included.
      hash.update(buffer.data(), n);
      offset += n;
      return write_all(w->get(), buffer.data(), n);
    });
    if (!copied) return copied;
    // The header already declared `size`, so a member that delivers more or fewer bytes fails the
    // copy.
    if (offset != size) return error(fmt::format("{}: size changed while copying", name));
    digests.push_back({name, hash.finish_hex(), size});
  }
  if (rc != ARCHIVE_EOF) return error(archive_problem(reader->get()));
  if (auto ok = finish(w->get(), std::move(digests), signer); !ok) return ok;
  return target.commit();
}

// mkdir fails with EEXIST when `dir` exists. Members are handled in archive order, and Payload is
// unpacked into dir/Payload while the outer reader is on it.
Expected<void> expand_package(const fs::path& package, const fs::path& dir) {
  auto reader = open_xar(package);
  if (!reader) return tl::unexpected(reader.error());
  if (::mkdir(dir.c_str(), 0755) != 0) return error(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  archive_entry* entry = nullptr;
  int rc = 0;
  while ((rc = archive_read_next_header(reader->get(), &entry)) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    if (archive_entry_filetype(entry) != AE_IFREG || !plain_member_name(name)) {
      return error(fmt::format("unexpected member \"{}\"", name));
    }
    if (name == kSignatureMember) continue;
    if (name == "Payload") {
      if (auto ok = expand_payload(reader->get(), dir / "Payload"); !ok) return ok;
      continue;
    }
    // Created exclusively and never through a link, so a member named twice cannot overwrite
    // anything.
    const fs::path file = dir / name;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return error(fmt::format("{}: {}", file.string(), std::strerror(errno)));
    auto written = read_member(reader->get(), name, [&](const char* data, size_t n) -> Expected<void> {
      while (n > 0) {
        // A short write advances and writes the rest; EINTR retries the same write.
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return error(fmt::format("{}: {}", file.string(), std::strerror(errno)));
        data += w;
        n -= static_cast<size_t>(w);
      }
      return {};
    });
    // A close failure is reported only when writing succeeded; otherwise the write error is what
    // gets returned.
    if (::close(fd) != 0 && written) return error(fmt::format("{}: {}", file.string(), std::strerror(errno)));
    if (!written) return written;
  }
  if (rc != ARCHIVE_EOF) return error(archive_problem(reader->get()));
  return {};
}

}  // namespace standins
