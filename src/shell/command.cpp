/*
 * Reads typed arguments out of a command's JSON arguments and holds a quit flag that threads can
 * wait on. Each reader looks its key up through find and turns a missing or mistyped value into a
 * Refusal naming the key and command. Quitting pairs a mutex with a condition variable, so raise
 * wakes every waiter. AppContext::auth_state refuses when no auth state is held.
 */
#include "shell/command.h"

#include <fmt/format.h>

#include "support/json.h"

namespace hub::shell {

Refusal Args::invalid(std::string_view key, std::string_view reason) const {
  return Refusal{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
}

namespace {

const Json* find(const Json& args, std::string_view key) {
  // Arguments that are not an object, such as an array or null, read as having no keys.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

ArgRead<std::string> Args::text(std::string_view key) const {
  const Json* v = find(args_, key);
  if (v == nullptr)
    return tl::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  if (!v->is_string()) return tl::unexpected(invalid(key, json::invalid_type(*v, "a string")));
  return v->get<std::string>();
}

ArgRead<bool> Args::boolean(std::string_view key) const {
  const Json* v = find(args_, key);
  if (v == nullptr)
    return tl::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  if (!v->is_boolean()) return tl::unexpected(invalid(key, json::invalid_type(*v, "a boolean")));
  return v->get<bool>();
}

ArgRead<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const Json* v = find(args_, key);
  // An absent key and a null both read as none; only other types are refused.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return tl::unexpected(invalid(key, json::invalid_type(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

ArgRead<size_t> Args::one_of(std::string_view key, const std::vector<std::string_view>& names) const {
  const Json* v = find(args_, key);
  if (v == nullptr)
    return tl::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  std::string expected;
  for (size_t i = 0; i < names.size(); ++i) {
    // Names {"a","b","c"} give "`a`, `b` or `c`", and the expectation becomes "one of `a`, `b` or
    // `c`". A single name gives just "`a`".
    if (i > 0) expected += i + 1 == names.size() ? " or " : ", ";
    expected += fmt::format("`{}`", names[i]);
  }
  std::string expectation = names.size() == 1 ? expected : "one of " + expected;
  if (!v->is_string()) {
    return tl::unexpected(invalid(key, json::invalid_type(*v, expectation)));
  }
  const auto& s = v->get_ref<const std::string&>();
  for (size_t i = 0; i < names.size(); ++i) {
    // Returns the position in names, so callers map the result back by index; with duplicate names
    // the first wins.
    if (s == names[i]) return i;
  }
  return tl::unexpected(invalid(key, fmt::format("unknown variant `{}`, expected {}", s, expectation)));
}

void Quitting::raise() {
  std::scoped_lock lock(mutex_);
  raised_ = true;
  // The flag is set under the lock before notifying, so a waiter checking it cannot miss the
  // raise.
  raised_now_.notify_all();
}

bool Quitting::raised() const {
  std::scoped_lock lock(mutex_);
  return raised_;
}

bool Quitting::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and an earlier raise. It returns true at once if already
  // raised, and false when the limit passes first.
  return raised_now_.wait_for(lock, limit, [this] { return raised_; });
}

ArgRead<auth::Auth*> AppContext::auth_state() const {
  // Hands out a non-owning pointer to the held auth object.
  if (!auth) return tl::unexpected(Refusal{"state `auth` is not registered with the application"});
  return auth.get();
}

}  // namespace hub::shell
