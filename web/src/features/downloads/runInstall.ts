import type { DownloadStage } from "../../shared/downloads";
import type { DownloadComponent, FactoryPreparation, HubError, Product, Staged } from "../../shared/types";

/** The one product whose installer needs a separately downloaded factory library. */
export const FACTORY_PRODUCT = "merlox";
/** The slug under which the native side stages and installs that library. */
export const FACTORY_SLUG = "merlox_factory";
export const FACTORY_KIND = "sample_library";
export const FACTORY_NOT_RETURNED = "Merlox's required factory library was not returned.";

/** Everything the pipeline does to the outside world, so it can run without a bridge. */
export interface InstallOps {
  downloadPlugin: (slug: string) => Promise<Staged>;
  downloadFactory: (slug: string, reuseInstalled: boolean) => Promise<FactoryPreparation | null>;
  install: (slug: string, kind: string, sha256: string) => Promise<unknown>;
  phase: (stage: DownloadStage, component: DownloadComponent) => void;
  installed: () => void;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

// A factory library counts as current only when a real install run asked for
// reuse and the native side named the library and its version; anything less
// would let the product install without the library it cannot work without.
function isCurrent(answer: unknown, install: boolean): boolean {
  return (
    isRecord(answer) &&
    answer.status === "current" &&
    install &&
    answer.product_slug === FACTORY_SLUG &&
    typeof answer.version === "string" &&
    answer.version.length > 0
  );
}

function stagedInstaller(answer: unknown): Staged | null {
  if (!isRecord(answer) || answer.status !== "staged" || !isRecord(answer.installer)) return null;
  return answer.installer.product_slug === FACTORY_SLUG ? (answer.installer as unknown as Staged) : null;
}

/**
 * Downloads and verifies a product's installer (and, for the product that
 * needs one, its factory library), then installs when `install` is set.
 * Every download finishes before anything is installed, so a failed download
 * leaves the computer as it was; the factory library goes in before the
 * product that depends on it. Rejects with the first failure.
 */
export async function runInstall(product: Product, install: boolean, ops: InstallOps): Promise<void> {
  const slug = product.product_slug;
  const staged = await ops.downloadPlugin(slug);
  ops.phase("verifying", "plugin");

  let factory: Staged | null = null;
  if (slug === FACTORY_PRODUCT) {
    ops.phase("downloading", "factory_library");
    const answer = await ops.downloadFactory(slug, install);
    if (!isCurrent(answer, install)) {
      factory = stagedInstaller(answer);
      if (factory === null) {
        const missing: HubError = { kind: "internal", message: FACTORY_NOT_RETURNED };
        throw missing;
      }
      ops.phase("verifying", "factory_library");
    }
  }

  if (!install) return;
  if (factory !== null) {
    ops.phase("installing", "factory_library");
    await ops.install(FACTORY_SLUG, FACTORY_KIND, factory.sha256);
    ops.installed();
  }
  ops.phase("installing", "plugin");
  await ops.install(slug, product.kind, staged.sha256);
  ops.installed();
}
