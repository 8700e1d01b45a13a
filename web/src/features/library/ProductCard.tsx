import { useCallback, useState } from "react";
import { formatMB } from "../../shared/decimal";
import { useDownloads } from "../../shared/downloads";
import { formatLabels } from "../../shared/hubApi";
import type { Product } from "../../shared/types";
import { ActionMenu, ActionMenuItem } from "./ActionMenu";
import { InstallationDetailsDialog, ReleaseNotesDialog } from "./dialogs";
import { formatSize } from "./format";
import { MERLOX, ProductCover } from "./ProductCover";
import { useProductState } from "./useProductState";

/** Shown when neither an installed copy nor the catalogue names a version. */
export const FALLBACK_VERSION = "1.0.0";

/** The kinds the Hub knows how to install; any other product is listed only. */
export const installableKinds: ReadonlySet<string> = new Set(["instrument", "expansion", "preset_pack", "sample_library"]);

const NO_BREAK_SPACE = "\u00a0";

export interface ProductCardProps {
  product: Product;
  onSessionEnded: () => void;
}

export function ProductCard({ product, onSessionEnded }: ProductCardProps) {
  const { start, byslug } = useDownloads();
  const [notesOpen, setNotesOpen] = useState(false);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const openDetails = useCallback(() => setDetailsOpen(true), []);
  const { installState, updateState, stateError, stateKnown, busy, failure, uninstall } = useProductState(
    product,
    onSessionEnded,
    openDetails,
  );

  const slug = product.product_slug;
  const latest = product.latest_version;

  const job = byslug.get(slug);
  const running = job !== undefined && !job.finished;
  const record = installState?.installed ?? null;
  const hasRelease = latest !== null;
  const updateAvailable = updateState?.status === "update_available";
  const shownVersion = record?.version ?? latest ?? FALLBACK_VERSION;
  const bundles = record?.bundles ?? [];
  const copies = installState?.system_wide_copies ?? [];
  const attention = failure !== null || stateError !== null;
  const showPrimary = installableKinds.has(product.kind) && !running;
  // Install, Reinstall, Update and Uninstall are each right only for one state
  // of the disk, so none is offered while that state is not known; the button
  // keeps the label it had meanwhile.
  const primaryLabel = updateAvailable ? `Update to ${updateState.latest_version}` : record ? "Reinstall" : "Install";

  return (
    <li className="cover-card">
      <ProductCover product={product} />
      <div className="cover-body">
        <div className="cover-title">
          <h2>{product.product_name}</h2>
          <p className="label" data-numeric="">
            v{shownVersion}
          </p>
        </div>
        <p className="pending card-size" data-numeric="">
          {product.download_size === null ? NO_BREAK_SPACE : formatSize(product.download_size)}
        </p>
        {running ? (
          <div className="progress-wrap">
            <progress value={job.received} max={Math.max(job.total, 1)} />
            <p className="pending">
              {job.component === "factory_library" ? "Factory library — " : ""}
              {job.stage === "downloading"
                ? `${formatMB(job.received)} of ${formatMB(job.total)}`
                : job.stage === "verifying"
                  ? "Checking the signature…"
                  : "Installing…"}
            </p>
          </div>
        ) : null}
        <div className="row between card-actions">
          {showPrimary ? (
            <button
              type="button"
              className="primary"
              disabled={busy || !hasRelease || !stateKnown}
              onClick={() => void start(product, true)}
            >
              {primaryLabel}
            </button>
          ) : null}
          <ActionMenu
            attention={attention}
            label={`More actions for ${product.product_name}${attention ? " — attention needed" : ""}`}
          >
            <ActionMenuItem onClick={() => setDetailsOpen(true)}>
              {attention ? "Installation details · Attention" : "Installation details"}
            </ActionMenuItem>
            <ActionMenuItem onClick={() => setNotesOpen(true)} disabled={product.release_notes_md === null}>
              Release notes
            </ActionMenuItem>
            {record ? (
              <ActionMenuItem danger disabled={busy || !stateKnown} onClick={() => void uninstall()}>
                Uninstall
              </ActionMenuItem>
            ) : null}
          </ActionMenu>
        </div>
      </div>
      <InstallationDetailsDialog name={product.product_name} open={detailsOpen} onClose={() => setDetailsOpen(false)}>
        {/* A read that failed says why, never that nothing is installed: the files may well be there.
            Before any read has answered, the details claim nothing either way. */}
        {stateError ? (
          <p className="notice notice-error" role="alert">
            {stateError.message}
          </p>
        ) : installState !== null ? (
          <p className="pending">{record ? `Installed version: ${record.version}` : "Not installed on this computer."}</p>
        ) : null}
        {bundles.length > 0 ? (
          <ul className="installed-where">
            {bundles.map((bundle) => (
              <li key={bundle.path}>
                <span className="format">{Object.hasOwn(formatLabels, bundle.format) ? formatLabels[bundle.format] : null}</span>
                <span className="where">{bundle.path}</span>
              </li>
            ))}
          </ul>
        ) : null}
        {slug === MERLOX && !running && installState !== null ? (
          <p className="pending" role="status">
            {installState.factory
              ? `Factory library: ${installState.factory.path}`
              : "Factory library missing or incomplete. Install/Reinstall includes it."}
          </p>
        ) : null}
        {copies.length > 0 ? (
          <p className="notice notice-warn" role="status">
            There is also a machine-wide copy your DAW will show alongside this one: {copies.join(", ")}. The Hub did
            not put it there and will not remove it.
          </p>
        ) : null}
        {/* An install or removal refused for the reason the read gave is said once, above. */}
        {failure && failure.message !== stateError?.message ? (
          <p className="notice notice-error" role="alert">
            {failure.message}
          </p>
        ) : null}
      </InstallationDetailsDialog>
      <ReleaseNotesDialog product={product} version={shownVersion} open={notesOpen} onClose={() => setNotesOpen(false)} />
    </li>
  );
}
