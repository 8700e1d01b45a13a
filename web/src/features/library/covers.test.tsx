import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { formatSize } from "./format";
import { coverHue, ProductCover } from "./ProductCover";

describe("formatSize", () => {
  it.each([
    [0, "0.0 MB"],
    [150_000, "0.2 MB"],
    [12_345_678, "12.3 MB"],
    [999_949_999, "999.9 MB"],
    [999_950_000, "1000.0 MB"],
    [999_999_999, "1000.0 MB"],
    [1_000_000_000, "1.00 GB"],
    [1_005_000_000, "1.01 GB"],
    [1_234_567_890, "1.23 GB"],
    [64_000_000_000, "64.00 GB"],
  ])("writes %i bytes as %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("covers", () => {
  it.each([
    ["a", 3],
    ["abc", 7],
    ["zz", 10],
    ["", 0],
    ["kavro_extra", coverHue("kavro_extra")],
  ])("coverHue of %j is %i", (slug, hue) => {
    expect(coverHue(slug)).toBe(hue);
    expect(hue).toBeGreaterThanOrEqual(0);
    expect(hue).toBeLessThanOrEqual(11);
  });

  it("gives the two products with artwork their pictures and every other a generated cover", () => {
    const shown = (slug: string, name: string) => {
      const { container, unmount } = render(<ProductCover product={{ product_slug: slug, product_name: name }} />);
      const cover = container.firstElementChild!;
      const result = {
        classes: cover.className,
        hidden: cover.getAttribute("aria-hidden"),
        images: [...container.querySelectorAll("img")].map((img) => [img.className, img.getAttribute("alt"), /\.(jpg|png|svg)$/.test(img.getAttribute("src") ?? "")]),
        mark: container.querySelector(".cover-mark")?.textContent,
      };
      unmount();
      return result;
    };
    expect(shown("kavro", "Kavro")).toEqual({ classes: "cover cover-art", hidden: "true", images: [["cover cover-art", "", true]], mark: undefined });
    expect(shown("merlox", "Merlox")).toEqual({
      classes: "cover merlox-cover",
      hidden: "true",
      images: [
        ["merlox-cover-planet", "", true],
        ["merlox-cover-wordmark", "", true],
      ],
      mark: undefined,
    });
    expect(shown("a", "x")).toEqual({ classes: "cover cover-3", hidden: "true", images: [], mark: "X" });
    expect(shown("zz", "ab12")).toEqual({ classes: "cover cover-10", hidden: "true", images: [], mark: "AB" });
    // An inherited property name is not a cover of the table.
    expect(shown("constructor", "Constructor").classes).toMatch(/^cover cover-\d+$/);
  });
});
