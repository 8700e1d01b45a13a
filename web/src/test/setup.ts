import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

// Unmount whatever a test rendered, so the next test starts from an empty page.
afterEach(() => cleanup());

// jsdom lays nothing out and has no scrollIntoView; the page calls it, and tests spy on it.
Element.prototype.scrollIntoView ??= () => {};
