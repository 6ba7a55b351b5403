// What the page tells the user about a download in progress: how much has arrived of how much,
// and how long is left, each in the user's own number and unit format.

import { SpeedMeter } from './speed.js'

// The time left is shown only once the speed has been watched this long.
export const SETTLE_MS = 3000

/**
 * Follows received bytes over time and estimates the time left from the speed of this attempt
 * (speed.js). Feed it at regular ticks (also while nothing arrives, so that a slowing download
 * shows): `received` of `total` for what is left, `own` for the bytes that arrived in this
 * attempt (received less what an earlier attempt left on disk).
 */
export class TimeLeftEstimator {
  constructor({ settleMs = SETTLE_MS, ...meter } = {}) {
    this.settleMs = settleMs
    this.meter = new SpeedMeter(meter)
    this.reset()
  }

  reset() {
    this.first = null
    this.last = null
    this.total = null
    this.meter.reset()
  }

  sample(atMs, received, total, own = received) {
    if (!Number.isFinite(atMs) || !Number.isFinite(received)) return
    this.total = Number.isFinite(total) && total > 0 ? total : null
    if (this.last === null || received < this.last.received) {
      // the first sample, or a new run that starts from less
      this.first = { at: atMs }
      this.meter.reset()
    }
    this.last = { at: atMs, received }
    this.meter.sample(atMs, Number.isFinite(own) ? Math.max(0, own) : 0)
  }

  /** Bytes per second over the meter's window, or null while unknown. */
  bytesPerSecond() {
    return this.meter.bytesPerSecond()
  }

  /** The window the speed is taken over ({bytes, ms}), or null. */
  window() {
    return this.meter.window()
  }

  /** Seconds left, or null while unknown: no total, too little watched, or nothing arriving. */
  secondsLeft() {
    if (this.total === null || this.last === null) return null
    if (this.last.at - this.first.at < this.settleMs || this.last.received <= 0) return null
    const rest = Math.max(0, this.total - this.last.received)
    if (rest === 0) return 0
    const speed = this.bytesPerSecond()
    if (!(speed > 0)) return null
    return rest / speed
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

/** The message keys of stopping a run and of its end: Pause and Cancel, the paused, cancelled and success views. */
export const RUN_TEXTS = [
  'Resume',
  'Paused',
  'Start again',
  'The installation was cancelled.',
  '%{app} is installed in %{folder}.',
  '%{app} is installed.',
  '%{app} is already installed in %{folder}.',
  '%{app} is already installed.',
  'Reinstall',
]
