// Byte counts are shown in decimal units. Dividing in floating point and
// calling toFixed rounds on the binary value, so 150,000 bytes would read
// "0.1 MB"; the count is divided as a whole number instead, and a remainder of
// exactly one half rounds up.

/**
 * Writes `count / unit` with exactly `places` decimals, halves rounded up.
 * `unit` must be a multiple of 10^places (1,000,000 with one decimal, and so
 * on); a fractional count is first rounded to the nearest whole number.
 */
export function formatDecimal(count: number, unit: number, places: number): string {
  const scale = 10 ** places;
  const step = unit / scale;
  // A count that is not a number at all reads as zero rather than "NaN".
  const whole = Number.isFinite(count) ? Math.round(Math.abs(count)) : 0;
  let steps = Math.floor(whole / step);
  if ((whole - steps * step) * 2 >= step) steps += 1;
  const sign = count < 0 && steps > 0 ? "-" : "";
  const integer = Math.floor(steps / scale);
  if (places === 0) return `${sign}${integer}`;
  const fraction = String(steps - integer * scale).padStart(places, "0");
  return `${sign}${integer}.${fraction}`;
}

/** A byte count in megabytes with one decimal; there is deliberately no larger unit. */
export function formatMB(bytes: number): string {
  return `${formatDecimal(bytes, 1_000_000, 1)} MB`;
}
