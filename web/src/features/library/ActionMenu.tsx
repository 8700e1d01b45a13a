import { useEffect, useRef, useState, type ReactNode } from "react";
import { MoreIcon } from "../../shared/icons";

export interface ActionMenuProps {
  /** The button's accessible name and tooltip; it must state any need for attention. */
  label: string;
  attention?: boolean;
  children: ReactNode;
}

/**
 * A pop-up list of actions on a disclosure element. The element's own open
 * state is the truth; the component mirrors it so that it knows when to
 * listen for presses outside and for Escape.
 */
export function ActionMenu({ label, attention = false, children }: ActionMenuProps) {
  const [open, setOpen] = useState(false);
  const details = useRef<HTMLDetailsElement>(null);

  useEffect(() => {
    if (!open) return;
    const close = () => {
      if (details.current) details.current.open = false;
    };
    const onPointerDown = (event: PointerEvent) => {
      if (!(event.target instanceof Node) || !details.current?.contains(event.target)) close();
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    document.addEventListener("pointerdown", onPointerDown);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [open]);

  return (
    <details ref={details} className="menu" open={open} onToggle={(event) => setOpen(event.currentTarget.open)}>
      <summary className="menu-button" aria-label={label} title={label}>
        <MoreIcon />
        {attention ? <span className="menu-attention" aria-hidden="true" /> : null}
      </summary>
      {/* The entry's own handler runs first; the list then closes the menu. */}
      <ul className="menu-list" onClick={() => setOpen(false)}>
        {children}
      </ul>
    </details>
  );
}

export interface ActionMenuItemProps {
  onClick: () => void;
  disabled?: boolean;
  danger?: boolean;
  children: ReactNode;
}

export function ActionMenuItem({ onClick, disabled, danger, children }: ActionMenuItemProps) {
  return (
    <li>
      <button type="button" className={danger ? "menu-item danger" : "menu-item"} onClick={onClick} disabled={disabled}>
        {children}
      </button>
    </li>
  );
}
