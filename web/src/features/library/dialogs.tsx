import { useEffect, useId, useRef, type ReactNode } from "react";
import type { Product } from "../../shared/types";

// The owner's `open` prop is the wish and the dialog element's own open state
// is the fact: Escape closes the element by itself, so the element is only
// shown or closed when the two disagree.
function useModal(open: boolean) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) dialog.showModal();
    else if (!open && dialog.open) dialog.close();
  }, [open]);
  return ref;
}

export interface ReleaseNotesDialogProps {
  product: Pick<Product, "product_name" | "release_notes_md">;
  version: string;
  open: boolean;
  onClose: () => void;
}

export function ReleaseNotesDialog({ product, version, open, onClose }: ReleaseNotesDialogProps) {
  const ref = useModal(open);
  return (
    <dialog ref={ref} className="notes-dialog" onClose={onClose}>
      <div className="row between notes-head">
        <h3>
          {product.product_name}{" "}
          <span className="label" data-numeric="">
            v{version}
          </span>
        </h3>
        <button type="button" className="quiet" onClick={onClose}>
          Close
        </button>
      </div>
      {/* Plain text on purpose: notes come from the backend and are never parsed as markup. */}
      <p className="notes-body">{product.release_notes_md ?? ""}</p>
    </dialog>
  );
}

export interface InstallationDetailsDialogProps {
  name: string;
  open: boolean;
  onClose: () => void;
  children: ReactNode;
}

export function InstallationDetailsDialog({ name, open, onClose, children }: InstallationDetailsDialogProps) {
  const ref = useModal(open);
  const headingId = useId();
  return (
    <dialog ref={ref} className="notes-dialog installation-dialog" aria-labelledby={headingId} onClose={onClose}>
      <div className="row between notes-head">
        <h3 id={headingId}>{name} · Installation details</h3>
        <button type="button" className="quiet" onClick={onClose}>
          Close
        </button>
      </div>
      <div className="stack installation-details">{children}</div>
    </dialog>
  );
}
