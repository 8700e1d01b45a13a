import { describe, expect, it } from "vitest";
import { formatMB } from "./decimal";

describe("formatMB", () => {
  it.each([
    [0, "0.0 MB"],
    [49_999, "0.0 MB"],
    [50_000, "0.1 MB"],
    [150_000, "0.2 MB"],
    [250_000, "0.3 MB"],
    [1_234_567, "1.2 MB"],
    [12_345_678, "12.3 MB"],
    [45_600_000, "45.6 MB"],
    [999_949_999, "999.9 MB"],
    [999_950_000, "1000.0 MB"],
    [2_000_000_000, "2000.0 MB"],
    [5_000_000_000, "5000.0 MB"],
    [68_719_476_736, "68719.5 MB"],
  ])("writes %i bytes as %s", (bytes, text) => {
    expect(formatMB(bytes)).toBe(text);
  });
});
