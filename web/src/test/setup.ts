import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";

// A test on a busy machine may take several times as long as it does alone; the limits are there
// to end a test that hangs, not to time one that answers.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

// Unmount whatever a test rendered, so the next test starts from an empty page.
afterEach(() => cleanup());

// jsdom lays nothing out and has no scrollIntoView; the page calls it, and tests spy on it.
Element.prototype.scrollIntoView ??= () => {};
