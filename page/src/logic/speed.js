/**
 * The average download speed since the attempt started, as "512.00 KB/s" or "1.25 MB/s", the
 * number written the locale's way ("1,25 MB/s" in German).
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
