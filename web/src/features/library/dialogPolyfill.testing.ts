// jsdom has the dialog element but not its modal methods. This gives tests the
// two the page uses: showModal opens the element, close shuts it and fires
// "close" as a browser does (also when the user presses Escape).
export function installDialogPolyfill(): void {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    if (!this.hasAttribute("open")) return;
    this.removeAttribute("open");
    this.dispatchEvent(new Event("close"));
  };
}

/** Waits for the details element's toggle event, which jsdom fires on a later task. */
export const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));
