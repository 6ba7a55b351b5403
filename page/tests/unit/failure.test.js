import { describe, test, expect } from 'vitest'
import { readFailure, failureSentence, formatBytes, hostOf, detailsText, manualDownloadAddress, webAddress } from '../../src/logic/failure.js'
import { setupI18n } from '../../src/i18n/index.js'

const english = setupI18n({ languageTag: 'en', productLocale: {} }).global.t
const german = setupI18n({ languageTag: 'de', productLocale: {} }).global.t
const options = { t: english, locale: 'en', appName: 'Tamrisk Clipway', fallbackHost: 'dl.tamrisk.example' }
const sentence = (payload, opts = options) => failureSentence(readFailure(payload), opts)
const fail = (kind, context = null, detail = null) => ({ error: true, message: 'Download failed', kind, detail, context })

// The headline a user reads first, by kind and cause, written out in full: what happened, naming
// the file and the host where the payload gives them, then what to do.
const CONNECT = 'Check your internet connection and press Retry.'
const DATE = "Check this Mac's date and time or try another network, then press Retry."
const SUPPORT = 'Please contact support.'
const FEED = 'https://dl.tamrisk.example/clipway-for-mac/latest-mac.yml'
const ARCHIVE = 'https://dl.tamrisk.example/clipway-for-mac/Tamrisk%20Clipway-1.4.0.zip'

describe('the headline per failure kind and cause', () => {
  test.each([
    // no connection: the host named; a name that does not resolve says so
    ['network', null, null, 'Could not connect to the download server. Check your internet connection and press Retry.'],
    ['network', { host: 'dl.tamrisk.example' }, 'Connection refused: ' + ARCHIVE, `Could not connect to dl.tamrisk.example. ${CONNECT}`],
    ['network', { host: 'dl.tamrisk.example' }, 'Could not resolve host: dl.tamrisk.example: ' + FEED, `The server name dl.tamrisk.example could not be found. ${CONNECT}`],
    ['network', null, 'Connection reset by peer: ' + ARCHIVE, `Could not connect to dl.tamrisk.example. ${CONNECT}`],
    // a stall: no data from this host
    ['timeout', { host: 'dl2.tamrisk.example' }, 'no data for 120 s', `No data arrived from dl2.tamrisk.example for too long. ${CONNECT}`],
    ['timeout', null, null, 'The download server did not answer in time. Check your internet connection and press Retry.'],
    // TLS: an expired certificate, an intercepting issuer, or just the host
    ['tls', null, null, `A secure connection to the download server could not be established. ${DATE}`],
    ['tls', { host: 'cdn.example' }, 'SSL: no alternative certificate subject name matches', `A secure connection to cdn.example could not be established. ${DATE}`],
    [
      'tls',
      { host: 'cdn.example' },
      'SSL certificate problem: certificate has expired: ' + ARCHIVE,
      `The security certificate of cdn.example has expired, so no secure connection was made. ${DATE}`,
    ],
    [
      'tls',
      { host: 'cdn.example', issuer: 'Contoso Inspection CA' },
      'SSL certificate problem: self-signed certificate in certificate chain',
      'The connection was intercepted by "Contoso Inspection CA". Your network may inspect secure traffic; ask your administrator to allow cdn.example, or try another network.',
    ],
    // without a host the feed's own host is named
    [
      'tls',
      { issuer: 'Contoso Inspection CA' },
      null,
      'The connection was intercepted by "Contoso Inspection CA". Your network may inspect secure traffic; ask your administrator to allow dl.tamrisk.example, or try another network.',
    ],
    // a 404 names the file and the server, and never says "later"
    [
      'http',
      { host: 'dl.tamrisk.example', status: 404 },
      'HTTP status 404: ' + ARCHIVE,
      `The server dl.tamrisk.example answered 404 for Tamrisk Clipway-1.4.0.zip: the file is missing on the server. ${SUPPORT}`,
    ],
    [
      'http',
      { host: 'config.tamrisk.example', status: 404 },
      'HTTP status 404: https://config.tamrisk.example/video/halcyra/tamrisk/latest-mac.yml?t=9',
      `The server config.tamrisk.example answered 404 for latest-mac.yml: the file is missing on the server. ${SUPPORT}`,
    ],
    ['http', { status: 404 }, null, `The download server answered 404: a file is missing on the server. ${SUPPORT}`],
    ['http', { status: 503 }, 'HTTP status 503: ' + ARCHIVE, 'The download server answered with an error (HTTP 503). Please press Retry later.'],
    ['http', null, null, 'The download server answered with an error. Please press Retry later.'],
    ['http', { status: '503' }, null, 'The download server answered with an error. Please press Retry later.'],
    // the proxy: refused, or asking for a password
    ['proxy', { host: 'proxy.corp:3128', status: 407 }, null, 'The proxy asks for a password. Check the proxy settings of this Mac, then press Retry.'],
    [
      'proxy',
      { host: 'proxy.corp:3128', status: 502 },
      'proxy answered 502: ' + ARCHIVE,
      'The proxy proxy.corp:3128 refused the connection. Check the proxy settings of this Mac, then press Retry.',
    ],
    ['proxy', null, null, 'The proxy server refused the connection. Check the proxy settings of this Mac, then press Retry.'],
    ['disk_full', { required_bytes: 1_234_567_890 }, null, 'There is not enough free space on this Mac. Free at least 1.3 GB and press Retry.'],
    ['disk_full', { required_bytes: 0 }, null, 'There is not enough free space on this Mac. Free some space and press Retry.'],
    ['disk_full', { required_bytes: 'lots' }, null, 'There is not enough free space on this Mac. Free some space and press Retry.'],
    ['permission', null, null, 'The installer is not allowed to write to the installation folder. Check its permissions and press Retry.'],
    // a checksum failure names the file and the host that served it
    [
      'checksum',
      { host: 'dl2.tamrisk.example', url: 'https://dl2.tamrisk.example/clipway-for-mac/core.zip' },
      'core: 0cc175b9c0f1b6a831c399e269772661 != 92eb5ffee6ae2fec3ad71c777531578f',
      'The file core.zip from dl2.tamrisk.example arrived damaged: its checksum does not match. Press Retry to download it again.',
    ],
    [
      'checksum',
      { host: 'dl2.tamrisk.example', file: 'Tamrisk Clipway.zip' },
      null,
      'The file Tamrisk Clipway.zip from dl2.tamrisk.example arrived damaged: its checksum does not match. Press Retry to download it again.',
    ],
    ['checksum', null, 'core: 0cc1 != 92eb', 'The download arrived damaged or incomplete. Press Retry to download it again.'],
    ['size', null, null, 'The download arrived damaged or incomplete. Press Retry to download it again.'],
    ['archive', null, null, 'The downloaded package could not be unpacked. Press Retry to download it again.'],
    [
      'signature',
      null,
      null,
      'The download could not be verified as coming from its maker, so it was not installed. Press Retry; if this happens again, try another network.',
    ],
    ['busy', null, null, 'Another installation is running. Wait for it to finish, then press Retry.'],
    ['app_running', null, null, 'Tamrisk Clipway is running. Quit it and press Retry.'],
    ['cancelled', null, null, 'The installation was cancelled. Press Retry to start again.'],
    ['internal', null, null, 'Something unexpected went wrong. Press Retry; if it happens again, contact support with the details below.'],
    // unknown or missing kinds leave the native text in place
    ['meteor', null, null, null],
    [null, null, null, null],
    ['', null, null, null],
  ])('%s %j %s', (kind, context, detail, want) => {
    expect(sentence(fail(kind, context, detail))).toBe(want)
  })

  test('"Failed to parse yml" is about the feed only when the feed itself did not parse', () => {
    const parse = (kind, context, detail) => sentence({ error: true, message: 'Failed to parse yml', kind, detail, context })
    expect(parse('internal', null, 'yaml-cpp: bad indentation of a mapping entry at line 3')).toBe(
      'The list of files to install could not be read. Press Retry; if it happens again, contact support with the details below.',
    )
    // a feed whose content is not valid has a kind of its own, whatever the message
    expect(parse('feed', null, 'duplicate key "size" at line 4, column 5: ' + FEED)).toBe(
      'The list of files to install could not be read. Press Retry; if it happens again, contact support with the details below.',
    )
    expect(sentence(fail('feed', null, null))).toBe(
      'The list of files to install could not be read. Press Retry; if it happens again, contact support with the details below.',
    )
    // the same message over a feed that could not be fetched names what happened instead
    expect(parse('http', { host: 'config.tamrisk.example', status: 404 }, 'HTTP status 404: ' + FEED)).toBe(
      `The server config.tamrisk.example answered 404 for latest-mac.yml: the file is missing on the server. ${SUPPORT}`,
    )
    expect(parse('timeout', { host: 'config.tamrisk.example' }, null)).toBe(`No data arrived from config.tamrisk.example for too long. ${CONNECT}`)
    expect(parse('proxy', { host: 'proxy.corp:3128' }, null)).toBe(
      'The proxy proxy.corp:3128 refused the connection. Check the proxy settings of this Mac, then press Retry.',
    )
  })

  test('a 404 in every language names the file and never says "later"', () => {
    const payload = fail('http', { host: 'dl.tamrisk.example', status: 404 }, 'HTTP status 404: ' + ARCHIVE)
    const later = { de: 'später', fr: 'plus tard', es: 'más tarde', ja: '後で' }
    for (const [code, word] of Object.entries(later)) {
      const t = setupI18n({ languageTag: code, productLocale: {} }).global.t
      const text = sentence(payload, { ...options, t, locale: code })
      expect(text, code).toContain('Tamrisk Clipway-1.4.0.zip')
      expect(text, code).toContain('dl.tamrisk.example')
      expect(text, code).not.toContain(word)
    }
  })

  test('a missing or malformed payload reads as no kind', () => {
    for (const payload of [undefined, null, {}, { error: true, kind: 7 }, { error: true, kind: 'tls', context: [1] }]) {
      const failure = readFailure(payload)
      expect(failure.issuer).toBe(null)
      expect(failure.requiredBytes).toBe(null)
    }
    expect(sentence({ error: true, kind: 'tls', context: 'issuer' })).toBe(
      `A secure connection to the download server could not be established. ${DATE}`,
    )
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

describe('the manual download', () => {
  const payload = (context) => readFailure({ error: true, message: 'Download failed', kind: 'http', detail: null, context })
  test.each([
    // the archive's address from the failure comes first, then init's, then the product's support page
    [{ app_url: ARCHIVE }, 'https://dl.example/other.zip', 'https://support.example/', ARCHIVE],
    [null, 'https://dl.example/other.zip', 'https://support.example/', 'https://dl.example/other.zip'],
    [null, '', 'https://support.example/help', 'https://support.example/help'],
    [null, '', '', null],
    // only web addresses, and never with credentials in them
    [{ app_url: 'javascript:alert(1)' }, 'file:///etc/passwd', 'mailto:help@example.com', null],
    [{ app_url: 'https://user:secret@dl.example/a.zip' }, '', '', 'https://dl.example/a.zip'],
    [{ app_url: 42 }, null, undefined, null],
  ])('%j, init %s, support %s -> %s', (context, initAppUrl, supportUrl, want) => {
    expect(manualDownloadAddress(payload(context), { initAppUrl, supportUrl })).toBe(want)
  })

  test('web addresses', () => {
    expect(webAddress(' https://dl.example/x y.zip ')).toBe('https://dl.example/x%20y.zip')
    expect(webAddress('http://h.example:8080/')).toBe('http://h.example:8080/')
    for (const bad of ['', '  ', 'dl.example/x.zip', 'ftp://h/x', 'data:text/html,x', null, {}]) expect(webAddress(bad)).toBe(null)
  })

  test('the copied details end with the manual download address', () => {
    expect(
      detailsText({
        message: 'Download failed',
        detail: 'HTTP status 404: x',
        logPath: '/l/x.log',
        logLabel: 'Log file',
        manualUrl: ARCHIVE,
        manualLabel: 'Download manually',
      }),
    ).toBe(`Download failed\nHTTP status 404: x\nLog file: /l/x.log\nDownload manually: ${ARCHIVE}`)
  })
})
