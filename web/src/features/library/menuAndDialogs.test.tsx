import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { ActionMenu, ActionMenuItem } from "./ActionMenu";
import { installDialogPolyfill, nextTask } from "./dialogPolyfill.testing";
import { InstallationDetailsDialog, ReleaseNotesDialog } from "./dialogs";

beforeAll(installDialogPolyfill);

function Menu({ attention = false, onDelete = () => undefined }: { attention?: boolean; onDelete?: () => void }) {
  return (
    <>
      <button type="button">Elsewhere</button>
      <ActionMenu label="More actions for Kavro" attention={attention}>
        <ActionMenuItem onClick={() => undefined}>Installation details</ActionMenuItem>
        <ActionMenuItem onClick={onDelete} danger>
          Uninstall
        </ActionMenuItem>
        <ActionMenuItem onClick={onDelete} disabled>
          Release notes
        </ActionMenuItem>
      </ActionMenu>
    </>
  );
}

const details = () => document.querySelector("details")!;
const summary = () => document.querySelector("summary")!;
async function toggle(action: () => void) {
  await act(async () => {
    action();
    await nextTask();
  });
}

describe("ActionMenu", () => {
  it("names its button by the label, and shows the attention dot hidden from assistive technology", () => {
    const { rerender } = render(<Menu />);
    expect(summary().getAttribute("aria-label")).toBe("More actions for Kavro");
    expect(summary().getAttribute("title")).toBe("More actions for Kavro");
    expect(summary().children).toHaveLength(1);
    rerender(<Menu attention />);
    const dot = summary().querySelector(".menu-attention");
    expect(dot?.getAttribute("aria-hidden")).toBe("true");
    expect(dot?.textContent).toBe("");
  });

  it("closes on a press outside, on Escape anywhere, and on its own button, but not on a press inside", async () => {
    render(<Menu />);
    await toggle(() => fireEvent.click(summary()));
    expect(details().open).toBe(true);
    await toggle(() => fireEvent.pointerDown(document.querySelector(".menu-list")!));
    expect(details().open).toBe(true);
    await toggle(() => fireEvent.pointerDown(screen.getByRole("button", { name: "Elsewhere" })));
    expect(details().open).toBe(false);

    await toggle(() => fireEvent.click(summary()));
    await toggle(() => fireEvent.keyDown(screen.getByRole("button", { name: "Elsewhere" }), { key: "Escape" }));
    expect(details().open).toBe(false);

    await toggle(() => fireEvent.click(summary()));
    await toggle(() => {
      fireEvent.pointerDown(summary());
      fireEvent.click(summary());
    });
    expect(details().open).toBe(false);
  });

  it("runs a chosen entry and then closes; a disabled entry runs nothing", async () => {
    const onDelete = vi.fn();
    render(<Menu onDelete={onDelete} />);
    await toggle(() => fireEvent.click(summary()));
    const uninstall = screen.getByRole("button", { name: "Uninstall" });
    expect(uninstall.className).toBe("menu-item danger");
    await toggle(() => fireEvent.click(uninstall));
    expect(onDelete).toHaveBeenCalledTimes(1);
    expect(details().open).toBe(false);
    const notes = screen.getByRole<HTMLButtonElement>("button", { name: "Release notes", hidden: true });
    expect(notes.disabled).toBe(true);
    fireEvent.click(notes);
    expect(onDelete).toHaveBeenCalledTimes(1);
  });
});

const kavro = { product_name: "Kavro", release_notes_md: "## 1.2.0\n\n- **Faster**  start-up\n<b>not bold</b>" };

function Owner({ initiallyOpen }: { initiallyOpen: boolean }) {
  const [open, setOpen] = useState(initiallyOpen);
  const [closes, setCloses] = useState(0);
  const onClose = () => {
    setCloses((n) => n + 1);
    setOpen(false);
  };
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Open
      </button>
      <output>{closes}</output>
      <ReleaseNotesDialog product={kavro} version="1.2.0" open={open} onClose={onClose} />
    </>
  );
}

describe("the dialogs", () => {
  it("show release notes as plain text, and close by the button or by Escape", async () => {
    render(<Owner initiallyOpen />);
    const dialog = document.querySelector("dialog")!;
    expect(dialog.open).toBe(true);
    expect(dialog.hasAttribute("aria-labelledby")).toBe(false);
    expect(dialog.querySelector("h3")?.textContent).toBe("Kavro v1.2.0");
    expect(dialog.querySelector(".notes-body")?.textContent).toBe(kavro.release_notes_md);
    expect(dialog.querySelector("b")).toBeNull();

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Close" })));
    expect(dialog.open).toBe(false);
    // The owner hears of it twice (the button, then the element's close event) and only clears its flag.
    expect(screen.getByRole("status").textContent).toBe("2");

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open" })));
    expect(dialog.open).toBe(true);
    await act(async () => dialog.close()); // what Escape does
    expect(dialog.open).toBe(false);
    expect(screen.getByRole("status").textContent).toBe("3");
  });

  it("shows nothing and calls nothing when mounted closed; an empty note gives an empty body", () => {
    const onClose = vi.fn();
    render(<ReleaseNotesDialog product={{ product_name: "X", release_notes_md: null }} version="1.0.0" open={false} onClose={onClose} />);
    const dialog = document.querySelector("dialog")!;
    expect(dialog.open).toBe(false);
    expect(dialog.querySelector(".notes-body")?.textContent).toBe("");
    expect(onClose).not.toHaveBeenCalled();
  });

  it("names the installation dialog by its heading", () => {
    render(
      <InstallationDetailsDialog name="Kavro" open onClose={() => undefined}>
        <p>first</p>
        <p>second</p>
      </InstallationDetailsDialog>,
    );
    const dialog = screen.getByRole("dialog", { name: "Kavro · Installation details" });
    expect(dialog.className).toBe("notes-dialog installation-dialog");
    expect([...dialog.querySelector(".installation-details")!.children].map((p) => p.textContent)).toEqual(["first", "second"]);
  });
});
