// What the page tells the user about a download in progress: how much has arrived of how much,
// and how long is left, each in the user's own number and unit format.

// Speed samples are smoothed with this time constant: short enough that a lasting change of
// speed shows within a few seconds, long enough that bursts of a second or two do not make the
// time left jump about.
export const SMOOTHING_MS = 3000
// The time left is shown only once the speed has been watched this long.
export const SETTLE_MS = 3000

/**
 * Follows received bytes over time and estimates the time left. Feed it the received and total
 * bytes at regular ticks (also while nothing arrives, so that a slowing download shows).
 */
export class TimeLeftEstimator {
  constructor({ smoothingMs = SMOOTHING_MS, settleMs = SETTLE_MS } = {}) {
    this.smoothingMs = smoothingMs
    this.settleMs = settleMs
    this.reset()
  }

  reset() {
    this.first = null
    this.last = null
    this.speed = null // bytes per millisecond, smoothed
  }

  sample(atMs, received, total) {
    if (!Number.isFinite(atMs) || !Number.isFinite(received)) return
    this.total = Number.isFinite(total) && total > 0 ? total : null
    if (this.last === null || received < this.last.received) {
      // the first sample, or a new run that starts from less
      this.first = { at: atMs, received }
      this.last = { at: atMs, received }
      this.speed = null
      return
    }
    const dt = atMs - this.last.at
    if (dt <= 0) {
      this.last.received = received
      return
    }
    const instant = (received - this.last.received) / dt
    if (this.speed === null) {
      this.speed = instant
    } else {
      const weight = 1 - Math.exp(-dt / this.smoothingMs)
      this.speed += weight * (instant - this.speed)
    }
    this.last = { at: atMs, received }
  }

  /** Seconds left, or null while unknown: no total, too little watched, or nothing arriving. */
  secondsLeft() {
    if (this.total === null || this.last === null || this.speed === null) return null
    if (this.last.at - this.first.at < this.settleMs || this.last.received <= 0) return null
    const rest = Math.max(0, this.total - this.last.received)
    if (rest === 0) return 0
    if (!(this.speed > 0)) return null
    return rest / this.speed / 1000
  }
}

function format(locale, options, value) {
  try {
    return new Intl.NumberFormat(locale, options).format(value)
  } catch {
    return new Intl.NumberFormat('en', options).format(value)
  }
}

const BYTE_UNITS = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte']

/** The unit (powers of 1000, as the Mac counts) a byte count reads best in. */
export function byteUnit(bytes) {
  let unit = 0
  let value = Math.max(0, bytes)
  while (value >= 1000 && unit < BYTE_UNITS.length - 1) {
    value /= 1000
    unit++
  }
  return unit
}

/** A byte count in a given unit: one decimal below 10, whole numbers above; never rounded up. */
export function formatAmount(bytes, locale = 'en', unit = byteUnit(bytes)) {
  const value = Math.max(0, bytes) / 1000 ** unit
  const digits = unit > 0 && value < 10 ? 1 : 0
  const step = 10 ** digits
  const shown = Math.floor(value * step + 1e-9) / step
  return format(locale, { style: 'unit', unit: BYTE_UNITS[unit], unitDisplay: 'short', maximumFractionDigits: digits }, shown)
}

/** Received and total in the total's unit, so both read alike ("68 MB", "150 MB"). */
export function formatAmounts(received, total, locale = 'en') {
  const unit = byteUnit(total)
  return { received: formatAmount(Math.min(received, total), locale, unit), total: formatAmount(total, locale, unit) }
}

/**
 * A duration as people say it: seconds in fives under a minute, whole minutes under an hour,
 * then hours and minutes; each rounded to the nearest step, since the text says "about".
 */
export function formatDuration(seconds, locale = 'en') {
  const long = (unit, value) => format(locale, { style: 'unit', unit, unitDisplay: 'long', maximumFractionDigits: 0 }, value)
  if (seconds < 57.5) return long('second', Math.max(5, Math.round(seconds / 5) * 5))
  const minutes = Math.max(1, Math.round(seconds / 60))
  if (minutes < 60) return long('minute', minutes)
  const hours = Math.floor(minutes / 60)
  const rest = minutes % 60
  return rest === 0 ? long('hour', hours) : `${long('hour', hours)} ${long('minute', rest)}`
}

/** A percentage in the locale's format ("45 %", "45%", "%45"). */
export function formatPercent(percent, locale = 'en') {
  const value = Math.min(100, Math.max(0, percent || 0)) / 100
  return format(locale, { style: 'percent', maximumFractionDigits: 0 }, value)
}

/** The message keys of the progress views: the download's texts and the slides' Pause and Play. */
export const PROGRESS_TEXTS = ['%{received} of %{total}', 'about %{time} left', 'Waiting for %{host}…', 'Pause', 'Play']
