// Records as the native side answers them, for tests of the download pipeline.

import type { Product, Staged } from "../shared/types";

export const productRecord = (slug: string, kind = "instrument", name = `${slug[0].toUpperCase()}${slug.slice(1)}`): Product => ({
  product_slug: slug,
  product_name: name,
  kind,
  latest_version: "1.0.0",
  latest_released_at: null,
  release_notes_md: null,
  latest_download_sizes: {},
  download_size: 1000,
});

export const stagedRecord = (slug: string, sha256: string): Staged => ({
  product_slug: slug,
  version: "1.0.0",
  file_name: `${slug}.pkg`,
  sha256,
  byte_size: 1000,
  path: `/staging/${sha256}.pkg`,
  team_id: "ABCDE12345",
  origin: "Developer ID Installer",
});
