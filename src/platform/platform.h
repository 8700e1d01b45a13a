#pragma once

// The narrow interfaces through which the core reaches the operating system. The core takes a
// Platform by reference and never includes toolkit headers; src/platform/linux implements each
// interface once, and tests pass fakes. Every method may be called from any worker thread unless
// it says otherwise.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace hub::platform {

// Reads the process environment and the user's entry in the system's user database; tests
// substitute their own HOME and user entry, so no test reaches the real home folder.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  // The home folder that the user database gives the user running the process; none when it has
  // no entry for the user or the entry names no folder.
  virtual std::optional<std::string> user_database_home() const = 0;
};

// The home folder as the path resolver finds it: HOME when it is set and not empty, else the
// user database's; none when neither names one.
std::optional<std::filesystem::path> home_folder(const Environment& env);

// Pushes named events with JSON payloads to the page. Never blocks the caller; a failure to
// deliver is dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// Generic-password items (service, account) of the system's secret store.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The secret, none when no item matches; the error is the store's own description.
  virtual tl::expected<std::optional<std::string>, std::string> read(const std::string& service,
                                                                     const std::string& account) = 0;
  // Adds the item or replaces its secret.
  virtual tl::expected<void, std::string> write(const std::string& service, const std::string& account,
                                                const std::string& secret) = 0;
  // Deletes the item; true when one was deleted, false when none matched.
  virtual tl::expected<bool, std::string> remove(const std::string& service, const std::string& account) = 0;
};

// The native folder chooser. Blocks the calling worker until the user picks or cancels.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  struct Picked {
    // A local path, or none when the picked item has no local path (the error text says why).
    tl::expected<std::filesystem::path, std::string> path;
  };
  // None when the user cancelled. The dialog opens on `start` (an existing folder); empty leaves
  // the choice to the toolkit.
  virtual std::optional<Picked> pick_folder(const std::string& title, const std::filesystem::path& start) = 0;
};

// Hands URLs and files to the desktop.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an https URL in the default browser; the error is the opener's own text.
  virtual tl::expected<void, std::string> open_url(const std::string& url) = 0;
  // Shows a file or folder, selected, in the file manager.
  virtual tl::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
};

// Where the external tools live: the macOS system paths in a macOS build, the project's
// stand-ins in the Linux build, scripted fakes in tests.
struct ToolPaths {
  std::filesystem::path spctl;
  std::filesystem::path pkgutil;
  std::filesystem::path codesign;
  std::filesystem::path plistbuddy;
  std::filesystem::path cp;

  static ToolPaths in_directory(const std::filesystem::path& dir);
  static ToolPaths for_this_build();
};

// The application itself, as far as the core asks anything of it.
class AppControl {
 public:
  virtual ~AppControl() = default;
  // Ends the application through its normal exit and starts it again (after a self-update).
  // Returns once the application has started to end, and the call that asked for it is then
  // never answered: the process is replaced as soon as every command has ended.
  virtual void restart() = 0;
};

// The Hub's own updater, set up from the configured endpoint and public key. It reads the
// update manifest, fetches the update archive, checks its signature and replaces the installed
// application; restarting is AppControl's. Every error is the updater's own short lower-case
// phrase. Calls block on the network and the disk; run them on workers.
class Updater {
 public:
  // A newer Hub offered by the manifest: its version as written there, its release notes, and
  // what download_and_install needs to fetch and check it.
  struct Update {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
  };
  // Received bytes and the total when the server announced one.
  using ProgressFn = std::function<void(uint64_t received, std::optional<uint64_t> total)>;

  virtual ~Updater() = default;
  // Takes the one install that the application allows at a time, before anything is checked or
  // fetched for it; the error says why none can be taken now. The claim lasts as long as this
  // updater, and once an install has replaced the application, until the process ends: the
  // process is then about to restart into the new version.
  virtual tl::expected<void, std::string> claim_install() = 0;
  // None when nothing newer than the running version is offered for this platform.
  virtual tl::expected<std::optional<Update>, std::string> check() = 0;
  // Fetches the update's archive, checks its signature and replaces the installed application;
  // on any failure the installed application stays as it was. Claims the install first when
  // this updater does not hold the claim yet.
  virtual tl::expected<void, std::string> download_and_install(const Update& update, const ProgressFn& on_progress,
                                                               const std::function<void()>& on_finished) = 0;
};

class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  // An updater set up from the configured settings, or why none can be.
  virtual tl::expected<std::unique_ptr<Updater>, std::string> updater() = 0;
};

// Everything the core needs of the platform. The referenced objects outlive every command.
struct Platform {
  Environment& env;
  EventSink& events;
  Keychain& keychain;
  FolderPicker& picker;
  Opener& opener;
  AppControl& app;
  ToolPaths tools;
  // The Hub's own updater; none where the application has no updater service.
  UpdaterService* updates = nullptr;
};

}  // namespace hub::platform
