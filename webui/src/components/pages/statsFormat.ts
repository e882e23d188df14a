// The statistics page's figures as text: hours listened and the skip rate.

export function formatHours(seconds: number): string {
  const h = (Number(seconds) || 0) / 3600;
  return h >= 100 ? String(Math.round(h)) : h.toFixed(1);
}

/** A fraction as a whole percentage, halves going up (0.125 gives 13, 0.145 gives 15). */
export function skipRatePercent(rate: number): number {
  // Twelve significant digits undo the binary error of the product (0.145 × 100 is 14.4999…).
  return Math.round(Number(((Number(rate) || 0) * 100).toPrecision(12)));
}
