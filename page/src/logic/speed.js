// How fast the download goes now: only bytes that arrived during this attempt count, over a
// sliding window. A resumed download reports the bytes it kept on disk as received at once; an
// average since the attempt began would count them as speed for the rest of the attempt.

// Long enough to smooth the bursts of a few parts arriving at once, short enough that a lasting
// change of speed shows within a few seconds.
export const SPEED_WINDOW_MS = 5000
// Less than this watched says nothing about the speed.
export const MIN_SPAN_MS = 1000

/**
 * Samples of the bytes received in this attempt, kept for one window: the newest ones plus the
 * last sample at or before the window's start, which anchors it.
 */
export class SpeedMeter {
  constructor({ windowMs = SPEED_WINDOW_MS, minSpanMs = MIN_SPAN_MS } = {}) {
    this.windowMs = windowMs
    this.minSpanMs = minSpanMs
    this.reset()
  }

  reset() {
    this.samples = []
  }

  /** `bytes`: received in this attempt so far. Fewer than before means a new attempt: start again. */
  sample(atMs, bytes) {
    if (!Number.isFinite(atMs) || !Number.isFinite(bytes)) return
    const last = this.samples.at(-1)
    if (last && bytes < last.bytes) this.samples = []
    else if (last && atMs <= last.at) {
      last.bytes = bytes
      return
    }
    this.samples.push({ at: atMs, bytes })
    while (this.samples.length > 2 && this.samples[1].at <= atMs - this.windowMs) this.samples.shift()
  }

  /** The bytes and milliseconds the window spans, or null while too little has been watched. */
  window() {
    if (this.samples.length < 2) return null
    const first = this.samples[0]
    const last = this.samples.at(-1)
    const ms = last.at - first.at
    if (ms < this.minSpanMs) return null
    return { bytes: last.bytes - first.bytes, ms }
  }

  /** Bytes per second over the window, or null while unknown. */
  bytesPerSecond() {
    const w = this.window()
    return w ? (w.bytes / w.ms) * 1000 : null
  }
}

/**
 * A speed as "512.00 KB/s" or "1.25 MB/s" (bytes over milliseconds), the number written the
 * locale's way ("1,25 MB/s" in German).
 */
export function speedText(downloadedBytes, elapsedMs, locale = 'en') {
  const seconds = elapsedMs / 1000
  let value = downloadedBytes / 1024 / seconds
  if (!Number.isFinite(value) || value < 0) value = 0
  let unit = 'KB/s'
  if (value > 1000) {
    value /= 1024
    unit = 'MB/s'
  }
  return `${formatTwoDecimals(value, locale)} ${unit}`
}

function formatTwoDecimals(value, locale) {
  const options = { minimumFractionDigits: 2, maximumFractionDigits: 2, useGrouping: false }
  try {
    return new Intl.NumberFormat(locale, options).format(value)
  } catch {
    return value.toFixed(2)
  }
}
