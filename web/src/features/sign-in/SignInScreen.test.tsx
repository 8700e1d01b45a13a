import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import type { Account } from "../../shared/types";
import { SignInScreen } from "./SignInScreen";

let bridge: FakeBridge;
afterEach(() => bridge?.remove());

const WRONG = { kind: "credentials", message: "That email and password do not match an account." };
const account: Account = { id: "u1", email: "demo@example.com", email_confirmed: true };

function fill(email: string, password: string) {
  fireEvent.change(screen.getByLabelText("Email"), { target: { value: email } });
  fireEvent.change(screen.getByLabelText("Password"), { target: { value: password } });
}
const isDisabled = (element: HTMLElement) => (element as HTMLInputElement).disabled;
const submit = () => fireEvent.submit(screen.getByRole("button", { name: /Sign/ }).closest("form")!);

describe("sign-in screen", () => {
  it("shows the native message after a wrong password, empties only the password, and keeps the notice above it", async () => {
    const answer = deferred<Account>();
    bridge = installFakeBridge({ sign_in: () => answer.promise });
    const onSignedIn = vi.fn();
    render(<SignInScreen onSignedIn={onSignedIn} notice="Your session has ended. Please sign in again." />);
    fill("demo@example.com", "wrong");
    submit();

    const button = screen.getByRole("button", { name: "Signing in…" });
    expect(isDisabled(button)).toBe(true);
    expect(isDisabled(screen.getByLabelText("Email"))).toBe(true);
    submit(); // A second Return while the first sign-in is outstanding.
    expect(bridge.callsOf("sign_in")).toEqual([{ cmd: "sign_in", args: { email: "demo@example.com", password: "wrong" } }]);

    await act(async () => answer.reject(WRONG));
    expect(screen.getByRole("alert").textContent).toBe(WRONG.message);
    expect(screen.getByLabelText<HTMLInputElement>("Password").value).toBe("");
    expect(screen.getByLabelText<HTMLInputElement>("Email").value).toBe("demo@example.com");
    expect(isDisabled(screen.getByRole("button", { name: "Sign in" }))).toBe(false);
    expect(isDisabled(screen.getByLabelText("Password"))).toBe(false);
    const status = screen.getByRole("status");
    expect(status.textContent).toBe("Your session has ended. Please sign in again.");
    expect(status.compareDocumentPosition(screen.getByRole("alert")) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(onSignedIn).not.toHaveBeenCalled();
  });

  it("clears the previous error as soon as a new attempt starts, and hands over the account on success", async () => {
    const second = deferred<Account>();
    const answers = [() => Promise.reject("Command sign_in not found"), () => second.promise];
    bridge = installFakeBridge({ sign_in: () => answers.shift()!() });
    const onSignedIn = vi.fn();
    render(<SignInScreen onSignedIn={onSignedIn} />);
    fill("demo@example.com", "pw");
    await act(async () => submit());
    expect(screen.getByRole("alert").textContent).toBe("Command sign_in not found");

    fill("demo@example.com", "right");
    submit();
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => second.resolve(account));
    expect(onSignedIn).toHaveBeenCalledWith(account);
  });

  it("shows no notice for an empty text and keeps both links working during a sign-in", () => {
    bridge = installFakeBridge({ sign_in: () => new Promise(() => undefined), open_page: () => null });
    render(<SignInScreen onSignedIn={vi.fn()} notice="" />);
    expect(screen.queryByRole("status")).toBeNull();
    fill("demo@example.com", "pw");
    submit();
    fireEvent.click(screen.getByRole("button", { name: "Create an account" }));
    fireEvent.click(screen.getByRole("button", { name: "Forgot your password?" }));
    expect(bridge.callsOf("open_page").map((c) => c.args)).toEqual([{ page: "sign-up" }, { page: "reset-password" }]);
  });
});
