import { formatDecimal, formatMB } from "../../shared/decimal";

/** The download size under a card's title: megabytes below 1,000 MB, else gigabytes. */
export function formatSize(bytes: number): string {
  // The unit is chosen on the exact value, so 999,950,000 bytes reads 1000.0 MB.
  return bytes >= 1_000_000_000 ? `${formatDecimal(bytes, 1_000_000_000, 2)} GB` : formatMB(bytes);
}
