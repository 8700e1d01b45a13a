import { describe, expect, it } from "vitest";
import { initialsOf } from "./initialsOf";

describe("initialsOf", () => {
  it.each([
    ["a three-word name", { full_name: "alpha beta gamma", email: "x@y.z" }, "AB"],
    ["a hyphenated name", { full_name: "alpha-beta", email: "x@y.z" }, "AB"],
    ["a name with surrounding spaces", { full_name: "  dana  ", email: "x@y.z" }, "D"],
    ["no name, a dotted local part", { full_name: null, email: "ada.lovelace@example.com" }, "AL"],
    ["no name, a one-word local part", { full_name: null, email: "ada@example.com" }, "AE"],
    ["a name of spaces only falls back to the email", { full_name: "   ", email: "sam_lee@x.io" }, "SL"],
    ["separators only", { full_name: "-._@", email: "" }, "?"],
    ["an empty profile", { email: "", full_name: null }, "?"],
    ["no profile", null, "?"],
    ["a non-ASCII first letter", { full_name: "élodie ünal", email: "" }, "ÉÜ"],
  ])("%s", (_case, profile, expected) => {
    expect(initialsOf(profile)).toBe(expected);
  });
});
