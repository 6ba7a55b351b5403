// What the error view says for each kind of failure the native side reports. The sentences are
// message keys (their English text); the payload fills their placeholders.

export const FAILURE_TEXTS = {
  network: 'Could not connect to the download server. Check your internet connection and press Retry.',
  timeout: 'The download server did not answer in time. Check your internet connection and press Retry.',
  tls: "A secure connection to the download server could not be established. Check this Mac's date and time or try another network, then press Retry.",
  tlsIssuer:
    'The connection was intercepted by "%{issuer}". Your network may inspect secure traffic; ask your administrator to allow %{host}, or try another network.',
  http: 'The download server answered with an error. Please press Retry later.',
  httpStatus: 'The download server answered with an error (HTTP %{status}). Please press Retry later.',
  proxy: 'The proxy server refused the connection. Check the proxy settings of this Mac, then press Retry.',
  proxyAuth: 'The proxy asks for a password. Check the proxy settings of this Mac, then press Retry.',
  diskFull: 'There is not enough free space on this Mac. Free some space and press Retry.',
  diskFullSize: 'There is not enough free space on this Mac. Free at least %{size} and press Retry.',
  permission: 'The installer is not allowed to write to the installation folder. Check its permissions and press Retry.',
  damaged: 'The download arrived damaged or incomplete. Press Retry to download it again.',
  archive: 'The downloaded package could not be unpacked. Press Retry to download it again.',
  signature:
    'The download could not be verified as coming from its maker, so it was not installed. Press Retry; if this happens again, try another network.',
  busy: 'Another installation is running. Wait for it to finish, then press Retry.',
  appRunning: '%{app} is running. Quit it and press Retry.',
  cancelled: 'The installation was cancelled. Press Retry to start again.',
  internal: 'Something unexpected went wrong. Press Retry; if it happens again, contact support with the details below.',
}

/** The labels of the error view's details. */
export const DETAIL_TEXTS = ['Details', 'Copy', 'Copied', 'Log file', 'Close']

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
  }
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
 * The sentence for a failure in the user's language, or null when the kind is missing or not
 * one we know (the view then shows the native text as before).
 */
export function failureSentence(failure, { t, locale = 'en', appName = '', fallbackHost = '' }) {
  if (!failure?.kind) return null
  const T = FAILURE_TEXTS
  switch (failure.kind) {
    case 'network':
      return t(T.network)
    case 'timeout':
      return t(T.timeout)
    case 'tls':
      if (!failure.issuer) return t(T.tls)
      return t(T.tlsIssuer, { issuer: failure.issuer, host: failure.host ?? fallbackHost })
    case 'http':
      return failure.status ? t(T.httpStatus, { status: String(failure.status) }) : t(T.http)
    case 'proxy':
      return failure.status === 407 ? t(T.proxyAuth) : t(T.proxy)
    case 'disk_full': {
      const size = formatBytes(failure.requiredBytes, locale)
      return size ? t(T.diskFullSize, { size }) : t(T.diskFull)
    }
    case 'permission':
      return t(T.permission)
    case 'checksum':
    case 'size':
      return t(T.damaged)
    case 'archive':
      return t(T.archive)
    case 'signature':
      return t(T.signature)
    case 'busy':
      return t(T.busy)
    case 'app_running':
      return t(T.appRunning, { app: appName })
    case 'cancelled':
      return t(T.cancelled)
    case 'internal':
      return t(T.internal)
    default:
      return null
  }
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
export function detailsText({ message, detail, logPath, logLabel }) {
  return [message, detail, logPath ? `${logLabel}: ${logPath}` : null].filter((line) => line).join('\n')
}
