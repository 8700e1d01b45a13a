/*
 * Each fake keeps what the core asks of it and answers from public fields a test sets beforehand
 * (fail_read, fail_write, fail_remove, next, fail) or reads afterwards (titles, starts, urls,
 * revealed). Every fake but FakeAppControl takes its own mutex in its methods. FakePlatform owns
 * one of each, puts HOME in the environment, and its platform() hands all of them, with the tool
 * paths, to a platform::Platform.
 */
#pragma once

// In-memory stand-ins for the platform layer, for tests of the core.

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace hub::test {

class FakeEnvironment : public platform::Environment {
 public:
  // An unset name gives nullopt, which a test can tell apart from a name set to the empty string.
  std::optional<std::string> get(const std::string& name) const override {
    std::scoped_lock lock(mutex_);
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, std::optional<std::string> value) {
    std::scoped_lock lock(mutex_);
    // Passing nullopt removes the name, so a later get answers nullopt again.
    if (value) vars_[name] = *value; else vars_.erase(name);
  }
  // The user database has no entry unless a test gives it one.
  std::optional<std::string> user_database_home() const override {
    std::scoped_lock lock(mutex_);
    return database_home_;
  }
  void set_user_database_home(std::optional<std::string> home) {
    std::scoped_lock lock(mutex_);
    database_home_ = std::move(home);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> vars_;
  std::optional<std::string> database_home_;
};

class RecordingEvents : public platform::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::scoped_lock lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  // A copy, taken under the lock, so a test can read it while other threads go on emitting.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::scoped_lock lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

class MemoryKeychain : public platform::Keychain {
 public:
  // Items are keyed by the pair (service, account).
  tl::expected<std::optional<std::string>, std::string> read(const std::string& service, const std::string& account) override {
    std::scoped_lock lock(mutex_);
    // A set fail_read fails every read with its text before the store is consulted; a missing item
    // is a success holding an empty optional, not an error.
    if (fail_read) return tl::unexpected(*fail_read);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  tl::expected<void, std::string> write(const std::string& service, const std::string& account, const std::string& secret) override {
    std::scoped_lock lock(mutex_);
    if (fail_write) return tl::unexpected(*fail_write);
    items_[{service, account}] = secret;
    return {};
  }
  tl::expected<bool, std::string> remove(const std::string& service, const std::string& account) override {
    std::scoped_lock lock(mutex_);
    if (fail_remove) return tl::unexpected(*fail_remove);
    // True only when an item was there; removing a missing one succeeds with false.
    return items_.erase({service, account}) > 0;
  }
  // Reads the store directly and ignores fail_read, so a test can see what was written even while
  // it makes reads fail.
  std::optional<std::string> item(const std::string& service, const std::string& account) const {
    std::scoped_lock lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

  // Each stays set until the test clears it, so every later call of that kind fails the same way.
  std::optional<std::string> fail_read, fail_write, fail_remove;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

class FakePicker : public platform::FolderPicker {
 public:
  std::optional<Picked> pick_folder(const std::string& title, const std::filesystem::path& start) override {
    std::scoped_lock lock(mutex_);
    titles.push_back(title);
    starts.push_back(start);
    // next is not used up: every call answers the same until the test changes it.
    return next;
  }
  std::optional<Picked> next;  // none: the user cancels
  std::vector<std::string> titles;
  std::vector<std::filesystem::path> starts;

 private:
  std::mutex mutex_;
};

class FakeOpener : public platform::Opener {
 public:
  tl::expected<void, std::string> open_url(const std::string& url) override {
    std::scoped_lock lock(mutex_);
    // The request is recorded before fail is checked, so a failed open or reveal still shows up in
    // urls or revealed.
    urls.push_back(url);
    if (fail) return tl::unexpected(*fail);
    return {};
  }
  tl::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    std::scoped_lock lock(mutex_);
    revealed.push_back(path);
    if (fail) return tl::unexpected(*fail);
    return {};
  }
  std::optional<std::string> fail;
  std::vector<std::string> urls;
  std::vector<std::filesystem::path> revealed;

 private:
  std::mutex mutex_;
};

class FakeAppControl : public platform::AppControl {
 public:
  // A count only; restart returns at once and takes no lock.
  void restart() override { restarts++; }
  int restarts = 0;
};

// A whole fake platform with HOME pointing at `home`.
struct FakePlatform {
  // The tools default to an empty ToolPaths.
  explicit FakePlatform(const std::filesystem::path& home, platform::ToolPaths tools = {}) : tools_(std::move(tools)) {
    env.set("HOME", home.string());
  }
  FakeEnvironment env;
  RecordingEvents events;
  MemoryKeychain keychain;
  FakePicker picker;
  FakeOpener opener;
  FakeAppControl app;
  platform::ToolPaths tools_;
  // Each call builds a new Platform from the same fakes, so what one records is seen through any
  // other.
  platform::Platform platform() { return platform::Platform{env, events, keychain, picker, opener, app, tools_}; }
};

}  // namespace hub::test
