#include "download/stream.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/open_files.h"
#include "staging/staging.h"
#include "support/atomic_file.h"
#include "support/sha256.h"
#include "support/text.h"
#include "verify/verify.h"

namespace hub::download {

std::atomic<uint64_t> NEXT_DOWNLOAD{0};

namespace {

constexpr size_t kReuseReadBlock = 1 << 20;  // 1 MiB
constexpr std::string_view kForeignHostMessage = "The download was pointed somewhere unexpected and has been stopped.";

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// A file descriptor that is closed when its scope ends, unless it was closed explicitly.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // The result of close(2): 0, or -1 with errno set.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

// Writes all of `data`; the error is the system's description.
tl::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errno_text(errno));
    if (n == 0) return tl::unexpected(std::string("failed to write whole buffer"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The ticket's address as libcurl will request it, only when libcurl reads the same host out of it
// as the text test did, with no port and no credentials: the connection goes exactly where the
// test looked. A hand-written test and libcurl disagree on some texts (a backslash before an "@"
// ends the host for the test, but not for libcurl).
std::optional<http::ParsedUrl> checked_address(std::string_view url, std::string_view backend_url) {
  if (!allowed_download_host(url, backend_url)) return std::nullopt;
  auto parsed = http::ParsedUrl::parse(url);
  if (!parsed || parsed->scheme() != "https" || parsed->port() ||
      support::ascii_lower(parsed->host()) != backend_host(backend_url)) {
    return std::nullopt;
  }
  return parsed->without_user_info();
}

// Why the sink stopped: a write failed, or writing the file through to the disk did.
struct SinkFailure {
  bool writing = true;
  std::string reason;  // the system's description

  // The detail of the HubError::internal that reports it.
  std::string detail() const {
    return (writing ? "could not write the download: " : "could not finish writing: ") + reason;
  }
};

// Hashes and writes a body on helper threads while the transfer goes on, so that receiving,
// hashing, writing and writing through to the disk overlap instead of taking turns on one
// thread. Pieces are copied into a fixed ring of blocks; the memory held is kRingBlocks x
// kBlockBytes whatever the file's size, and the transfer waits when the ring is full. Written
// data is pushed to the disk window by window as it goes, and made durable every
// kDurableBlocks, so the final write-through has little left to do.
class HashingWriter {
 public:
  explicit HashingWriter(int fd) : fd_(fd) {
    for (auto& block : blocks_) block.resize(kBlockBytes);
  }
  // Starts the three threads; false when the system refuses one (whatever started is stopped by
  // the destructor).
  bool start() {
    try {
      hasher_ = std::thread([this] {
        consume(hashed_, [this](std::string_view data) {
          hash_.update(data);
          return true;
        });
      });
      writer_ = std::thread([this] { consume(written_, [this](std::string_view data) { return write_block(data); }); });
      durable_ = std::thread([this] { make_durable(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  ~HashingWriter() {
    {
      std::scoped_lock lock(mutex_);
      closed_ = true;
      abandoned_ = true;
    }
    changed_.notify_all();
    join();
  }
  HashingWriter(const HashingWriter&) = delete;
  HashingWriter& operator=(const HashingWriter&) = delete;

  // Copies `piece` into the ring. False (with nothing more taken) once a write, or a write-through,
  // has failed.
  bool append(std::string_view piece) {
    while (!piece.empty()) {
      if (fill_ == 0) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return error_ || produced_ - std::min(hashed_, written_) < kRingBlocks; });
        if (error_) return false;
      }
      const size_t n = std::min(piece.size(), kBlockBytes - fill_);
      std::copy_n(piece.data(), n, blocks_[produced_ % kRingBlocks].data() + fill_);
      fill_ += n;
      piece.remove_prefix(n);
      if (fill_ == kBlockBytes) publish();
    }
    std::scoped_lock lock(mutex_);
    return !error_;
  }

  // Hands over what is left and waits for the threads. The digest, or the first failure.
  tl::expected<Digest, SinkFailure> finish() {
    if (fill_ > 0) publish();
    {
      std::scoped_lock lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    join();
    if (error_) return tl::unexpected(*error_);
    return hash_.finish();
  }

 private:
  static constexpr size_t kBlockBytes = 1 << 20;
  static constexpr uint64_t kRingBlocks = 8;
  static constexpr uint64_t kFlushWindow = 16ull << 20;
  // Windows on their way to the disk at once. With one, every short stall of the disk stopped
  // the writer, then the ring filled within milliseconds and the transfer stopped too; with a few
  // the disk catches up meanwhile. It bounds the file's unwritten pages, never this process's own
  // memory.
  static constexpr uint64_t kWindowsInFlight = 4;
  // Written blocks between two write-throughs during the transfer. Starting a window's writing
  // only hands it to the device; on a disk with a cache of its own (a virtual disk, say) the
  // write-through at the end then waited for the whole file, seconds on some machines, while the
  // transfer left the disk idle. Made durable as it goes, the file is almost all on the disk when
  // the body ends.
  static constexpr uint64_t kDurableBlocks = 64;

  void publish() {
    {
      std::scoped_lock lock(mutex_);
      sizes_[produced_ % kRingBlocks] = fill_;
      ++produced_;
    }
    fill_ = 0;
    changed_.notify_all();
  }

  void join() {
    if (hasher_.joinable()) hasher_.join();
    if (writer_.joinable()) writer_.join();
    if (durable_.joinable()) durable_.join();
  }

  // Writes the file through to the disk every kDurableBlocks written, beside the writer, until
  // no more blocks come; the final write-through does the rest. A failure is kept here, where
  // it is seen: the system reports a failed write-through to one call only, so the final one
  // would not learn of it.
  void make_durable() {
    uint64_t durable = 0;
    for (;;) {
      uint64_t target = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return abandoned_ || error_ || closed_ || written_ - durable >= kDurableBlocks; });
        if (abandoned_ || error_ || closed_) return;
        target = written_;
      }
      if (::fdatasync(fd_) != 0) {
        std::string reason = errno_text(errno);
        {
          std::scoped_lock lock(mutex_);
          if (!error_) error_ = SinkFailure{false, std::move(reason)};
        }
        changed_.notify_all();
        return;
      }
      durable = target;
    }
  }

  // Takes the published blocks in order, advancing `done` after each.
  template <typename F>
  void consume(uint64_t& done, F&& handle) {
    for (;;) {
      uint64_t index = 0;
      size_t size = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return abandoned_ || error_ || done < produced_ || closed_; });
        if (abandoned_ || error_ || done == produced_) return;
        index = done % kRingBlocks;
        size = sizes_[index];
      }
      const bool ok = handle(std::string_view(blocks_[index].data(), size));
      {
        std::scoped_lock lock(mutex_);
        if (ok) ++done;
      }
      changed_.notify_all();
      if (!ok) return;
    }
  }

  // Starts writing a full window to the disk and waits for the one kWindowsInFlight before it, so
  // the file's unwritten pages stay bounded and the final write-through does not wait for the
  // whole file. Failures here show up again at that final write-through, which reports them.
  // Where the system offers no such call the final write-through does all of it.
  void flush_window([[maybe_unused]] uint64_t window) {
#ifdef __linux__
    ::sync_file_range(fd_, static_cast<off64_t>(window * kFlushWindow), kFlushWindow, SYNC_FILE_RANGE_WRITE);
    if (window >= kWindowsInFlight) {
      ::sync_file_range(fd_, static_cast<off64_t>((window - kWindowsInFlight) * kFlushWindow), kFlushWindow,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
#endif
  }

  bool write_block(std::string_view data) {
    if (auto written = write_all(fd_, data); !written) {
      std::scoped_lock lock(mutex_);
      if (!error_) error_ = SinkFailure{true, written.error()};
      return false;
    }
    const uint64_t before = bytes_written_;
    bytes_written_ += data.size();
    if (before / kFlushWindow != bytes_written_ / kFlushWindow) flush_window(bytes_written_ / kFlushWindow - 1);
    return true;
  }

  const int fd_;
  std::array<std::vector<char>, kRingBlocks> blocks_;
  std::array<size_t, kRingBlocks> sizes_{};
  size_t fill_ = 0;             // bytes in the block being filled; the transfer's thread only
  uint64_t bytes_written_ = 0;  // the writer thread only
  support::Sha256 hash_;        // the hasher thread only, until finish()

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t produced_ = 0;             // blocks handed over
  uint64_t hashed_ = 0;               // blocks hashed
  uint64_t written_ = 0;              // blocks written
  bool closed_ = false;               // no more blocks will come
  bool abandoned_ = false;            // stop at once, the result is not wanted
  std::optional<SinkFailure> error_;  // the first failure

  std::thread hasher_;
  std::thread writer_;
  std::thread durable_;
};

// Removes `name` in the open folder `folder`, ignoring any failure: the caller is cleaning up
// after a failure it already has.
void remove_quietly(int folder, const std::string& name) {
  (void)::unlinkat(folder, name.c_str(), 0);
}

}  // namespace

json::OJson Progress::to_json() const {
  json::OJson out = json::OJson::object();
  out["product_slug"] = product_slug;
  out["received"] = received;
  out["total"] = total;
  out["component"] = std::string(component_name(component));
  return out;
}

json::OJson Staged::to_json() const {
  json::OJson out = json::OJson::object();
  out["product_slug"] = product_slug;
  out["version"] = version;
  out["file_name"] = file_name;
  out["sha256"] = sha256;
  out["byte_size"] = byte_size;
  out["path"] = support::lossy_utf8(path.string());
  out["team_id"] = team_id;
  out["origin"] = origin;
  return out;
}

bool is_product_slug(std::string_view slug) {
  return support::is_product_slug(slug);
}

std::string partial_name(std::string_view content_slug, uint64_t pid, uint64_t number) {
  return fmt::format("{}.{}.{}.partial", content_slug, pid, number);
}

http::Options download_client_options(const http::BackendSettings& backend) {
  http::Options options;
  options.total_timeout = std::chrono::hours(24);
  options.connect_timeout = std::chrono::seconds(20);
  options.idle_timeout = std::chrono::seconds(60);
  options.max_redirects = 0;
  options.user_agent = std::string(http::kUserAgent);
  options.ca_file = backend.ca_file;
  options.connect_to = backend.connect_to();
  return options;
}

std::optional<Digest> cached_digest(int staging_folder, const std::optional<std::string>& sha256, uint64_t byte_size) {
  if (!sha256 || !is_sha256_text(*sha256)) return std::nullopt;
  // O_NOFOLLOW: a link at the name is not read; the type and size are read from what was opened.
  FileDescriptor file(
      ::openat(staging_folder, (*sha256 + ".pkg").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.is_open()) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != byte_size) {
    return std::nullopt;
  }
  support::Sha256 hash;
  std::vector<char> block(kReuseReadBlock);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(file.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > byte_size) return std::nullopt;  // the file grew meanwhile
    hash.update(block.data(), static_cast<size_t>(n));
  }
  if (total != byte_size) return std::nullopt;
  const Digest digest = hash.finish();
  if (staging::hex(digest) != *sha256) return std::nullopt;
  return digest;
}

Result<Digest> stream_to_disk(const Services& services, const Ticket& ticket, const staging::Folder& folder,
                              const std::string& partial, std::string_view product_slug, Component component) {
  auto address = checked_address(ticket.url, services.backend.base_url);
  if (!address) return fail(HubError::make(ErrorKind::untrusted, std::string(kForeignHostMessage)));

  auto client = HUB_TRY(http::Client::create(download_client_options(services.backend)));
  http::Request request;
  request.method = http::Method::get;
  request.url = address->text();  // names the request in failure texts, which drop its query

  FileDescriptor file;
  bool created = false;               // the partial file is this call's own, to delete on failure
  std::optional<HashingWriter> sink;  // declared after the file: it stops before the file closes
  uint64_t received = 0;
  uint64_t last_report = 0;
  std::optional<HubError> stopped_by;  // why a handler ended the transfer
  Progress progress{std::string(product_slug), 0, ticket.byte_size, component};

  http::Handlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      stopped_by = HubError::server("The download link stopped working. Try again.");
      return http::Flow::stop;
    }
    // The name is predictable, so anything already there (a link to a file elsewhere, a hard
    // link, a leftover) was not made by this download: it is neither written through nor removed.
    file = FileDescriptor(
        ::openat(folder.fd.get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.is_open()) {
      stopped_by = HubError::internal(fmt::format("could not write to the staging folder: {}", errno_text(errno)));
      return http::Flow::stop;
    }
    created = true;
    if (!sink.emplace(file.get()).start()) {
      stopped_by = HubError::internal("could not write the download: no thread could be started");
      return http::Flow::stop;
    }
    return http::Flow::proceed;
  };
  handlers.on_body = [&](std::string_view piece) {
    received += piece.size();
    if (received > ticket.byte_size) {
      stopped_by = HubError::server("The download was larger than expected and has been stopped.");
      return http::Flow::stop;
    }
    if (!sink->append(piece)) {
      stopped_by = HubError::internal(sink->finish().error().detail());
      return http::Flow::stop;
    }
    if (received - last_report >= kProgressStep) {
      progress.received = received;
      services.events.emit(kProgressEvent, progress.to_json());
      last_report = received;
    }
    return http::Flow::proceed;
  };

  // Every failure from here on deletes the partial file, but only when this call created it.
  auto failed = [&](HubError error) {
    sink.reset();
    if (file.is_open()) (void)file.close();
    if (created) remove_quietly(folder.fd.get(), partial);
    return fail(std::move(error));
  };
  auto transfer = client->perform(request, *address, handlers);
  if (stopped_by) return failed(std::move(*stopped_by));
  if (!transfer) return failed(HubError::from(transfer.error()));

  // The file was created when the answer's head arrived, also for an answer without a body.
  auto digest = sink->finish();
  if (!digest) return failed(HubError::internal(digest.error().detail()));
  if (::fsync(file.get()) != 0) {
    return failed(HubError::internal(fmt::format("could not finish writing: {}", errno_text(errno))));
  }
  if (file.close() != 0) {
    return failed(HubError::internal(fmt::format("could not finish writing: {}", errno_text(errno))));
  }
  if (received != ticket.byte_size) {
    return failed(HubError::server("The download ended early. Check your connection and try again."));
  }
  progress.received = ticket.byte_size;
  services.events.emit(kProgressEvent, progress.to_json());
  return *digest;
}

Result<Staged> download_ticket(const Services& services, const Ticket& ticket, std::string_view content_slug,
                               std::string_view product_slug, Component component, const settings::Settings* chosen) {
  HUB_TRY_VOID(validate_component_ticket(ticket, content_slug, component));
  const staging::Folder folder = HUB_TRY(chosen != nullptr ? staging::open_staging(services.env, *chosen, "download")
                                                           : staging::open_staging(services.env, "download"));
  staging::sweep_partials_in(folder, std::chrono::system_clock::now());
  const uint64_t number = NEXT_DOWNLOAD.fetch_add(1);
  const std::string partial = partial_name(content_slug, static_cast<uint64_t>(::getpid()), number);
  // Registered before the file exists, so a concurrent sweep never takes it.
  const staging::ActivePartial registration(folder.path / partial);

  std::string sha256;
  if (auto reused = cached_digest(folder.fd.get(), ticket.sha256, ticket.byte_size)) {
    sha256 = staging::hex(*reused);
  } else {
    auto digest = stream_to_disk(services, ticket, folder, partial, product_slug, component);
    if (!digest) return fail(std::move(digest).error());
    sha256 = staging::hex(*digest);
    if (ticket.sha256 && *ticket.sha256 != sha256) {
      remove_quietly(folder.fd.get(), partial);
      return fail(HubError::make(ErrorKind::untrusted, "The download does not match the authenticated release hash."));
    }
    if (::renameat(folder.fd.get(), partial.c_str(), folder.fd.get(), (sha256 + ".pkg").c_str()) != 0) {
      const int err = errno;
      remove_quietly(folder.fd.get(), partial);
      return fail(HubError::internal(fmt::format("could not stage the download: {}", errno_text(err))));
    }
  }

  // The checks judge the file held open here, which is the file a refusal removes.
  const std::string name = sha256 + ".pkg";
  FileDescriptor staged(::openat(folder.fd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!staged.is_open()) {
    return fail(HubError::internal(fmt::format("could not stage the download: {}", errno_text(errno))));
  }
  const verify::HeldFile held{staged.get(), platform::path_of_open(staged.get())};
  auto verified = verify::verify_installer(services.tools, held, services.expected_team_id);
  if (!verified) {
    // Only a file the checks refused goes, and only while its name still leads to it; one they
    // could not judge (a tool that could not be run or did not finish) stays for another try.
    if (verified.error().kind() == ErrorKind::untrusted) {
      (void)support::remove_if_still_named(folder.fd.get(), name, staged.get());
    }
    return fail(std::move(verified).error());
  }
  return Staged{std::string(content_slug), ticket.version,     ticket.file_name,  sha256,
                ticket.byte_size,          folder.path / name, verified->team_id, verified->origin};
}

}  // namespace hub::download
