import { describe, test, expect } from 'vitest'
import { readFailure, failureSentence, formatBytes, hostOf, detailsText, FAILURE_TEXTS as T } from '../../src/logic/failure.js'
import { setupI18n } from '../../src/i18n/index.js'

const english = setupI18n({ languageTag: 'en', productLocale: {} }).global.t
const german = setupI18n({ languageTag: 'de', productLocale: {} }).global.t
const options = { t: english, locale: 'en', appName: 'Tamrisk Clipway', fallbackHost: 'dl.tamrisk.example' }
const sentence = (payload, opts = options) => failureSentence(readFailure(payload), opts)
const fail = (kind, context = null, detail = null) => ({ error: true, message: 'Download failed', kind, detail, context })

describe('the sentence per failure kind', () => {
  test.each([
    ['network', null, T.network],
    ['timeout', null, T.timeout],
    ['tls', null, T.tls],
    ['tls', { host: 'cdn.example' }, T.tls],
    [
      'tls',
      { host: 'cdn.example', issuer: 'Contoso Inspection CA' },
      'The connection was intercepted by "Contoso Inspection CA". Your network may inspect secure traffic; ask your administrator to allow cdn.example, or try another network.',
    ],
    // without a host the feed's own host is named
    [
      'tls',
      { issuer: 'Contoso Inspection CA' },
      'The connection was intercepted by "Contoso Inspection CA". Your network may inspect secure traffic; ask your administrator to allow dl.tamrisk.example, or try another network.',
    ],
    ['http', { status: 503 }, 'The download server answered with an error (HTTP 503). Please press Retry later.'],
    ['http', null, T.http],
    ['http', { status: '503' }, T.http],
    ['proxy', { status: 407 }, T.proxyAuth],
    ['proxy', { status: 502 }, T.proxy],
    ['proxy', null, T.proxy],
    ['disk_full', { required_bytes: 1_234_567_890 }, 'There is not enough free space on this Mac. Free at least 1.3 GB and press Retry.'],
    ['disk_full', { required_bytes: 0 }, T.diskFull],
    ['disk_full', { required_bytes: 'lots' }, T.diskFull],
    ['disk_full', null, T.diskFull],
    ['permission', null, T.permission],
    ['checksum', null, T.damaged],
    ['size', null, T.damaged],
    ['archive', null, T.archive],
    ['signature', null, T.signature],
    ['busy', null, T.busy],
    ['app_running', null, 'Tamrisk Clipway is running. Quit it and press Retry.'],
    ['cancelled', null, T.cancelled],
    ['internal', null, T.internal],
    // unknown or missing kinds leave the native text in place
    ['meteor', null, null],
    [null, null, null],
    ['', null, null],
  ])('%s %j', (kind, context, want) => {
    expect(sentence(fail(kind, context))).toBe(want)
  })

  test('a missing or malformed payload reads as no kind', () => {
    for (const payload of [undefined, null, {}, { error: true, kind: 7 }, { error: true, kind: 'tls', context: [1] }]) {
      const failure = readFailure(payload)
      expect(failure.issuer).toBe(null)
      expect(failure.requiredBytes).toBe(null)
    }
    expect(sentence({ error: true, kind: 'tls', context: 'issuer' })).toBe(T.tls)
  })

  test('the sentence follows the language, with its placeholders filled', () => {
    const de = { ...options, t: german, locale: 'de' }
    expect(sentence(fail('disk_full', { required_bytes: 2_500_000_000 }), de)).toBe(
      'Auf diesem Mac ist nicht genug freier Speicherplatz. Geben Sie mindestens 2,5\u00a0GB frei und klicken Sie auf „Erneut versuchen“.',
    )
    expect(sentence(fail('tls', { host: 'h.example', issuer: 'X' }), de)).toContain('„X“')
    expect(sentence(fail('tls', { host: 'h.example', issuer: 'X' }), de)).toContain('h.example')
  })
})

describe('sizes', () => {
  test.each([
    [1, 'en', '0.1 kB'],
    [999, 'en', '1 kB'],
    [1000, 'en', '1 kB'],
    [150_000, 'en', '150 kB'],
    [500_000_000, 'en', '500 MB'],
    [499_100_000, 'en', '500 MB'], // rounded up: "at least"
    [12_340_000, 'en', '12.4 MB'],
    [1_000_000_000, 'en', '1 GB'],
    [1_234_567_890, 'en', '1.3 GB'],
    [2_500_000_000, 'de', '2,5\u00a0GB'], // with a no-break space, as German writes it
    [3_000_000_000_000, 'en', '3 TB'],
    [5_000_000_000_000_000, 'en', '5,000 TB'],
    [2_500_000_000, 'not a locale!', '2.5 GB'],
    [0, 'en', null],
    [-5, 'en', null],
    [Number.NaN, 'en', null],
    [Number.POSITIVE_INFINITY, 'en', null],
    [undefined, 'en', null],
  ])('%d bytes in %s -> %s', (bytes, locale, want) => {
    expect(formatBytes(bytes, locale)).toBe(want)
  })
})

test('hosts of addresses', () => {
  expect(hostOf('https://dl.tamrisk.example/clipway-for-mac/latest-mac.yml')).toBe('dl.tamrisk.example')
  expect(hostOf('https://h.example:8443/x')).toBe('h.example:8443')
  expect(hostOf('')).toBe('')
  expect(hostOf(undefined)).toBe('')
})

test('the copied details hold the raw message, the cause and the log file', () => {
  expect(detailsText({ message: 'Download failed', detail: 'ENOSPC', logPath: '/l/x.log', logLabel: 'Log file' })).toBe(
    'Download failed\nENOSPC\nLog file: /l/x.log',
  )
  expect(detailsText({ message: 'Download failed', detail: null, logPath: '', logLabel: 'Log file' })).toBe('Download failed')
})
