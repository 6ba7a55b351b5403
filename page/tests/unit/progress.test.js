import { describe, test, expect } from 'vitest'
import { TimeLeftEstimator, formatAmount, formatAmounts, formatDuration, formatPercent } from '../../src/logic/progress.js'
import { SpeedMeter } from '../../src/logic/speed.js'

const MB = 1_000_000

/**
 * A scripted download: bytes per second for each second of the run. Returns, per second, what
 * the estimator says and what is really left at that moment.
 */
function run(total, speedAt) {
  const estimator = new TimeLeftEstimator()
  const seconds = []
  let received = 0
  for (let s = 0; received < total; s++) seconds.push((received = Math.min(total, received + speedAt(s))))
  const rows = []
  received = 0
  estimator.sample(0, 0, total)
  seconds.forEach((bytes, i) => {
    estimator.sample((i + 1) * 1000, bytes, total)
    rows.push({ at: i + 1, share: bytes / total, estimate: estimator.secondsLeft(), truth: seconds.length - (i + 1) })
  })
  return rows
}

const errorOf = (row) => Math.abs(row.estimate - row.truth) / row.truth

describe('time left', () => {
  test('is unknown for the first seconds, without a total, and with nothing received', () => {
    const e = new TimeLeftEstimator()
    e.sample(0, 0, 100 * MB)
    e.sample(1000, MB, 100 * MB)
    expect(e.secondsLeft()).toBeNull()
    e.sample(3000, 3 * MB, 100 * MB)
    expect(e.secondsLeft()).toBeCloseTo(97, 0)
    const none = new TimeLeftEstimator()
    for (let s = 0; s <= 5; s++) none.sample(s * 1000, s * MB, 0)
    expect(none.secondsLeft()).toBeNull()
    const stuck = new TimeLeftEstimator()
    for (let s = 0; s <= 5; s++) stuck.sample(s * 1000, 0, 100 * MB)
    expect(stuck.secondsLeft()).toBeNull()
  })

  test('stays within 20 % of the truth after the first 10 % through bursts of speed', () => {
    // 150 MB arriving in uneven bursts: 3 MB, 1 MB, 3 MB, 1 MB ... each second
    const rows = run(150 * MB, (s) => (s % 2 === 0 ? 3 : 1) * MB).filter((r) => r.share >= 0.1 && r.truth >= 10)
    expect(rows.length).toBeGreaterThan(40)
    for (const row of rows) expect(errorOf(row), `at ${row.at} s`).toBeLessThanOrEqual(0.2)
  })

  test('follows a lasting change of speed within a few seconds and stays within 20 % after it', () => {
    // 2 MB/s, then at 40 % the line slows to 1 MB/s; later it recovers to 3 MB/s. Without
    // foresight the honest answer is what is left at the speed of the moment.
    const total = 300 * MB
    const speedAt = (s) => (s < 60 ? 2 * MB : s < 150 ? MB : 3 * MB)
    const rows = run(total, speedAt)
    const settling = (row) => [60, 150].some((change) => row.at > change && row.at <= change + 5)
    const checked = rows.filter((row) => row.share >= 0.1 && row.truth >= 10 && !settling(row))
    expect(checked.length).toBeGreaterThan(100)
    for (const row of checked) {
      const honest = (total - row.share * total) / speedAt(row.at - 1)
      expect(Math.abs(row.estimate - honest) / honest, `at ${row.at} s`).toBeLessThanOrEqual(0.2)
    }
    // while it settles the estimate moves towards the new speed and is never hidden or negative
    for (const row of rows.filter((r) => r.at >= 3)) expect(row.estimate).toBeGreaterThanOrEqual(0)
  })

  test('a stall makes the time left grow; a new run (fewer bytes) starts the estimate again', () => {
    const e = new TimeLeftEstimator()
    for (let s = 0; s <= 5; s++) e.sample(s * 1000, s * MB, 100 * MB)
    const flowing = e.secondsLeft()
    for (let s = 6; s <= 9; s++) e.sample(s * 1000, 5 * MB, 100 * MB)
    expect(e.secondsLeft()).toBeGreaterThan(flowing * 2)
    e.sample(10_000, 0, 100 * MB)
    expect(e.secondsLeft()).toBeNull()
  })
})

describe('amounts, durations and percentages in the user’s format', () => {
  test.each([
    ['en', 68_400_000, 150_000_000, '68 MB', '150 MB'],
    ['en', 999_999, 4_200_000, '0.9 MB', '4.2 MB'],
    ['en', 2_000_000_000, 1_500_000_000, '1.5 GB', '1.5 GB'],
    ['de', 6_800_000, 9_500_000, '6,8 MB', '9,5 MB'],
    ['fr', 6_800_000, 9_500_000, '6,8\u202fMo', '9,5\u202fMo'],
  ])('%s: %i of %i -> %s of %s', (locale, received, total, r, t) => {
    expect(formatAmounts(received, total, locale)).toEqual({ received: r, total: t })
  })

  test('an amount is never rounded up', () => {
    expect(formatAmount(149_999_999, 'en')).toBe('149 MB')
    expect(formatAmount(512, 'en')).toBe('512 byte')
  })

  test.each([
    ['en', 3, '5 seconds'],
    ['en', 43, '45 seconds'],
    ['en', 58, '1 minute'],
    ['en', 89, '1 minute'],
    ['en', 91, '2 minutes'],
    ['en', 3600, '1 hour'],
    ['en', 5000, '1 hour 23 minutes'],
    ['de', 90, '2 Minuten'],
    ['ja', 90, '2 分'],
  ])('%s: %f s -> %s', (locale, seconds, text) => {
    expect(formatDuration(seconds, locale)).toBe(text)
  })

  test.each([
    ['en', 45.4, '45%'],
    ['de', 45.4, '45\u00a0%'],
    ['tr', 45.4, '%45'],
    ['en', 140, '100%'],
    ['en', null, '0%'],
  ])('%s: %s -> %s', (locale, value, text) => {
    expect(formatPercent(value, locale)).toBe(text)
  })
})

describe('the speed of this attempt', () => {
  const MiB = 1024 * 1024
  test('is taken over the last five seconds, not since the start', () => {
    const meter = new SpeedMeter()
    // 4 MiB/s for 10 s, then 1 MiB/s
    let bytes = 0
    for (let s = 0; s <= 20; s++) {
      meter.sample(s * 1000, bytes)
      bytes += s < 10 ? 4 * MiB : MiB
    }
    expect(meter.bytesPerSecond()).toBe(MiB)
    expect(meter.window()).toEqual({ bytes: 5 * MiB, ms: 5000 })
  })

  test('is unknown for less than a second watched, and zero through a stall', () => {
    const meter = new SpeedMeter()
    meter.sample(0, 0)
    expect(meter.bytesPerSecond()).toBeNull()
    meter.sample(999, MiB)
    expect(meter.bytesPerSecond()).toBeNull()
    meter.sample(1000, MiB)
    expect(meter.bytesPerSecond()).toBe(MiB)
    for (let s = 2; s <= 7; s++) meter.sample(s * 1000, MiB)
    expect(meter.bytesPerSecond()).toBe(0)
  })

  test('fewer bytes than before is a new attempt: what came before is forgotten', () => {
    const meter = new SpeedMeter()
    for (let s = 0; s <= 5; s++) meter.sample(s * 1000, s * 10 * MiB)
    meter.sample(6000, 0)
    expect(meter.bytesPerSecond()).toBeNull()
    meter.sample(7000, MiB)
    expect(meter.bytesPerSecond()).toBe(MiB)
  })

  test('time left follows the same speed, counting kept bytes as done but not as speed', () => {
    const e = new TimeLeftEstimator()
    // 60 MB were on disk; 1 MB/s of them arrives now
    for (let s = 0; s <= 5; s++) e.sample(s * 1000, 60 * MB + s * MB, 100 * MB, s * MB)
    expect(e.bytesPerSecond()).toBe(MB)
    expect(e.secondsLeft()).toBeCloseTo(35, 5)
  })
})
