/*
 * Loads the demo data file into a Catalog of products and accounts. Every field is type-checked,
 * and a product file found in the packages folder is hashed. Reader reads fields and keeps the
 * first error. read_product builds the current release together with one edition per listed
 * release, and load_catalog rejects duplicates and unknown product references while collecting the
 * file names it could not find. publish later replaces a product's current release and files with
 * one of its stored editions, and every lookup is a linear scan.
 */
#include "catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace devbackend {

namespace {

// Reads one field of an object of the data file; a wrong type is an error, null means absent.
struct Reader {
  // Only referenced; "where" prefixes messages, for example "products[0].release".
  const Json& object;
  std::string where;
  std::string error;

  // A required text returns "" when absent so reading can go on, and it records the first error.
  // For example, a missing "version" gives "products[0].release: \"version\" is required".
  std::string text(const char* key) {
    auto value = optional_text(key);
    if (!value && error.empty()) error = fmt::format("{}: \"{}\" is required", where, key);
    return value.value_or("");
  }
  std::optional<std::string> optional_text(const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      if (error.empty()) error = fmt::format("{}: \"{}\" must be text", where, key);
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  // Returns a pointer into `object`, valid only while that JSON lives. Absent or null gives
  // nullptr and no error.
  const Json* array(const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    if (!it->is_array()) {
      if (error.empty()) error = fmt::format("{}: \"{}\" must be an array", where, key);
      return nullptr;
    }
    return &*it;
  }
};

// Only the "plugin" and "factory_library" components are accepted. A file_name containing '/', or
// equal to "." or "..", is rejected. When the file exists it is hashed; when it is absent, or its
// status cannot be read, the digest stays empty, and a failed hash is an error.
Result<Artifact> read_artifact(const Json& json, const std::string& where,
                               const std::filesystem::path& packages_dir) {
  if (!json.is_object()) return tl::unexpected(where + ": must be an object");
  Reader r{json, where, {}};
  Artifact a;
  a.component = r.text("component");
  a.content_slug = r.text("content_slug");
  a.file_name = r.text("file_name");
  a.version = r.text("version");
  if (!r.error.empty()) return tl::unexpected(r.error);
  if (a.component != "plugin" && a.component != "factory_library") {
    return tl::unexpected(where + ": component must be \"plugin\" or \"factory_library\"");
  }
  if (a.file_name.empty() || a.file_name.find('/') != std::string::npos || a.file_name == "." ||
      a.file_name == "..") {
    return tl::unexpected(where + ": file_name must be a plain file name");
  }
  if (!packages_dir.empty()) {
    a.path = packages_dir / a.file_name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(a.path, ec)) {
      auto digest = digest_file(a.path);
      if (!digest) return tl::unexpected(digest.error());
      a.digest = *digest;
    }
  }
  return a;
}

// Each entry in download_sizes must be an unsigned whole number, so {"macos": -1} and {"macos":
// 1.5} are both rejected. The object is stored exactly as given.
Result<Release> read_release(const Json& json, const std::string& where) {
  if (!json.is_object()) return tl::unexpected(where + ": must be an object");
  Reader rr{json, where, {}};
  Release release;
  release.version = rr.text("version");
  release.released_at = rr.optional_text("released_at");
  release.release_notes_md = rr.optional_text("release_notes_md");
  if (!rr.error.empty()) return tl::unexpected(rr.error);
  if (auto sizes = json.find("download_sizes"); sizes != json.end()) {
    if (!sizes->is_object()) return tl::unexpected(where + ": download_sizes must be an object");
    for (const auto& [platform, size] : sizes->items()) {
      if (!size.is_number_unsigned()) {
        return tl::unexpected(fmt::format("{}: size of {} must be a whole number", where, platform));
      }
    }
    release.download_sizes = *sizes;
  }
  return release;
}

// An absent or null "artifacts" gives an empty list. Each entry's location carries its index, for
// example "products[2].artifacts[0]".
Result<std::vector<Artifact>> read_artifacts(const Json& json, const std::string& where,
                                             const std::filesystem::path& packages_dir) {
  Reader r{json, where, {}};
  std::vector<Artifact> out;
  if (const Json* artifacts = r.array("artifacts")) {
    for (std::size_t i = 0; i < artifacts->size(); ++i) {
      auto a = read_artifact((*artifacts)[i], fmt::format("{}.artifacts[{}]", where, i), packages_dir);
      if (!a) return tl::unexpected(a.error());
      out.push_back(std::move(*a));
    }
  }
  // Reports a present but non-array "artifacts".
  if (!r.error.empty()) return tl::unexpected(r.error);
  return out;
}

// The hosted view reports the macOS size of the file it would hand out; keep the two in step.
void size_from_files(Release& release, const std::vector<Artifact>& artifacts) {
  for (const auto& a : artifacts) {
    if (a.component == "plugin" && a.digest) release.download_sizes["macos"] = a.digest->size;
  }
}

// The top-level artifacts belong to "release". When that release is present it becomes
// editions[0], followed by the later releases in data order. Without it, editions hold only the
// later releases and the product has no current release until publish picks one.
Result<Product> read_product(const Json& json, const std::string& where, const std::filesystem::path& packages_dir) {
  if (!json.is_object()) return tl::unexpected(where + ": must be an object");
  Reader r{json, where, {}};
  Product p;
  p.slug = r.text("product_slug");
  p.name = r.text("product_name");
  p.kind = r.text("kind");
  if (!r.error.empty()) return tl::unexpected(r.error);
  if (auto it = json.find("release"); it != json.end() && !it->is_null()) {
    auto release = read_release(*it, where + ".release");
    if (!release) return tl::unexpected(release.error());
    p.release = std::move(*release);
  }
  auto artifacts = read_artifacts(json, where, packages_dir);
  if (!artifacts) return tl::unexpected(artifacts.error());
  p.artifacts = std::move(*artifacts);
  if (p.release) {
    // Sizes are adjusted before the copy into the edition, so the current release and editions[0]
    // agree.
    size_from_files(*p.release, p.artifacts);
    p.editions.push_back(Edition{*p.release, p.artifacts});
  }
  if (const Json* later = r.array("later_releases")) {
    for (std::size_t i = 0; i < later->size(); ++i) {
      const std::string at = fmt::format("{}.later_releases[{}]", where, i);
      const Json& entry = (*later)[i];
      // Each later entry must be an object holding "release"; its artifacts sit beside that key.
      if (!entry.is_object() || !entry.contains("release")) return tl::unexpected(at + ": needs a release");
      auto release = read_release(entry["release"], at + ".release");
      if (!release) return tl::unexpected(release.error());
      auto files = read_artifacts(entry, at, packages_dir);
      if (!files) return tl::unexpected(files.error());
      size_from_files(*release, *files);
      p.editions.push_back(Edition{std::move(*release), std::move(*files)});
    }
  }
  // Reports a present but non-array "later_releases".
  if (!r.error.empty()) return tl::unexpected(r.error);
  return p;
}

Result<Account> read_account(const Json& json, const std::string& where) {
  if (!json.is_object()) return tl::unexpected(where + ": must be an object");
  Reader r{json, where, {}};
  Account a;
  a.id = r.text("id");
  a.email = r.text("email");
  a.password = r.text("password");
  a.email_confirmed_at = r.optional_text("email_confirmed_at");
  a.full_name = r.optional_text("full_name");
  a.created_at = r.text("created_at");
  if (const Json* owned = r.array("owned")) {
    for (const auto& o : *owned) {
      if (!o.is_object()) return tl::unexpected(where + ": owned entries must be objects");
      Reader ro{o, where + ".owned", {}};
      // A braced list is evaluated left to right, so the reported error follows the field order.
      Ownership ownership{ro.text("product_slug"), ro.text("purchased_at"), ro.optional_text("files_from")};
      if (!ro.error.empty()) return tl::unexpected(ro.error);
      a.owned.push_back(std::move(ownership));
    }
  }
  if (const Json* pending = r.array("pending")) {
    for (const auto& slug : *pending) {
      if (!slug.is_string()) return tl::unexpected(where + ": pending holds product slugs");
      a.pending.push_back(slug.get<std::string>());
    }
  }
  if (!r.error.empty()) return tl::unexpected(r.error);
  return a;
}

}  // namespace

// Returns null when there is no current release, when no artifact has this component, or when the
// first artifact of that component has no digest. A later artifact of the same component is never
// considered.
const Artifact* Product::downloadable(std::string_view component) const {
  if (!release) return nullptr;
  for (const auto& a : artifacts) {
    if (a.component == component) return a.digest ? &a : nullptr;
  }
  return nullptr;
}

Account* Catalog::account_by_id(std::string_view id) {
  for (auto& a : accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Matches without regard to case, so load_catalog's duplicate check treats "A@x" and "a@x" as the
// same account.
Account* Catalog::account_by_email(std::string_view email) {
  for (auto& a : accounts) {
    if (equals_ignoring_case(a.email, email)) return &a;
  }
  return nullptr;
}

const Product* Catalog::product(std::string_view slug) const {
  for (const auto& p : products) {
    if (p.slug == slug) return &p;
  }
  return nullptr;
}

// The first edition with the version is copied into the current release and artifacts. The two
// errors tell an unknown product from an unknown version.
Result<void> Catalog::publish(std::string_view slug, std::string_view version) {
  for (auto& p : products) {
    if (p.slug != slug) continue;
    for (const auto& edition : p.editions) {
      if (edition.release.version != version) continue;
      p.release = edition.release;
      p.artifacts = edition.artifacts;
      return {};
    }
    return tl::unexpected(fmt::format("{} has no release {}", slug, version));
  }
  return tl::unexpected(fmt::format("no product {}", slug));
}

Result<Catalog> load_catalog(const std::filesystem::path& data_file,
                             const std::filesystem::path& packages_dir) {
  std::ifstream in(data_file, std::ios::binary);
  if (!in) return tl::unexpected(fmt::format("cannot open the data file {}", data_file.string()));
  std::stringstream text;
  text << in.rdbuf();
  auto json = parse_json(text.str());
  if (!json || !json->is_object()) {
    return tl::unexpected(fmt::format("{} is not a JSON object", data_file.string()));
  }
  Catalog catalog;
  // The JSON here is not const, so a missing key is added as null and then fails the array check
  // below.
  const Json& products = (*json)["products"];
  const Json& accounts = (*json)["accounts"];
  if (!products.is_array() || !accounts.is_array()) {
    return tl::unexpected(fmt::format("{} needs the arrays \"products\" and \"accounts\"", data_file.string()));
  }
  for (std::size_t i = 0; i < products.size(); ++i) {
    auto p = read_product(products[i], fmt::format("products[{}]", i), packages_dir);
    if (!p) return tl::unexpected(p.error());
    // Checked before the product is added, against the products read so far.
    if (catalog.product(p->slug)) return tl::unexpected(fmt::format("product {} is listed twice", p->slug));
    auto& missing = catalog.missing_packages;
    // Collects each missing file name once, in order of first appearance, across the current files
    // and every edition's. The current files repeat editions[0], and the check against the list
    // keeps them from being added twice.
    const auto note_missing = [&](const std::vector<Artifact>& artifacts) {
      for (const auto& a : artifacts) {
        if (!a.digest && std::find(missing.begin(), missing.end(), a.file_name) == missing.end()) {
          missing.push_back(a.file_name);
        }
      }
    };
    note_missing(p->artifacts);
    for (const auto& edition : p->editions) note_missing(edition.artifacts);
    catalog.products.push_back(std::move(*p));
  }
  // Accounts are read after all products so that owned, files_from and pending slugs can be
  // checked against the whole product list.
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    auto a = read_account(accounts[i], fmt::format("accounts[{}]", i));
    if (!a) return tl::unexpected(a.error());
    if (catalog.account_by_email(a->email)) return tl::unexpected(fmt::format("account {} is listed twice", a->email));
    for (const auto& o : a->owned) {
      if (!catalog.product(o.product_slug)) return tl::unexpected(fmt::format("{} owns unknown product {}", a->email, o.product_slug));
      if (o.files_from && !catalog.product(*o.files_from)) {
        return tl::unexpected(fmt::format("{} takes the files of unknown product {}", a->email, *o.files_from));
      }
    }
    for (const auto& slug : a->pending) {
      if (!catalog.product(slug)) return tl::unexpected(fmt::format("{} has unknown pending product {}", a->email, slug));
    }
    catalog.accounts.push_back(std::move(*a));
  }
  return catalog;
}

}  // namespace devbackend
