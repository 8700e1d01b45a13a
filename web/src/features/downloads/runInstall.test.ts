import { describe, expect, it } from "vitest";
import type { FactoryPreparation, Product } from "../../shared/types";
import { productRecord, stagedRecord } from "../../test/records";
import { FACTORY_NOT_RETURNED, runInstall, type InstallOps } from "./runInstall";

const product = (slug: string, kind = "instrument"): Product => productRecord(slug, kind, slug.toUpperCase());
const staged = stagedRecord;

const PLUGIN_SHA = "a".repeat(64);
const FACTORY_SHA = "f".repeat(64);

// Records every operation in the order the pipeline asks for it.
function recorder(factory: unknown) {
  const steps: string[] = [];
  const ops: InstallOps = {
    downloadPlugin: async (slug) => {
      steps.push(`download ${slug}`);
      return staged(slug, PLUGIN_SHA);
    },
    downloadFactory: async (slug, reuse) => {
      steps.push(`factory ${slug} reuse=${reuse}`);
      return factory as FactoryPreparation | null;
    },
    install: async (slug, kind, sha256) => {
      steps.push(`install ${slug} ${kind} ${sha256.slice(0, 1)}`);
    },
    phase: (stage, component) => steps.push(`${stage} ${component}`),
    installed: () => steps.push("counted"),
  };
  return { steps, ops };
}

const current = { status: "current", product_slug: "merlox_factory", version: "2.0.0" };
const stagedFactory = { status: "staged", installer: staged("merlox_factory", FACTORY_SHA) };

describe("runInstall", () => {
  it("downloads, then installs a product without a factory library", async () => {
    const { steps, ops } = recorder(null);
    await runInstall(product("kavro", "expansion"), true, ops);
    expect(steps).toEqual([
      "download kavro",
      "verifying plugin",
      "installing plugin",
      "install kavro expansion a",
      "counted",
    ]);
  });

  it("finishes both downloads before installing, and puts the factory library in first", async () => {
    const { steps, ops } = recorder(stagedFactory);
    await runInstall(product("merlox"), true, ops);
    expect(steps).toEqual([
      "download merlox",
      "verifying plugin",
      "downloading factory_library",
      "factory merlox reuse=true",
      "verifying factory_library",
      "installing factory_library",
      "install merlox_factory sample_library f",
      "counted",
      "installing plugin",
      "install merlox instrument a",
      "counted",
    ]);
  });

  it("skips a current factory library", async () => {
    const { steps, ops } = recorder(current);
    await runInstall(product("merlox"), true, ops);
    expect(steps.slice(3)).toEqual(["factory merlox reuse=true", "installing plugin", "install merlox instrument a", "counted"]);
  });

  it("only downloads and verifies when not installing", async () => {
    const { steps, ops } = recorder(stagedFactory);
    await runInstall(product("merlox"), false, ops);
    expect(steps).toEqual([
      "download merlox",
      "verifying plugin",
      "downloading factory_library",
      "factory merlox reuse=false",
      "verifying factory_library",
    ]);
  });

  it.each([
    ["no answer", null, true],
    ["a current library while only downloading", current, false],
    ["a current library without a version", { ...current, version: "" }, true],
    ["a current answer for another product", { ...current, product_slug: "merlox" }, true],
    ["a staged installer for another product", { status: "staged", installer: staged("merlox", FACTORY_SHA) }, true],
    ["a staged answer without an installer", { status: "staged" }, true],
    ["an unknown status", { status: "later" }, true],
  ])("refuses %s from the factory download and installs nothing", async (_case, answer, install) => {
    const { steps, ops } = recorder(answer);
    await expect(runInstall(product("merlox"), install, ops)).rejects.toEqual({
      kind: "internal",
      message: FACTORY_NOT_RETURNED,
    });
    expect(steps.filter((step) => step.startsWith("install"))).toEqual([]);
  });
});
