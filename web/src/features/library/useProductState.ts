import { useCallback, useEffect, useState } from "react";
import { useDownloads } from "../../shared/downloads";
import { hubApi, toHubError } from "../../shared/hubApi";
import type { HubError, InstallState, Product, UpdateState } from "../../shared/types";
import { useBusy } from "../../shared/useBusy";

export interface ProductState {
  /** The last install state that arrived, or null before the first. */
  installState: InstallState | null;
  /** The last update state that arrived, or null before the first. */
  updateState: UpdateState | null;
  /** An uninstall is under way. */
  busy: boolean;
  /** The failure of the last uninstall, until the next one starts. */
  cardError: HubError | null;
  /** Removes the product; ignored while one removal runs. */
  uninstall: () => Promise<void>;
}

/**
 * What a product card knows of its product on this computer, and its removal.
 * The state is loaded when the card appears, after every install of any
 * product, when the product's slug or latest version changes, and after a
 * removal. `onUninstallFailed` runs when a removal fails for any reason but an
 * ended session, after the failure has been stored.
 */
export function useProductState(
  product: Product,
  onSessionEnded: () => void,
  onUninstallFailed: () => void,
): ProductState {
  const { installed: installCount } = useDownloads();
  const [installState, setInstallState] = useState<InstallState | null>(null);
  const [updateState, setUpdateState] = useState<UpdateState | null>(null);
  const [cardError, setCardError] = useState<HubError | null>(null);
  const [busy, whileBusy] = useBusy();

  const slug = product.product_slug;
  const latest = product.latest_version;

  // State loads are silent: a card that cannot read its state keeps showing
  // what it had, and never signs anyone out. Answers are stored as they
  // arrive, so overlapping reloads end with whichever answered last.
  const reload = useCallback(async () => {
    try {
      setInstallState(await hubApi.installState(slug));
      setUpdateState(await hubApi.updateState(slug, latest));
    } catch {
      // Deliberately silent; the next install or uninstall reloads again.
    }
  }, [slug, latest]);

  useEffect(() => {
    void reload();
  }, [reload, installCount]);

  const uninstall = useCallback(
    () =>
      whileBusy(async () => {
        setCardError(null);
        try {
          await hubApi.uninstallProduct(slug);
          await reload();
        } catch (reason) {
          const error = toHubError(reason);
          if (error.kind === "session_expired") {
            onSessionEnded();
          } else {
            setCardError(error);
            onUninstallFailed();
          }
        }
      }),
    [whileBusy, slug, reload, onSessionEnded, onUninstallFailed],
  );

  return { installState, updateState, busy, cardError, uninstall };
}
