#pragma once

// The Linux implementations of the platform interfaces.

#include "platform/platform.h"

// GIO's cancellable, without the toolkit's headers.
struct _GCancellable;

namespace hub::platform::linux_impl {

class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override;
  // From getpwuid_r for the real user id.
  std::optional<std::string> user_database_home() const override;
};

}  // namespace hub::platform::linux_impl

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace hub::platform::linux_impl {

struct PickRequest;

// The toolkit's native folder chooser. It runs on the GTK main thread, whose loop must be running;
// the calling worker waits until the user picks or cancels. Never call it from the main thread
// while that thread's loop is needed for something else: it then runs the dialog modally.
class GtkFolderPicker : public FolderPicker {
 public:
  std::optional<Picked> pick_folder(const std::string& title, const std::filesystem::path& start) override;
  // The application is closing and its loop has ended: every worker still waiting for a pick gets
  // "cancelled" at once, and so does every later call.
  void close();

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::shared_ptr<PickRequest>> waiting_;
};

// Opens URLs with the desktop's default handler and reveals files through the file manager's
// D-Bus interface (falling back to opening the enclosing folder). No shell is ever involved. Only
// GIO is used, which may be called from any thread, and no launch context of the toolkit is
// handed to it: the calls run on the calling worker and never touch the toolkit.
class DesktopOpener : public Opener {
 public:
  DesktopOpener();
  ~DesktopOpener() override;
  DesktopOpener(const DesktopOpener&) = delete;
  DesktopOpener& operator=(const DesktopOpener&) = delete;

  tl::expected<void, std::string> open_url(const std::string& url) override;
  tl::expected<void, std::string> reveal(const std::filesystem::path& path) override;

  // The application is closing: a reveal still waiting on the file manager (which may take up to
  // the bus's own timeout to answer) ends at once without opening anything, and so does every
  // later call.
  void close();

 private:
  _GCancellable* closing_;
};

}  // namespace hub::platform::linux_impl

namespace hub::platform::linux_impl {

// Generic-password items in the Secret Service (the desktop's keyring) through libsecret: one
// item per (service, account) in the default collection. There is no fallback: when no secret
// service answers, every call fails with the service's own description, and nothing is ever
// written to a file. Calls block on D-Bus; run them on workers.
class SecretServiceKeychain : public Keychain {
 public:
  SecretServiceKeychain();
  ~SecretServiceKeychain() override;
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  // The application is closing: a call that waits on the store (for an unlock prompt that nobody
  // answers, say) ends at once with the store's "cancelled", and so does every later call.
  void close();

  tl::expected<std::optional<std::string>, std::string> read(const std::string& service,
                                                             const std::string& account) override;
  tl::expected<void, std::string> write(const std::string& service, const std::string& account,
                                        const std::string& secret) override;
  tl::expected<bool, std::string> remove(const std::string& service, const std::string& account) override;

 private:
  _GCancellable* closing_;
};

// The desktop services of this platform, made once at start-up.
struct DesktopServices {
  std::unique_ptr<SecretServiceKeychain> keychain;
  std::unique_ptr<GtkFolderPicker> picker;
  std::unique_ptr<DesktopOpener> opener;
};
DesktopServices make_desktop_services();

}  // namespace hub::platform::linux_impl

#include <filesystem>

namespace hub::platform::linux_impl {

// The running executable's absolute path without links, read once at start-up before an update
// can replace the file; empty when the system does not say.
std::filesystem::path running_executable();

}  // namespace hub::platform::linux_impl
