/*
 * Implements the Hub's self-updater behind the platform's updater interfaces. Service::create
 * checks the configuration entry and the running version, and Service::updater builds a HubUpdater
 * with two HTTP clients: a short one for the manifest and a long one for the archive.
 * HubUpdater::check fetches and parses the manifest and turns any offer into an Update.
 * download_and_install first claims the install state that all updaters of one Service share
 * through an atomic. It then runs its checks and steps in a fixed order, each ending the install
 * on failure, and marks the state installed only after the swap succeeds.
 */
#include "selfupdate/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "selfupdate/manifest.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"
#include "support/unique_fd.h"

namespace hub::selfupdate {

namespace {

// The only accepted values of "windows"."install_mode"; Settings::from_entry matches them by
// exact, case-sensitive text.
constexpr std::string_view kInstallModes[] = {"passive", "basic_ui", "quiet"};

using InstallState = Service::InstallState;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Loops because write may take only part of the data: for 10 bytes of which write takes 4, the
// prefix is dropped and the remaining 6 are written next.
tl::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is treated as a failure, so the loop cannot spin forever without
    // progress.
    if (n <= 0) return tl::unexpected(n < 0 ? errno_text(errno) : std::string("nothing was written"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// What the user reads about a failed transfer, by how it failed.
struct FailureTexts {
  const char* timeout;
  const char* unreachable;
  const char* broken;
};

// Lets each caller word its own messages. Timeouts get one text, connect and send failures share
// the "unreachable" text, and every other class gets the "broken" text.
std::string failure_text(const HttpFailure& failure, const FailureTexts& texts) {
  switch (failure.cls) {
    case HttpFailureClass::timeout:
      return texts.timeout;
    case HttpFailureClass::connect:
    case HttpFailureClass::send:
      return texts.unreachable;
    default:
      return texts.broken;
  }
}

// Returns nullopt when the header is absent or not a plain decimal that fits in uint64_t. For
// "12abc", from_chars stops after "12", end differs from the text's end, and the result is
// nullopt. Callers treat nullopt as an unknown length.
std::optional<uint64_t> content_length(const http::ResponseHead& head) {
  const auto text = head.header("content-length");
  if (!text) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// An address that libcurl reads as https on `host` (letter case aside) and `port`, without user
// information; none for anything else.
std::optional<http::ParsedUrl> same_host(std::string_view url, const http::ParsedUrl& endpoint) {
  // The parsed address is returned and later used as the request's URL, so the request goes to
  // exactly the address that was checked.
  auto parsed = http::ParsedUrl::parse(url);
  if (!parsed || parsed->scheme() != "https" || parsed->has_user_info() || parsed->port() != endpoint.port() ||
      support::ascii_lower(parsed->host()) != support::ascii_lower(endpoint.host())) {
    return std::nullopt;
  }
  return parsed;
}

// A text from the archive or the manifest as a message shows it (see support::escaped).
std::string shown(std::string_view text) {
  // Used for version and platform texts that come from the manifest or the archive marker, so
  // control characters in them appear as hex escapes in messages.
  return support::escaped(text, support::ControlEscape::hex);
}

void log_reclaim_failures(const InstalledTree& tree) {
  // Each failure is only logged; the caller goes on regardless.
  for (const auto& failure : reclaim_workspaces(tree)) support::log_hub(failure);
}

// Holds references to the Context and install state owned by the Service, so the Service must
// outlive every updater it creates. claimed_ records whether this updater won the install claim.
class HubUpdater : public platform::Updater {
 public:
  HubUpdater(const Context& context, std::atomic<InstallState>& install_state, http::ParsedUrl endpoint,
             std::unique_ptr<http::Client> manifest_client, std::unique_ptr<http::Client> archive_client)
      : context_(context),
        install_state_(install_state),
        endpoint_(std::move(endpoint)),
        manifest_client_(std::move(manifest_client)),
        archive_client_(std::move(archive_client)) {}

  // An install that fails after claiming keeps the state at installing until this updater is
  // destroyed. The compare-exchange then returns the state to idle, but leaves installed
  // untouched.
  ~HubUpdater() override {
    // An install that replaced the application keeps its claim: the process is about to restart.
    if (claimed_) {
      InstallState installing = InstallState::installing;
      install_state_.compare_exchange_strong(installing, InstallState::idle);
    }
  }
  HubUpdater(const HubUpdater&) = delete;
  HubUpdater& operator=(const HubUpdater&) = delete;

  // Calling this again on the same updater succeeds without another exchange. When the exchange
  // fails, seen holds the current state, which tells the caller whether an install is running or
  // already done.
  tl::expected<void, std::string> claim_install() override {
    if (claimed_) return {};
    InstallState seen = InstallState::idle;
    if (install_state_.compare_exchange_strong(seen, InstallState::installing)) {
      claimed_ = true;
      return {};
    }
    if (seen == InstallState::installed) {
      return tl::unexpected(std::string("an update has been installed and the Hub is about to restart"));
    }
    return tl::unexpected(std::string("another update is being installed"));
  }

  // A manifest with no offer for this Hub is a success with an empty optional, not an error.
  tl::expected<std::optional<Update>, std::string> check() override {
    auto text = fetch_manifest();
    if (!text) return tl::unexpected(std::move(text).error());
    auto manifest = Manifest::parse(*text);
    if (!manifest) return tl::unexpected(std::move(manifest).error());
    auto offer = offer_for(*manifest, context_.running);
    if (!offer) return std::optional<Update>();
    return std::optional<Update>(Update{offer->version, offer->notes, offer->release.url, offer->release.signature});
  }

  tl::expected<void, std::string> download_and_install(const Update& update, const ProgressFn& on_progress,
                                                       const std::function<void()>& on_finished) override {
    // Claiming comes before everything else, so a second concurrent install is refused before it
    // can touch the disk.
    if (auto claimed = claim_install(); !claimed) return claimed;
    const auto offered = support::SemanticVersion::parse(update.version);
    if (!offered) {
      return tl::unexpected(fmt::format("the offered version \"{}\" is not a semantic version", shown(update.version)));
    }
    // Equal versions are refused as well as older ones: with 1.2.0 running, an offer of 1.2.0
    // compares as 0 and is rejected.
    if (support::compare_precedence(*offered, context_.running) <= 0) {
      return tl::unexpected(fmt::format("the offered version {} is not newer than the running {}", update.version,
                                        context_.running.text()));
    }
    const InstalledTree& tree = context_.tree;
    // An empty root means the running executable was not found in an installed tree.
    if (tree.root.empty() || !tree.holds_application(tree.root)) {
      return tl::unexpected(std::string("the running Hub is not an installed copy that can be replaced"));
    }
    // The signature is decoded and the address is checked before any workspace exists, so a
    // malformed offer leaves nothing on disk.
    auto signature = Signature::from_base64_file(update.signature);
    if (!signature)
      return tl::unexpected(fmt::format("the update's signature could not be read: {}", signature.error()));
    auto address = same_host(update.url, endpoint_);
    if (!address) return tl::unexpected(std::string("the update archive is not on the update service's https host"));

    // Leftover workspaces are reclaimed before a new one is created.
    log_reclaim_failures(tree);
    auto workspace = Workspace::create(tree);
    if (!workspace) return tl::unexpected(std::move(workspace).error());
    if (auto fetched = fetch_archive(*address, workspace->archive(), on_progress); !fetched) return fetched;
    // The downloaded file is verified against the configured key before anything is unpacked from
    // it.
    if (auto verified =
            verify_file(context_.settings.public_key, *signature, workspace->archive(), context_.max_archive_bytes);
        !verified) {
      return verified;
    }
    if (auto made = workspace->make_new_tree(tree); !made) return made;
    if (auto unpacked = unpack_tree(workspace->archive(), workspace->new_tree(), context_.unpack_limits); !unpacked) {
      return unpacked;
    }
    // The new tree must pass the same application check that the running root passed above.
    if (!tree.holds_application(workspace->new_tree())) {
      return tl::unexpected(std::string("the update archive does not hold the application"));
    }
    if (auto named = names_the_offer(workspace->new_tree(), update.version); !named) return named;
    if (auto swapped = swap_in(tree, *workspace); !swapped) return swapped;
    // Stored before on_finished runs. The destructor leaves installed alone, so later claims get
    // the "about to restart" refusal.
    install_state_.store(InstallState::installed);
    if (on_finished) on_finished();
    return {};
  }

 private:
  // The new tree's marker, which the archive's signature covers, must name exactly the offered
  // version and this platform: an older release's genuine archive under a newer version is refused.
  static tl::expected<void, std::string> names_the_offer(const std::filesystem::path& new_tree,
                                                         const std::string& version) {
    // The version is compared as exact text, not by semantic precedence, so the marker must spell
    // the version exactly as the offer does.
    auto marker = read_tree_marker(new_tree);
    if (!marker) {
      return tl::unexpected(fmt::format("the update archive does not say what it holds: {}", marker.error()));
    }
    if (marker->platform != this_platform()) {
      return tl::unexpected(
          fmt::format("the update archive is for {}, not for {}", shown(marker->platform), this_platform()));
    }
    if (marker->version != version) {
      return tl::unexpected(
          fmt::format("the update archive is version {}, not the offered {}", shown(marker->version), shown(version)));
    }
    return {};
  }

  // The body is capped at kMaxManifestBytes. An announced length over the cap stops the transfer
  // at the head; a missing length counts as 0, so only the running body check applies.
  tl::expected<std::string, std::string> fetch_manifest() const {
    std::string body;
    std::optional<std::string> stopped_by;
    http::Handlers handlers;
    handlers.on_head = [&](const http::ResponseHead& head) {
      if (head.status < 200 || head.status > 299) {
        stopped_by = fmt::format("the update service answered with status {}", head.status);
        return http::Flow::stop;
      }
      if (content_length(head).value_or(0) > kMaxManifestBytes) {
        stopped_by = fmt::format("the update manifest is larger than {} bytes", kMaxManifestBytes);
        return http::Flow::stop;
      }
      return http::Flow::proceed;
    };
    handlers.on_body = [&](std::string_view piece) {
      // The body never exceeds the cap, so the subtraction cannot wrap. With body at 1048000
      // bytes, 576 bytes remain, and a 600-byte piece stops the transfer.
      if (piece.size() > kMaxManifestBytes - body.size()) {
        stopped_by = fmt::format("the update manifest is larger than {} bytes", kMaxManifestBytes);
        return http::Flow::stop;
      }
      body.append(piece);
      return http::Flow::proceed;
    };
    http::Request request;
    request.url = endpoint_.text();
    auto transfer = manifest_client_->perform(request, endpoint_, handlers);
    // A handler's own reason takes precedence over whatever perform reports for the stopped
    // transfer.
    if (stopped_by) return tl::unexpected(std::move(*stopped_by));
    if (!transfer) {
      return tl::unexpected(failure_text(
          transfer.error(), {"the update service did not answer in time", "the update service could not be reached",
                             "the update manifest could not be downloaded"}));
    }
    return body;
  }

  tl::expected<void, std::string> fetch_archive(const http::ParsedUrl& address, const std::filesystem::path& path,
                                                const ProgressFn& on_progress) const {
    // The workspace is private and new, so the file cannot exist; O_EXCL and O_NOFOLLOW say so.
    const support::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.is_open()) {
      return tl::unexpected(fmt::format("could not store the update archive: {}", errno_text(errno)));
    }
    const uint64_t limit = context_.max_archive_bytes;
    uint64_t received = 0;
    std::optional<uint64_t> total;
    std::optional<std::string> stopped_by;
    http::Handlers handlers;
    handlers.on_head = [&](const http::ResponseHead& head) {
      if (head.status < 200 || head.status > 299) {
        stopped_by = fmt::format("the update archive was answered with status {}", head.status);
        return http::Flow::stop;
      }
      // Kept for the progress callback and for the final length check.
      total = content_length(head);
      if (total.value_or(0) > limit) {
        stopped_by = fmt::format("the update archive is larger than {} bytes", limit);
        return http::Flow::stop;
      }
      return http::Flow::proceed;
    };
    handlers.on_body = [&](std::string_view piece) {
      // received never exceeds limit, so the subtraction cannot wrap.
      if (piece.size() > limit - received) {
        stopped_by = fmt::format("the update archive is larger than {} bytes", limit);
        return http::Flow::stop;
      }
      if (auto written = write_all(file.get(), piece); !written) {
        stopped_by = fmt::format("could not store the update archive: {}", written.error());
        return http::Flow::stop;
      }
      received += piece.size();
      // The callback receives nullopt as the total when the server gave no usable Content-Length.
      if (on_progress) on_progress(received, total);
      return http::Flow::proceed;
    };
    http::Request request;
    request.url = address.text();
    auto transfer = archive_client_->perform(request, address, handlers);
    if (stopped_by) return tl::unexpected(std::move(*stopped_by));
    if (!transfer) {
      return tl::unexpected(failure_text(
          transfer.error(), {"the download of the update timed out", "the update archive could not be reached",
                             "the download of the update broke off"}));
    }
    // A transfer that ends early is caught here: a declared 1000 bytes with 900 received is
    // refused. Without a declared length, no such comparison is made.
    if (total && received != *total) return tl::unexpected(std::string("the download of the update broke off"));
    return {};
  }

  const Context& context_;
  std::atomic<InstallState>& install_state_;
  bool claimed_ = false;
  http::ParsedUrl endpoint_;
  std::unique_ptr<http::Client> manifest_client_;
  std::unique_ptr<http::Client> archive_client_;
};

}  // namespace

// Unknown keys are rejected before required ones are checked, so a misspelled key is reported as
// unknown rather than missing.
tl::expected<Settings, std::string> Settings::from_entry(const nlohmann::json& entry) {
  auto invalid = [](std::string_view why) {
    return tl::unexpected(fmt::format("the \"updater\" entry of the configuration is invalid: {}", why));
  };
  if (!entry.is_object()) return invalid("it is not an object");
  for (const auto& [key, value] : entry.items()) {
    if (key != "endpoints" && key != "public_key" && key != "windows") {
      return invalid(fmt::format("unknown key \"{}\"", key));
    }
  }
  const auto endpoints = entry.find("endpoints");
  // The value is an array, but it must hold exactly one string.
  if (endpoints == entry.end() || !endpoints->is_array() || endpoints->size() != 1 || !(*endpoints)[0].is_string()) {
    return invalid("\"endpoints\" must hold exactly one address");
  }
  Settings settings;
  settings.endpoint = (*endpoints)[0].get<std::string>();
  const auto parsed = http::ParsedUrl::parse(settings.endpoint);
  // The endpoint must use https, name a host and carry no user information; its port is not
  // restricted.
  if (!parsed || parsed->scheme() != "https" || parsed->host().empty() || parsed->has_user_info()) {
    return invalid(fmt::format("the endpoint \"{}\" is not an https address", support::lossy_utf8(settings.endpoint)));
  }
  const auto key = entry.find("public_key");
  if (key == entry.end() || !key->is_string()) return invalid("\"public_key\" must be a text");
  auto public_key = PublicKey::from_base64_file(key->get<std::string>());
  if (!public_key) return invalid(public_key.error());
  settings.public_key = *public_key;
  const auto windows = entry.find("windows");
  // "windows" must be an object whose only member is a string "install_mode".
  if (windows == entry.end() || !windows->is_object() || windows->size() != 1 || !windows->contains("install_mode") ||
      !(*windows)["install_mode"].is_string()) {
    return invalid("\"windows\" must hold exactly an \"install_mode\"");
  }
  settings.install_mode = (*windows)["install_mode"].get<std::string>();
  if (std::find(std::begin(kInstallModes), std::end(kInstallModes), settings.install_mode) == std::end(kInstallModes)) {
    return invalid(fmt::format("unknown install mode \"{}\"", support::lossy_utf8(settings.install_mode)));
  }
  return settings;
}

// The settings are checked before the running version, so a bad configuration is reported first.
tl::expected<std::unique_ptr<Service>, std::string> Service::create(const nlohmann::json& entry,
                                                                    std::string_view running_version,
                                                                    InstalledTree tree,
                                                                    http::BackendSettings transport) {
  auto settings = Settings::from_entry(entry);
  if (!settings) return tl::unexpected(std::move(settings).error());
  auto running = support::SemanticVersion::parse(running_version);
  if (!running)
    return tl::unexpected(fmt::format("the running version \"{}\" is not a semantic version", running_version));
  return std::make_unique<Service>(
      Context{std::move(*settings), std::move(*running), std::move(tree), std::move(transport)});
}

tl::expected<std::unique_ptr<platform::Updater>, std::string> Service::updater() {
  // The endpoint text was already parsed in Settings::from_entry, so this parse normally succeeds.
  auto endpoint = http::ParsedUrl::parse(context_.settings.endpoint);
  if (!endpoint) return tl::unexpected(std::string("the update endpoint is not an address"));
  http::Options manifest;
  manifest.total_timeout = std::chrono::seconds(20);
  manifest.max_redirects = 0;
  manifest.ca_file = context_.transport.ca_file;
  manifest.connect_to = context_.transport.connect_to();
  // The archive options start as a copy of the manifest's, so they inherit no redirects, the same
  // CA file and the same connect_to. Only the timeouts differ.
  http::Options archive = manifest;
  archive.total_timeout = std::chrono::hours(1);
  archive.connect_timeout = std::chrono::seconds(20);
  archive.idle_timeout = std::chrono::seconds(60);
  auto manifest_client = http::Client::create(std::move(manifest));
  if (!manifest_client) return tl::unexpected(manifest_client.error().message());
  auto archive_client = http::Client::create(std::move(archive));
  if (!archive_client) return tl::unexpected(archive_client.error().message());
  // Each call builds fresh clients and a new updater, but every updater shares this Service's
  // install state.
  return std::make_unique<HubUpdater>(context_, install_state_, std::move(*endpoint), std::move(*manifest_client),
                                      std::move(*archive_client));
}

void Service::reclaim_leftovers() const {
  const InstalledTree& tree = context_.tree;
  // The same installed-tree condition as an install, so a copy that is not installed is never
  // touched.
  if (!tree.root.empty() && tree.holds_application(tree.root)) log_reclaim_failures(tree);
}

}  // namespace hub::selfupdate
