import { describe, expect, it } from "vitest";

// The page is layered: shared code, then features, then the app. A feature may
// use shared code but never another feature or the app; shared code uses
// neither. This reads every source file's imports and holds them to that.
const sources = import.meta.glob(["./**/*.{ts,tsx}", "!./**/*.test.{ts,tsx}", "!./test/**"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

function layerOf(path: string): { layer: "shared" | "feature" | "app" | "entry"; feature?: string } {
  const parts = path.replace(/^\.\//, "").split("/");
  if (parts[0] === "shared") return { layer: "shared" };
  if (parts[0] === "features") return { layer: "feature", feature: parts[1] };
  if (parts[0] === "app") return { layer: "app" };
  return { layer: "entry" };
}

function resolve(from: string, specifier: string): string {
  const base = from.split("/").slice(0, -1);
  for (const part of specifier.split("/")) {
    if (part === "..") base.pop();
    else if (part !== ".") base.push(part);
  }
  return base.join("/");
}

describe("import layering", () => {
  it("finds the page's sources", () => {
    expect(Object.keys(sources).length).toBeGreaterThan(10);
  });

  it("keeps shared code and each feature to its own layer", () => {
    const wrong: string[] = [];
    for (const [path, text] of Object.entries(sources)) {
      const from = layerOf(path);
      for (const match of text.matchAll(/(?:from|import)\s*\(?\s*["'](\.[^"']+)["']/g)) {
        const target = layerOf(resolve(path, match[1]));
        const allowed =
          from.layer === "entry" ||
          from.layer === "app" ||
          target.layer === "shared" ||
          (from.layer === "feature" && target.layer === "feature" && target.feature === from.feature);
        if (!allowed) wrong.push(`${path} imports ${match[1]}`);
      }
    }
    expect(wrong).toEqual([]);
  });
});
