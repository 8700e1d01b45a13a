import { useState, type FormEvent } from "react";
import { hubApi, toHubError } from "../../shared/hubApi";
import type { Account, HubError } from "../../shared/types";
import { useBusy } from "../../shared/useBusy";

export interface SignInScreenProps {
  onSignedIn: (account: Account) => void;
  notice?: string | null;
}

export function SignInScreen({ onSignedIn, notice }: SignInScreenProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<HubError | null>(null);
  const [signingIn, whileSigningIn] = useBusy();

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    await whileSigningIn(async () => {
      setError(null);
      try {
        const account = await hubApi.signIn(email, password);
        onSignedIn(account);
      } catch (reason) {
        setError(toHubError(reason));
        setPassword("");
      }
    });
  }

  return (
    <div className="centred stack">
      <div>
        <h1 className="title">Sign in</h1>
        <p className="subtitle">
          Use the same account you have on kavrolabs.com. Everything you own appears here.
        </p>
      </div>
      {notice ? (
        <p className="notice notice-info" role="status">
          {notice}
        </p>
      ) : null}
      {error ? (
        <p className="notice notice-error" role="alert">
          {error.message}
        </p>
      ) : null}
      <form className="stack" onSubmit={submit}>
        <div className="field">
          <label htmlFor="email">Email</label>
          <input
            id="email"
            type="email"
            autoComplete="username"
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            required
            disabled={signingIn}
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </div>
        <div className="field">
          <label htmlFor="password">Password</label>
          <input
            id="password"
            type="password"
            autoComplete="current-password"
            required
            disabled={signingIn}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </div>
        <button type="submit" className="primary" disabled={signingIn}>
          {signingIn ? "Signing in…" : "Sign in"}
        </button>
      </form>
      <div className="row">
        <button type="button" className="linkish" onClick={() => void hubApi.openPage("sign-up")}>
          Create an account
        </button>
        <span className="sep">·</span>
        <button type="button" className="linkish" onClick={() => void hubApi.openPage("reset-password")}>
          Forgot your password?
        </button>
      </div>
      <p className="footnote">
        Your password is never stored on this computer. Staying signed in uses the system keychain.
      </p>
    </div>
  );
}
