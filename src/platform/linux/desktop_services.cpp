#include "platform/linux/linux_platform.h"

namespace hub::platform::linux_impl {

namespace {

// Placeholders until each service has its implementation; each refuses plainly.
class NoKeychain : public Keychain {
 public:
  tl::expected<std::optional<std::string>, std::string> read(const std::string&, const std::string&) override {
    return tl::unexpected(std::string("no secret store"));
  }
  tl::expected<void, std::string> write(const std::string&, const std::string&, const std::string&) override {
    return tl::unexpected(std::string("no secret store"));
  }
  tl::expected<bool, std::string> remove(const std::string&, const std::string&) override {
    return tl::unexpected(std::string("no secret store"));
  }
};

class NoPicker : public FolderPicker {
 public:
  std::optional<Picked> pick_folder(const std::string&) override { return std::nullopt; }
};

class NoOpener : public Opener {
 public:
  tl::expected<void, std::string> open_url(const std::string&) override {
    return tl::unexpected(std::string("no opener"));
  }
  tl::expected<void, std::string> reveal(const std::filesystem::path&) override {
    return tl::unexpected(std::string("no opener"));
  }
};

}  // namespace

DesktopServices make_desktop_services() {
  return DesktopServices{std::make_unique<NoKeychain>(), std::make_unique<NoPicker>(), std::make_unique<NoOpener>()};
}

}  // namespace hub::platform::linux_impl
