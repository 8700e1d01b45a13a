import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { deferred } from "../test/fakeBridge";
import { useBusy } from "./useBusy";

describe("useBusy", () => {
  it("runs one action at a time, passes its failure on, and is free again afterwards", async () => {
    const { result } = renderHook(() => useBusy());
    const first = deferred<string>();
    const second = vi.fn(async () => "second");
    let running!: Promise<string | undefined>;
    let ignored!: Promise<string | undefined>;
    act(() => {
      running = result.current[1](() => first.promise);
      // Pressed again in the same instant, before any redraw.
      ignored = result.current[1](second);
    });
    expect(result.current[0]).toBe(true);
    await expect(ignored).resolves.toBeUndefined();
    expect(second).not.toHaveBeenCalled();

    const failed = expect(running).rejects.toThrow("refused");
    await act(async () => first.reject(new Error("refused")));
    await failed;
    expect(result.current[0]).toBe(false);
    await act(async () => expect(await result.current[1](second)).toBe("second"));
  });
});
