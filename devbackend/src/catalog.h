#pragma once

// The demo data the backend serves: accounts with their passwords, owned and pending products,
// and the product catalogue with releases and the package file of each component.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util.h"

namespace devbackend {

struct Artifact {
  std::string component;     // "plugin" or "factory_library"
  std::string content_slug;  // what the file installs ("merlox_factory" for the factory library)
  std::string file_name;     // name in the packages folder and in the ticket
  std::string version;
  std::filesystem::path path;
  std::optional<FileDigest> digest;  // absent when the file is missing
};

struct Release {
  std::string version;
  std::optional<std::string> released_at;
  std::optional<std::string> release_notes_md;
  Json download_sizes = Json::object();  // platform name -> bytes
};

// A release with the files it hands out.
struct Edition {
  Release release;
  std::vector<Artifact> artifacts;
};

struct Product {
  std::string slug;
  std::string name;
  std::string kind;
  std::optional<Release> release;
  std::vector<Artifact> artifacts;
  // Releases that tests can publish in place of the current one (the current one included, so a
  // test can return to it), by version.
  std::vector<Edition> editions;

  // The artifact of a component that can be downloaded now: the product has a release and the
  // file exists. Null otherwise, which the download function reports as "no_artifact".
  const Artifact* downloadable(std::string_view component) const;
};

struct Ownership {
  std::string product_slug;
  std::string purchased_at;
  // Another product of the catalogue whose files this account's tickets for the owned product
  // name. The product list still shows the owned product; only the download differs, so a card
  // reaches a package that the Hub must refuse.
  std::optional<std::string> files_from;
};

struct Account {
  std::string id;
  std::string email;
  std::string password;
  std::optional<std::string> email_confirmed_at;
  std::optional<std::string> full_name;
  std::string created_at;
  std::vector<Ownership> owned;
  std::vector<std::string> pending;  // product slugs the claim turns into ownership
};

struct Catalog {
  std::vector<Account> accounts;
  std::vector<Product> products;
  std::vector<std::string> missing_packages;

  Account* account_by_id(std::string_view id);
  Account* account_by_email(std::string_view email);  // e-mail compared without case
  const Product* product(std::string_view slug) const;
  // Makes the edition `version` of the product its current release, with its files.
  Result<void> publish(std::string_view slug, std::string_view version);
};

// Reads the data file and hashes every package file it names that exists in `packages_dir`.
Result<Catalog> load_catalog(const std::filesystem::path& data_file,
                             const std::filesystem::path& packages_dir);

}  // namespace devbackend
