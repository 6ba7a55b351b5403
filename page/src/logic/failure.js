// What the error view says for each kind of failure the native side reports. The sentences are
// message keys (their English text); the payload fills their placeholders.

export const FAILURE_TEXTS = {
  network: 'Could not connect to the download server. Check your internet connection and press Retry.',
  networkHost: 'Could not connect to %{host}. Check your internet connection and press Retry.',
  unknownHost: 'The server name %{host} could not be found. Check your internet connection and press Retry.',
  timeout: 'The download server did not answer in time. Check your internet connection and press Retry.',
  timeoutHost: 'No data arrived from %{host} for too long. Check your internet connection and press Retry.',
  tls: "A secure connection to the download server could not be established. Check this Mac's date and time or try another network, then press Retry.",
  tlsHost: "A secure connection to %{host} could not be established. Check this Mac's date and time or try another network, then press Retry.",
  tlsExpired: "The security certificate of %{host} has expired, so no secure connection was made. Check this Mac's date and time or try another network, then press Retry.",
  tlsIssuer:
    'The connection was intercepted by "%{issuer}". Your network may inspect secure traffic; ask your administrator to allow %{host}, or try another network.',
  http: 'The download server answered with an error. Please press Retry later.',
  httpStatus: 'The download server answered with an error (HTTP %{status}). Please press Retry later.',
  missing: 'The download server answered 404: a file is missing on the server. Please contact support.',
  missingFile: 'The server %{host} answered 404 for %{file}: the file is missing on the server. Please contact support.',
  proxy: 'The proxy server refused the connection. Check the proxy settings of this Mac, then press Retry.',
  proxyHost: 'The proxy %{host} refused the connection. Check the proxy settings of this Mac, then press Retry.',
  proxyAuth: 'The proxy asks for a password. Check the proxy settings of this Mac, then press Retry.',
  diskFull: 'There is not enough free space on this Mac. Free some space and press Retry.',
  diskFullSize: 'There is not enough free space on this Mac. Free at least %{size} and press Retry.',
  permission: 'The installer is not allowed to write to the installation folder. Check its permissions and press Retry.',
  damaged: 'The download arrived damaged or incomplete. Press Retry to download it again.',
  damagedFile: 'The file %{file} from %{host} arrived damaged: its checksum does not match. Press Retry to download it again.',
  archive: 'The downloaded package could not be unpacked. Press Retry to download it again.',
  signature:
    'The download could not be verified as coming from its maker, so it was not installed. Press Retry; if this happens again, try another network.',
  feed: 'The list of files to install could not be read. Press Retry; if it happens again, contact support with the details below.',
  busy: 'Another installation is running. Wait for it to finish, then press Retry.',
  appRunning: '%{app} is running. Quit it and press Retry.',
  cancelled: 'The installation was cancelled. Press Retry to start again.',
  internal: 'Something unexpected went wrong. Press Retry; if it happens again, contact support with the details below.',
}

// The display text the installation run gives every failure to obtain or read the feed. A feed
// whose content is not valid comes with the kind 'feed'; with kind internal the text still means
// that the feed could not be read (an installer side that has no such kind yet).
export const FEED_FAILED_MESSAGE = 'Failed to parse yml'

/** The labels of the error view's details. */
export const DETAIL_TEXTS = [
  'Details',
  'Copy',
  'Copied',
  'Log file',
  'Close',
  'Download manually',
  'Report sent to support',
  'Report that would be sent',
  'Show the report',
]

const text = (value) => (typeof value === 'string' && value.trim() !== '' ? value.trim() : null)
const positive = (value) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : null)

/**
 * The failure part of an install_finished payload, with every field checked: an unknown kind,
 * a context that is not an object or a field of the wrong type reads as absent.
 */
export function readFailure(payload) {
  const context = payload?.context && typeof payload.context === 'object' && !Array.isArray(payload.context) ? payload.context : {}
  return {
    kind: text(payload?.kind),
    detail: text(payload?.detail),
    host: text(context.host),
    issuer: text(context.issuer),
    requiredBytes: positive(context.required_bytes),
    status: Number.isInteger(context.status) ? context.status : null,
    // the address of the file that failed; the native cause ends with it when no field says it
    url: webAddress(context.url) ?? webAddress(firstAddressIn(payload?.detail)),
    file: text(context.file),
    message: text(payload?.message),
    // the application archive's address from the feed, for a manual download
    appUrl: webAddress(context.app_url),
  }
}

/** An http(s) address as text, or null: nothing else may be opened or named as a download. */
export function webAddress(value) {
  if (!text(value)) return null
  try {
    const url = new URL(value.trim())
    if (url.protocol !== 'https:' && url.protocol !== 'http:') return null
    url.username = ''
    url.password = ''
    return url.href
  } catch {
    return null
  }
}

function firstAddressIn(detail) {
  if (typeof detail !== 'string') return null
  return detail.match(/https?:\/\/[^\s"'<>()]+/)?.[0]?.replace(/[.,;:]+$/, '') ?? null
}

/** The file name an address ends with ("Tamrisk%20Clipway.zip" reads "Tamrisk Clipway.zip"). */
export function fileOf(address) {
  try {
    const name = new URL(address).pathname.split('/').filter(Boolean).at(-1) ?? ''
    return decodeURIComponent(name) || null
  } catch {
    return null
  }
}

/** The file and host a failure names: its own fields first, else those of its address. */
function placeOf(failure) {
  const host = failure.kind === 'proxy' ? null : failure.host ?? (failure.url ? hostOf(failure.url) : null)
  return { file: failure.file ?? (failure.url ? fileOf(failure.url) : null), host: host || null }
}

// The causes curl and OpenSSL write into the detail, read only where they change the sentence.
const CAUSES = {
  unknownHost: /could not resolve host/i,
  expired: /certificate has expired/i,
}

const UNITS = ['kilobyte', 'megabyte', 'gigabyte', 'terabyte']

/**
 * A byte count as the user reads free space on a Mac (powers of 1000), rounded up so that
 * "free at least" stays true; null when there is no positive count.
 */
export function formatBytes(bytes, locale = 'en') {
  if (!positive(bytes)) return null
  let value = bytes / 1000
  let unit = 0
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000
    unit++
  }
  const digits = value < 100 ? 1 : 0
  const step = 10 ** digits
  value = Math.ceil(value * step - 1e-9) / step
  const options = { style: 'unit', unit: UNITS[unit], unitDisplay: 'short', maximumFractionDigits: digits }
  try {
    return new Intl.NumberFormat(locale, options).format(value)
  } catch {
    return new Intl.NumberFormat('en', options).format(value)
  }
}

/**
 * The headline for a failure in the user's language: what happened, from its kind and cause,
 * naming the file and the host where they are known, and what to do. Null when the kind is
 * missing or not one we know (the view then shows the native text as before).
 */
export function failureSentence(failure, { t, locale = 'en', appName = '', fallbackHost = '' }) {
  if (!failure?.kind) return null
  const T = FAILURE_TEXTS
  const { file, host } = placeOf(failure)
  const detail = failure.detail ?? ''
  switch (failure.kind) {
    case 'network':
      if (host && CAUSES.unknownHost.test(detail)) return t(T.unknownHost, { host })
      return host ? t(T.networkHost, { host }) : t(T.network)
    case 'timeout':
      return host ? t(T.timeoutHost, { host }) : t(T.timeout)
    case 'tls':
      if (failure.issuer) return t(T.tlsIssuer, { issuer: failure.issuer, host: host ?? fallbackHost })
      if (CAUSES.expired.test(detail) && (host || fallbackHost)) return t(T.tlsExpired, { host: host ?? fallbackHost })
      return host ? t(T.tlsHost, { host }) : t(T.tls)
    case 'http':
      if (failure.status === 404) return file && host ? t(T.missingFile, { file, host }) : t(T.missing)
      return failure.status ? t(T.httpStatus, { status: String(failure.status) }) : t(T.http)
    case 'proxy':
      if (failure.status === 407) return t(T.proxyAuth)
      return failure.host ? t(T.proxyHost, { host: failure.host }) : t(T.proxy)
    case 'disk_full': {
      const size = formatBytes(failure.requiredBytes, locale)
      return size ? t(T.diskFullSize, { size }) : t(T.diskFull)
    }
    case 'permission':
      return t(T.permission)
    case 'checksum':
      return file && host ? t(T.damagedFile, { file, host }) : t(T.damaged)
    case 'size':
      return t(T.damaged)
    case 'archive':
      return t(T.archive)
    case 'signature':
      return t(T.signature)
    case 'feed':
      return t(T.feed)
    case 'busy':
      return t(T.busy)
    case 'app_running':
      return t(T.appRunning, { app: appName })
    case 'cancelled':
      return t(T.cancelled)
    case 'internal':
      return failure.message === FEED_FAILED_MESSAGE ? t(T.feed) : t(T.internal)
    default:
      return null
  }
}

/**
 * Where the user can get the application by hand: the archive's address from the failure or
 * from init, else the product's support address; null when there is none.
 */
export function manualDownloadAddress(failure, { initAppUrl = null, supportUrl = null } = {}) {
  return failure?.appUrl ?? webAddress(initAppUrl) ?? webAddress(supportUrl)
}

/** The host part of an address, or an empty text. */
export function hostOf(address) {
  try {
    return new URL(address).host
  } catch {
    return ''
  }
}

/** The text the Copy button puts on the clipboard. */
export function detailsText({ message, detail, logPath, logLabel, manualUrl = '', manualLabel = '' }) {
  return [message, detail, logPath ? `${logLabel}: ${logPath}` : null, manualUrl ? `${manualLabel}: ${manualUrl}` : null]
    .filter((line) => line)
    .join('\n')
}
