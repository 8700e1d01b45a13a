// The signed-in session through the real app against the development backend: sign-in, the
// refresh token kept in the Secret Service across launches, a refused password.

import assert from "node:assert/strict";
import { after, describe, it } from "node:test";

import { App, tempHome } from "./lib/app.mjs";

const DEMO = { email: "demo@kavrolabs.test", password: "kavro-demo-2026" };

describe("session", () => {
  const home = tempHome();
  let app;
  after(async () => app?.close());

  it("signs in, and a relaunch restores the session from the keychain", async () => {
    app = await App.launch({ home });
    await app.waitForOutput("[ui/boot]");
    const signedIn = await app.invoke("sign_in", { email: `  ${DEMO.email} `, password: DEMO.password });
    assert.equal(signedIn.ok, true, JSON.stringify(signedIn.v));
    assert.equal(signedIn.v.email, DEMO.email);
    await app.close();

    app = await App.launch({ home, keepSignIn: true });
    const restored = await app.invoke("restore_session");
    assert.equal(restored.ok, true, JSON.stringify(restored.v));
    assert.equal(restored.v?.email, DEMO.email);
    assert.ok(!app.output.text.includes(DEMO.password));
  });

  it("refuses a wrong password with the user's message", async () => {
    const refused = await app.invoke("sign_in", { email: DEMO.email, password: "not-the-password" });
    assert.deepEqual(refused, {
      ok: false,
      v: { kind: "credentials", message: "That email and password do not match an account." },
    });
  });

  it("signs out and forgets the stored session", async () => {
    assert.deepEqual(await app.invoke("sign_out"), { ok: true, v: null });
    assert.deepEqual(await app.invoke("current_account"), { ok: true, v: null });
    await app.close();
    app = await App.launch({ home, keepSignIn: true });
    assert.deepEqual(await app.invoke("restore_session"), { ok: true, v: null });
  });
});
